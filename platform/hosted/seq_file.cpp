// The sequence-file service: an iterator (start, next, stop, show) whose
// records seq_read puts into a buffer of one page, doubling it only when a
// single record does not fit, and hands out from the file position. Reads,
// seeks (traverse) and positioned reads follow either Linux 3.10's seq_read
// or the current one (seq_read_iter, from 5.x): they differ in where the
// record index stands after a read and in when next is called, which an
// iterator must get right on both. single_open is the kernel's: an iterator
// of one record, the whole text.
//
// The buffers and the private blocks are the kernel's own memory, not module
// blocks, so they do not show in alloc_stats.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "fs.h"

struct seq_file {
	std::unique_ptr<char[]> buf;
	size_t size;  // of buf
	size_t from;  // where in buf the text not yet handed out begins
	size_t count; // bytes of it; size means overflow
	loff_t index; // the record iterator's position
	loff_t read_pos;
	const struct seq_operations *op;
	void *priv; // the seq_file's private field
	std::unique_ptr<char[]> priv_block; // seq_open_private's
	struct seq_operations single_ops;   // single_open's
	int (*single_show)(struct seq_file *, void *);
	bool iterating; // between start and stop
	bool in_show;
	bool in_read;
};

namespace hosted {
namespace {

constexpr size_t page_size = 4096;
constexpr size_t max_buffer = size_t{1} << 26; // beyond this, no memory
void *const start_token = reinterpret_cast<void *>(1);

std::map<const seq_file *, std::unique_ptr<seq_file>> live;
unsigned open_failures;
unsigned buffer_failures;
size_t contiguous_limit; // 0: none
size_t show_calls;
size_t largest;
// records shown since software interrupts were last on, and the most
unsigned long bh_epoch;
size_t shows_bh_off;
size_t most_shows_bh_off;
SeqKernel flavour = SeqKernel::linux_3_10;

seq_file *seq_of(const char *service, struct file *f)
{
	auto it = live.find(static_cast<seq_file *>(f->private_data));
	if (it == live.end()) {
		fault("%s on a file without a sequence file (no seq_open)", service);
		return nullptr;
	}
	return it->second.get();
}

bool writable_now(const char *service, seq_file *m)
{
	if (!live.count(m)) {
		fault("%s on something that is not a sequence file", service);
		return false;
	}
	if (!m->in_show) {
		fault("%s outside the show function", service);
		return false;
	}
	return true;
}

bool overflowed(const seq_file *m) { return m->count == m->size; }

// kmalloc (3.10) or kvmalloc (current) of a read buffer: a block larger than
// the largest physically contiguous one left fails on 3.10, where the
// current kernel falls back to pages mapped together.
bool allocate(seq_file *m, size_t size)
{
	if (!may_sleep())
		fault("seq_read allocates a buffer with software interrupts off");
	m->buf.reset();
	m->size = size;
	if (buffer_failures) {
		buffer_failures--;
		return false;
	}
	if (size > max_buffer)
		return false;
	if (flavour == SeqKernel::linux_3_10 && contiguous_limit && size > contiguous_limit)
		return false;
	m->buf.reset(new char[size]);
	largest = std::max(largest, size);
	return true;
}

// The module's iterator, with the checks of a kernel that warns.
void *call_start(seq_file *m, loff_t *pos)
{
	if (m->iterating)
		fault("seq_file start called again before stop");
	m->iterating = true;
	return m->op->start(m, pos);
}

void *call_next(seq_file *m, void *p, loff_t *pos)
{
	loff_t was = *pos;
	void *q = m->op->next(m, p, pos);
	if (*pos == was) {
		fault("seq_file next did not update the position index");
		++*pos;
	}
	return q;
}

int call_show(seq_file *m, void *p)
{
	show_calls++;
	if (bh_disabled()) {
		if (bh_epoch != bh_enables_seen() + 1) {
			bh_epoch = bh_enables_seen() + 1;
			shows_bh_off = 0;
		}
		most_shows_bh_off = std::max(most_shows_bh_off, ++shows_bh_off);
	}
	m->in_show = true;
	int err = m->op->show(m, p);
	m->in_show = false;
	return err;
}

void call_stop(seq_file *m, void *p)
{
	m->op->stop(m, p);
	m->iterating = false;
}

bool is_err(void *p) { return reinterpret_cast<uintptr_t>(p) >= uintptr_t(-4095); }
int ptr_err(void *p) { return is_err(p) ? static_cast<int>(reinterpret_cast<intptr_t>(p)) : 0; }

int traverse_3_10(seq_file *m, loff_t offset);
int traverse_current(seq_file *m, loff_t offset);

int traverse(seq_file *m, loff_t offset)
{
	return flavour == SeqKernel::linux_3_10 ? traverse_3_10(m, offset)
						 : traverse_current(m, offset);
}

// Moves the file to offset for a read or a seek: traverses again while the
// buffer grows; on an error the file stands at its start.
int seek(seq_file *m, loff_t offset)
{
	int err;
	while ((err = traverse(m, offset)) == -EAGAIN)
		;
	if (err) {
		m->read_pos = 0;
		m->index = 0;
		m->count = 0;
		return err;
	}
	m->read_pos = offset;
	return 0;
}

// Shows record p for a read or a traverse: the end of the records, an error
// pointer or a show's error ends the walk (false, with error set); a
// skipped record leaves no text.
bool show_record(seq_file *m, void *p, int &error)
{
	error = ptr_err(p);
	if (!p || is_err(p))
		return false;
	error = call_show(m, p);
	if (error < 0)
		return false;
	if (error) {
		error = 0;
		m->count = 0;
	}
	return true;
}

// ---- Linux 3.10 --------------------------------------------------------------
// Returns 0, -EAGAIN for "again with the larger buffer", or an error.
int traverse_3_10(seq_file *m, loff_t offset)
{
	loff_t pos = 0, index = 0;
	int error = 0;
	m->count = m->from = 0;
	if (!offset) {
		m->index = index;
		return 0;
	}
	if (!m->buf && !allocate(m, page_size))
		return -ENOMEM;
	void *p = call_start(m, &index);
	while (show_record(m, p, error)) {
		if (overflowed(m)) {
			call_stop(m, p);
			return allocate(m, m->size * 2) ? -EAGAIN : -ENOMEM;
		}
		if (pos + static_cast<loff_t>(m->count) > offset) {
			m->from = static_cast<size_t>(offset - pos);
			m->count -= m->from;
			m->index = index;
			break;
		}
		pos += static_cast<loff_t>(m->count);
		m->count = 0;
		if (pos == offset) {
			index++;
			m->index = index;
			break;
		}
		p = call_next(m, p, &index);
	}
	call_stop(m, p);
	m->index = index;
	return error;
}

ssize_t read_3_10(seq_file *m, char *ubuf, size_t size, loff_t *ppos)
{
	size_t copied = 0;
	int err = 0;
	loff_t pos;
	void *p;

	if (*ppos != m->read_pos && (err = seek(m, *ppos)))
		goto done;
	if (!m->buf && !allocate(m, page_size))
		goto enomem;
	if (m->count) {
		size_t n = std::min(m->count, size);
		if (copy_to_user(ubuf, m->buf.get() + m->from, n))
			goto efault;
		m->count -= n;
		m->from += n;
		size -= n;
		ubuf += n;
		copied += n;
		if (!m->count)
			m->index++;
		if (!size)
			goto done;
	}
	pos = m->index;
	p = call_start(m, &pos);
	while (show_record(m, p, err)) {
		if (!m->count) {
			p = call_next(m, p, &pos);
			m->index = pos;
			continue;
		}
		if (m->count < m->size)
			goto fill;
		call_stop(m, p);
		m->count = 0;
		if (!allocate(m, m->size * 2))
			goto enomem;
		pos = m->index;
		p = call_start(m, &pos);
	}
	call_stop(m, p);
	m->count = 0;
	goto done;
fill:
	while (m->count < size) {
		size_t offs = m->count;
		loff_t next = pos;
		p = call_next(m, p, &next);
		if (!p || is_err(p)) {
			err = ptr_err(p);
			break;
		}
		err = call_show(m, p);
		if (overflowed(m) || err) {
			m->count = offs;
			if (err <= 0)
				break;
		}
		pos = next;
	}
	call_stop(m, p);
	{
		size_t n = std::min(m->count, size);
		if (copy_to_user(ubuf, m->buf.get(), n))
			goto efault;
		copied += n;
		m->count -= n;
		if (m->count)
			m->from = n;
		else
			pos++;
		m->index = pos;
	}
done:
	if (!copied)
		return err;
	*ppos += static_cast<loff_t>(copied);
	m->read_pos += static_cast<loff_t>(copied);
	return static_cast<ssize_t>(copied);
enomem:
	err = -ENOMEM;
	goto done;
efault:
	err = -EFAULT;
	goto done;
}

// ---- the current kernel --------------------------------------------------------
int traverse_current(seq_file *m, loff_t offset)
{
	loff_t pos = 0;
	int error = 0;
	m->index = 0;
	m->count = m->from = 0;
	if (!offset)
		return 0;
	if (!m->buf && !allocate(m, page_size))
		return -ENOMEM;
	void *p = call_start(m, &m->index);
	while (show_record(m, p, error)) {
		if (overflowed(m)) {
			call_stop(m, p);
			m->count = 0;
			return allocate(m, m->size * 2) ? -EAGAIN : -ENOMEM;
		}
		p = call_next(m, p, &m->index);
		if (pos + static_cast<loff_t>(m->count) > offset) {
			m->from = static_cast<size_t>(offset - pos);
			m->count -= m->from;
			break;
		}
		pos += static_cast<loff_t>(m->count);
		m->count = 0;
		if (pos == offset)
			break;
	}
	call_stop(m, p);
	return error;
}

ssize_t read_current(seq_file *m, char *ubuf, size_t size, loff_t *ppos)
{
	size_t copied = 0;
	int err = 0;
	void *p;

	if (!size)
		return 0;
	if (*ppos == 0) {
		m->index = 0;
		m->count = 0;
	}
	if (*ppos != m->read_pos && (err = seek(m, *ppos)))
		goto done;
	if (!m->buf && !allocate(m, page_size))
		goto enomem;
	if (m->count) {
		size_t want = std::min(m->count, size);
		size_t n = want - copy_to_user(ubuf, m->buf.get() + m->from, want);
		m->count -= n;
		m->from += n;
		copied += n;
		if (m->count)
			goto done;
	}
	m->from = 0;
	p = call_start(m, &m->index);
	while (show_record(m, p, err)) {
		if (!m->count) {
			p = call_next(m, p, &m->index);
			continue;
		}
		if (!overflowed(m))
			goto fill;
		call_stop(m, p);
		m->count = 0;
		if (!allocate(m, m->size * 2))
			goto enomem;
		p = call_start(m, &m->index);
	}
	call_stop(m, p);
	m->count = 0;
	goto done;
fill:
	for (;;) {
		size_t offs = m->count;
		p = call_next(m, p, &m->index);
		if (!p || is_err(p))
			break;
		if (m->count >= size - copied)
			break;
		err = call_show(m, p);
		if (err > 0) {
			m->count = offs;
		} else if (err || overflowed(m)) {
			m->count = offs;
			break;
		}
	}
	call_stop(m, p);
	{
		size_t want = std::min(m->count, size - copied);
		size_t n = want - copy_to_user(ubuf + copied, m->buf.get(), want);
		copied += n;
		m->count -= n;
		m->from = n;
	}
done:
	if (!copied)
		return m->count ? -EFAULT : err;
	*ppos += static_cast<loff_t>(copied);
	m->read_pos += static_cast<loff_t>(copied);
	return static_cast<ssize_t>(copied);
enomem:
	err = -ENOMEM;
	goto done;
}


// single_open's iterator: one record, the whole text.
void *single_start(struct seq_file *, loff_t *pos) { return *pos ? nullptr : start_token; }
void *single_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}
void single_stop(struct seq_file *, void *) {}
int single_show(struct seq_file *m, void *v) { return m->single_show(m, v); }

seq_file *open_new(struct file *f, const char *service)
{
	service_call(service);
	if (!may_sleep())
		fault("%s may sleep: called with software interrupts off", service);
	if (f->private_data) {
		fault("%s on a file that already has private data", service);
		return nullptr;
	}
	if (open_failures) {
		open_failures--;
		return nullptr;
	}
	auto m = std::make_unique<seq_file>();
	m->size = 0;
	m->from = 0;
	m->count = 0;
	m->index = 0;
	m->read_pos = 0;
	m->op = nullptr;
	m->priv = nullptr;
	m->single_ops = {};
	m->single_show = nullptr;
	m->iterating = false;
	m->in_show = false;
	m->in_read = false;
	seq_file *raw = m.get();
	f->private_data = raw;
	live[raw] = std::move(m);
	return raw;
}

int release(struct file *f, const char *service)
{
	service_call(service);
	seq_file *m = seq_of(service, f);
	if (!m)
		return 0;
	if (m->iterating)
		fault("%s while the iterator is between start and stop", service);
	f->private_data = nullptr;
	live.erase(m);
	return 0;
}

ResetHook reset_seq([] {
	live.clear();
	open_failures = 0;
	buffer_failures = 0;
	contiguous_limit = 0;
	show_calls = 0;
	largest = 0;
	bh_epoch = 0;
	shows_bh_off = 0;
	most_shows_bh_off = 0;
	flavour = SeqKernel::linux_3_10;
});

} // namespace

void fail_next_single_open(unsigned n) { open_failures = n; }
void fail_next_seq_buffer(unsigned n) { buffer_failures = n; }
void set_contiguous_limit(size_t bytes) { contiguous_limit = bytes; }
void set_seq_kernel(SeqKernel k) { flavour = k; }
SeqKernel seq_kernel() { return flavour; }
size_t seq_files_live() { return live.size(); }
size_t seq_show_calls() { return show_calls; }
size_t seq_largest_buffer() { return largest; }
size_t seq_most_shows_bh_off() { return most_shows_bh_off; }

} // namespace hosted

int kernel::seq_open_private(struct file *f, const struct seq_operations *ops, int size)
{
	using namespace hosted;
	if (size < 0) {
		fault("seq_open_private with a negative size");
		return -EINVAL;
	}
	seq_file *m = open_new(f, "seq_open_private");
	if (!m)
		return -ENOMEM;
	m->op = ops;
	m->priv_block.reset(new char[static_cast<size_t>(size) + 1]());
	m->priv = m->priv_block.get();
	return 0;
}

int kernel::seq_release_private(struct inode *, struct file *f)
{
	return hosted::release(f, "seq_release_private");
}

void *kernel::seq_private(struct seq_file *m)
{
	using namespace hosted;
	if (!live.count(m)) {
		fault("seq_private of something that is not a sequence file");
		return nullptr;
	}
	return m->priv;
}

void *kernel::seq_file_private(struct file *f)
{
	using namespace hosted;
	seq_file *m = seq_of("seq_file_private", f);
	return m ? m->priv : nullptr;
}

int kernel::single_open(struct file *f, int (*show)(struct seq_file *, void *), void *data)
{
	using namespace hosted;
	seq_file *m = open_new(f, "single_open");
	if (!m)
		return f->private_data ? -EINVAL : -ENOMEM;
	m->single_ops.start = single_start;
	m->single_ops.next = single_next;
	m->single_ops.stop = single_stop;
	m->single_ops.show = single_show;
	m->single_show = show;
	m->op = &m->single_ops;
	m->priv = data;
	return 0;
}

int kernel::single_release(struct inode *, struct file *f)
{
	return hosted::release(f, "single_release");
}

ssize_t kernel::seq_read(struct file *f, char *ubuf, size_t size, loff_t *ppos)
{
	using namespace hosted;
	service_call("seq_read");
	if (!may_sleep())
		fault("seq_read may sleep: called with software interrupts off");
	seq_file *m = seq_of("seq_read", f);
	if (!m)
		return -EINVAL;
	if (m->in_read) {
		fault("seq_read of a sequence file whose read is in progress: deadlock");
		return -EINVAL;
	}
	m->in_read = true;
	ssize_t r = flavour == SeqKernel::linux_3_10 ? read_3_10(m, ubuf, size, ppos)
						     : read_current(m, ubuf, size, ppos);
	if (m->iterating)
		fault("seq_read returns with the iterator between start and stop");
	m->in_read = false;
	return r;
}

loff_t kernel::seq_lseek(struct file *f, loff_t offset, int whence)
{
	using namespace hosted;
	service_call("seq_lseek");
	seq_file *m = seq_of("seq_lseek", f);
	if (!m)
		return -EINVAL;
	if (whence == seek_cur)
		offset += f->pos;
	else if (whence != seek_set)
		return -EINVAL;
	if (offset < 0)
		return -EINVAL;
	if (offset == m->read_pos) {
		f->pos = offset;
		return offset;
	}
	if (int err = seek(m, offset)) {
		f->pos = 0;
		return err;
	}
	f->pos = offset;
	return offset;
}

// All mark an overflow by filling the count up to the size; seq_read then
// runs the record again with a larger buffer. A text must leave room for
// the terminating NUL, as in the kernel.
int kernel::seq_write(struct seq_file *m, const void *data, size_t len)
{
	using namespace hosted;
	service_call("seq_write");
	if (!writable_now("seq_write", m))
		return -1;
	if (m->count + len < m->size) {
		std::memcpy(m->buf.get() + m->count, data, len);
		m->count += len;
		return 0;
	}
	m->count = m->size;
	return -1;
}

int kernel::seq_puts(struct seq_file *m, const char *s)
{
	using namespace hosted;
	service_call("seq_puts");
	if (!writable_now("seq_puts", m))
		return -1;
	size_t len = std::strlen(s);
	if (m->count + len < m->size) {
		std::memcpy(m->buf.get() + m->count, s, len);
		m->count += len;
		return 0;
	}
	m->count = m->size;
	return -1;
}

int kernel::seq_printf(struct seq_file *m, const char *fmt, ...)
{
	using namespace hosted;
	service_call("seq_printf");
	if (!writable_now("seq_printf", m))
		return -1;
	if (m->count < m->size) {
		va_list ap;
		va_start(ap, fmt);
		int len = std::vsnprintf(m->buf.get() + m->count, m->size - m->count, fmt, ap);
		va_end(ap);
		if (len >= 0 && m->count + static_cast<size_t>(len) < m->size) {
			m->count += static_cast<size_t>(len);
			return 0;
		}
	}
	m->count = m->size;
	return -1;
}
