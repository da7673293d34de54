// The sequence-file service for files of one record: the show function
// writes the whole text into a buffer that starts at one page and doubles
// whenever the text did not fit, the show function running again from the
// start each time. Reads hand the text out from the file position; one
// production serves every read of an open until a seek or a positioned read
// goes to another offset, which produces the text afresh.
//
// The buffers are the kernel's own memory, not module blocks, so they do not
// show in alloc_stats.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "fs.h"

struct seq_file {
	std::unique_ptr<char[]> buf;
	size_t size;     // of buf
	size_t count;    // bytes of text in buf not yet handed out; size means overflow
	size_t from;     // where in buf they begin
	bool produced;   // the one record's text is in buf (or was handed out)
	loff_t read_pos; // file offset of buf[from]
	int (*show)(struct seq_file *, void *);
	void *data;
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
size_t show_calls;
size_t largest;

seq_file *seq_of(const char *service, struct file *f)
{
	auto it = live.find(static_cast<seq_file *>(f->private_data));
	if (it == live.end()) {
		fault("%s on a file without a sequence file (no single_open)", service);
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

bool allocate(seq_file *m, size_t size)
{
	m->buf.reset();
	m->size = size;
	if (buffer_failures) {
		buffer_failures--;
		return false;
	}
	if (size > max_buffer)
		return false;
	m->buf.reset(new char[size]);
	largest = std::max(largest, size);
	return true;
}

// Puts the whole text into the buffer, growing it until the text fits.
int produce(seq_file *m)
{
	m->count = 0;
	m->from = 0;
	if (!m->buf && !allocate(m, page_size))
		return -ENOMEM;
	for (;;) {
		m->in_show = true;
		show_calls++;
		int err = m->show(m, start_token);
		m->in_show = false;
		if (err < 0) {
			m->count = 0;
			return err;
		}
		if (err > 0) // the record asked to be skipped
			m->count = 0;
		if (m->count < m->size)
			break;
		m->count = 0;
		if (!allocate(m, m->size * 2))
			return -ENOMEM;
	}
	m->produced = true;
	return 0;
}

// Makes the next byte handed out the one at offset: the text is produced
// afresh (at the next read when the offset is 0).
int reposition(seq_file *m, loff_t offset)
{
	m->produced = false;
	m->count = 0;
	m->from = 0;
	if (offset == 0)
		return 0;
	int err = produce(m);
	if (err)
		return err;
	if (static_cast<size_t>(offset) < m->count) {
		m->from = static_cast<size_t>(offset);
		m->count -= m->from;
	} else {
		m->count = 0; // past the end: reads find end of file
	}
	return 0;
}

void forget(seq_file *m)
{
	m->produced = false;
	m->count = 0;
	m->from = 0;
	m->read_pos = 0;
}

ResetHook reset_seq([] {
	live.clear();
	open_failures = 0;
	buffer_failures = 0;
	show_calls = 0;
	largest = 0;
});

} // namespace

void fail_next_single_open(unsigned n) { open_failures = n; }
void fail_next_seq_buffer(unsigned n) { buffer_failures = n; }
size_t seq_files_live() { return live.size(); }
size_t seq_show_calls() { return show_calls; }
size_t seq_largest_buffer() { return largest; }

} // namespace hosted

int kernel::single_open(struct file *f, int (*show)(struct seq_file *, void *), void *data)
{
	using namespace hosted;
	service_call("single_open");
	if (!may_sleep())
		fault("single_open may sleep: called with software interrupts off");
	if (f->private_data) {
		fault("single_open on a file that already has private data");
		return -EINVAL;
	}
	if (open_failures) {
		open_failures--;
		return -ENOMEM;
	}
	auto m = std::make_unique<seq_file>();
	m->size = 0;
	m->count = 0;
	m->from = 0;
	m->produced = false;
	m->read_pos = 0;
	m->show = show;
	m->data = data;
	m->in_show = false;
	m->in_read = false;
	f->private_data = m.get();
	live[m.get()] = std::move(m);
	return 0;
}

int kernel::single_release(struct inode *, struct file *f)
{
	using namespace hosted;
	service_call("single_release");
	seq_file *m = seq_of("single_release", f);
	if (!m)
		return 0;
	f->private_data = nullptr;
	live.erase(m);
	return 0;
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

	int err = 0;
	size_t copied = 0;
	if (*ppos != m->read_pos) {
		err = reposition(m, *ppos);
		if (err) {
			forget(m);
			m->in_read = false;
			return err;
		}
		m->read_pos = *ppos;
	}
	while (copied < size) {
		if (m->count) {
			size_t n = std::min(m->count, size - copied);
			if (copy_to_user(ubuf + copied, m->buf.get() + m->from, n)) {
				err = -EFAULT;
				break;
			}
			m->count -= n;
			m->from += n;
			copied += n;
			continue;
		}
		if (m->produced)
			break; // end of file
		err = produce(m);
		if (err)
			break;
	}
	m->in_read = false;
	if (!copied)
		return err;
	*ppos += static_cast<loff_t>(copied);
	m->read_pos += static_cast<loff_t>(copied);
	return static_cast<ssize_t>(copied);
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
	if (offset != m->read_pos) {
		int err = reposition(m, offset);
		if (err) {
			forget(m);
			f->pos = 0;
			return err;
		}
		m->read_pos = offset;
	}
	f->pos = offset;
	return offset;
}

// Both mark an overflow by filling the count up to the size; seq_read then
// runs the show function again with a larger buffer. A text must leave room
// for the terminating NUL, as in the kernel.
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
