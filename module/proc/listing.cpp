/*
 * The host listing: the header line, then one line per record in bucket and
 * chain order, as a sequence file whose records are the header and the host
 * lines. seq_read puts them into a buffer of one page and hands them out, so
 * no read at any table size needs more than one page of contiguous memory.
 *
 * Each open has a cursor: the element at hand (the header, a record, or the
 * end) and its position. Between two reads the table may change under it:
 * a new record goes in at the head of its chain, which the cursor has passed
 * or will reach; a deletion moves every cursor that stands on the record to
 * what follows it (quorvane_listing_forget). So across a read in chunks of
 * any size no line is cut or mixed, no MAC comes twice, and every record
 * that stays in the table for the whole read is listed exactly once.
 *
 * The table lock is held from start to stop, and given back and taken again
 * every QUORVANE_LISTING_BATCH records, so software interrupts wait for at
 * most that many lines; the cursors are on a list under the same lock.
 */
#include "proc.h"
#include "proc/listing_format.h"

using namespace kernel;

constexpr unsigned QUORVANE_LISTING_BATCH = 64;

enum quorvane_cursor_state : u32 { QUORVANE_AT_HEADER, QUORVANE_AT_RECORD, QUORVANE_AT_END };

/* Zeroed by the kernel at open: at the header, position 0. */
struct quorvane_cursor {
	struct quorvane_cursor *next; /* the list of open cursors */
	struct quorvane_cursor **pprev;
	loff_t index;              /* position of the element at hand: 0 the header */
	struct quorvane_entry *at; /* the record at hand; when gone, what followed it */
	u32 bucket;                /* its chain */
	u32 state;
	u32 held; /* records since the lock was last taken */
	bool gone; /* the record at hand was deleted */
};

static struct quorvane_cursor *quorvane_cursors;

static const char quorvane_proc_header[] = QUORVANE_LISTING_HEADER;

/* ---- the cursor; every function here runs under the table lock ---------- */

/* The first record from chain b on, e being chain b's candidate. */
static void quorvane_cursor_put(struct quorvane_cursor *c, u32 b, struct quorvane_entry *e)
{
	while (!e && ++b < QUORVANE_HASH_SIZE)
		e = quorvane_table[b];
	c->gone = false;
	if (e) {
		c->state = QUORVANE_AT_RECORD;
		c->at = e;
		c->bucket = b;
	} else {
		c->state = QUORVANE_AT_END;
		c->at = nullptr;
		c->bucket = QUORVANE_HASH_SIZE;
	}
}

/* The record at hand was deleted: what followed it takes its position. */
static void quorvane_cursor_settle(struct quorvane_cursor *c)
{
	quorvane_cursor_put(c, c->bucket, c->at);
}

/* To the element after the one at hand. */
static void quorvane_cursor_step(struct quorvane_cursor *c)
{
	c->index++;
	if (c->gone)
		quorvane_cursor_settle(c);
	else if (c->state == QUORVANE_AT_HEADER)
		quorvane_cursor_put(c, 0, quorvane_table[0]);
	else if (c->state == QUORVANE_AT_RECORD)
		quorvane_cursor_put(c, c->bucket, c->at->node.next);
}

/* Lets software interrupts in after every batch of records. */
static void quorvane_cursor_pause(struct quorvane_cursor *c)
{
	if (++c->held < QUORVANE_LISTING_BATCH)
		return;
	spin_unlock_bh(&quorvane_lock);
	spin_lock_bh(&quorvane_lock);
	c->held = 0;
}

/* To position pos: where the cursor stands or the next one, as seq_read
 * asks; any other (a seek) by a walk from the header. */
static void quorvane_cursor_seek(struct quorvane_cursor *c, loff_t pos)
{
	if (pos == c->index) {
		if (c->gone)
			quorvane_cursor_settle(c);
		return;
	}
	if (pos < c->index) {
		c->index = 0;
		c->state = QUORVANE_AT_HEADER;
		c->at = nullptr;
		c->gone = false;
	}
	while (c->index < pos) {
		if (c->state == QUORVANE_AT_END) {
			c->index = pos;
			return;
		}
		quorvane_cursor_step(c);
		quorvane_cursor_pause(c);
	}
}

void quorvane_listing_forget(const struct quorvane_entry *e)
{
	for (struct quorvane_cursor *c = quorvane_cursors; c; c = c->next) {
		if (c->state == QUORVANE_AT_RECORD && c->at == e) {
			c->at = e->node.next;
			c->gone = true;
		}
	}
}

/* ---- one line ------------------------------------------------------------
 * Formatted here rather than by the kernel's vsnprintf, which on a 32-bit
 * processor divides each 64-bit number in software digit by digit: 32-bit
 * numbers by multiplications with the reciprocal, two digits at a time; a
 * 64-bit one above 2^32 first cut into groups of four digits by a long
 * division of 16-bit pieces, each step a 32-bit one.
 */

static const char quorvane_digit_pairs[] = "00010203040506070809"
					   "10111213141516171819"
					   "20212223242526272829"
					   "30313233343536373839"
					   "40414243444546474849"
					   "50515253545556575859"
					   "60616263646566676869"
					   "70717273747576777879"
					   "80818283848586878889"
					   "90919293949596979899";

static const char quorvane_hex_upper[] = "0123456789ABCDEF";

static inline void quorvane_put_pair(char *p, u32 v)
{
	p[0] = quorvane_digit_pairs[2 * v];
	p[1] = quorvane_digit_pairs[2 * v + 1];
}

static inline unsigned quorvane_u32_digits(u32 v)
{
	unsigned n = 1;

	for (u32 limit = 10; n < 10 && v >= limit; limit *= 10)
		n++;
	return n;
}

static char *quorvane_put_u32(char *p, u32 v)
{
	char *end = p + quorvane_u32_digits(v);
	char *q = end;

	while (v >= 100) {
		u32 r = v % 100;

		v /= 100;
		q -= 2;
		quorvane_put_pair(q, r);
	}
	if (v >= 10)
		quorvane_put_pair(q - 2, v);
	else
		q[-1] = (char)('0' + v);
	return end;
}

/* v /= 10000, returning the remainder, with 32-bit divisions only. */
static inline u32 quorvane_div_10000(u64 *v)
{
	u32 hi = (u32)(*v >> 32), lo = (u32)*v;
	u32 t = hi >> 16;
	u32 q3 = t / 10000;

	t = (t % 10000) << 16 | (hi & 0xffff);
	u32 q2 = t / 10000;
	t = (t % 10000) << 16 | lo >> 16;
	u32 q1 = t / 10000;
	t = (t % 10000) << 16 | (lo & 0xffff);
	u32 q0 = t / 10000;

	*v = (u64)(q3 << 16 | q2) << 32 | (q1 << 16 | q0);
	return t % 10000;
}

static char *quorvane_put_u64(char *p, u64 v)
{
	u32 group[3]; /* 2^64 / 10^12 < 2^32 */
	unsigned n = 0;

	while (v >> 32)
		group[n++] = quorvane_div_10000(&v);
	p = quorvane_put_u32(p, (u32)v);
	while (n--) {
		quorvane_put_pair(p, group[n] / 100);
		quorvane_put_pair(p + 2, group[n] % 100);
		p += 4;
	}
	return p;
}

static char *quorvane_put_s32(char *p, s32 v)
{
	if (v >= 0)
		return quorvane_put_u32(p, (u32)v);
	*p++ = '-';
	return quorvane_put_u32(p, 0u - (u32)v);
}

static inline char *quorvane_put_gap(char *p)
{
	p[0] = ' ';
	p[1] = ' ';
	return p + 2;
}

/* The longest line: the MAC, the name, two 32-bit signed values, three
 * 64-bit and five 32-bit unsigned ones, each with its two blanks. */
constexpr size_t QUORVANE_LINE_MAX =
	17 + 2 + sizeof(((struct quorvane_entry *)nullptr)->ifname) + 2 * (11 + 2) + 3 * (20 + 2) +
	5 * (10 + 2) + 1;

/* The host line of e, as "%02X:...:%02X  %s  %d  %d  %llu  %u  %llu  %llu
 * %u  %u  %u  %u  \n" gives it; returns its length. */
static size_t quorvane_format_line(char *line, const struct quorvane_entry *e)
{
	char *p = line;

	for (int i = 0; i < ETH_ALEN; i++) {
		p[0] = quorvane_hex_upper[e->mac[i] >> 4];
		p[1] = quorvane_hex_upper[e->mac[i] & 15];
		p[2] = ':';
		p += 3;
	}
	p = quorvane_put_gap(p - 1);
	for (size_t i = 0; i < sizeof(e->ifname) - 1 && e->ifname[i]; i++)
		*p++ = e->ifname[i];
	p = quorvane_put_gap(p);
	p = quorvane_put_gap(quorvane_put_s32(p, e->is_ap));
	p = quorvane_put_gap(quorvane_put_s32(p, e->assoc));
	p = quorvane_put_gap(quorvane_put_u64(p, e->online_timer));
	p = quorvane_put_gap(quorvane_put_u32(p, e->ageing_timer));
	p = quorvane_put_gap(quorvane_put_u64(p, e->rx_bytes));
	p = quorvane_put_gap(quorvane_put_u64(p, e->tx_bytes));
	p = quorvane_put_gap(quorvane_put_u32(p, e->rx_rate));
	p = quorvane_put_gap(quorvane_put_u32(p, e->tx_rate));
	p = quorvane_put_gap(quorvane_put_u32(p, e->max_rx_rate));
	p = quorvane_put_gap(quorvane_put_u32(p, e->max_tx_rate));
	*p++ = '\n';
	return (size_t)(p - line);
}

/* ---- the iterator ---------------------------------------------------------- */

static void *quorvane_listing_start(struct seq_file *m, loff_t *pos)
{
	struct quorvane_cursor *c = static_cast<struct quorvane_cursor *>(seq_private(m));

	spin_lock_bh(&quorvane_lock);
	c->held = 0;
	quorvane_cursor_seek(c, *pos);
	return c->state == QUORVANE_AT_END ? nullptr : c;
}

static void *quorvane_listing_next(struct seq_file *, void *v, loff_t *pos)
{
	struct quorvane_cursor *c = static_cast<struct quorvane_cursor *>(v);

	quorvane_cursor_pause(c);
	quorvane_cursor_step(c);
	*pos = c->index;
	return c->state == QUORVANE_AT_END ? nullptr : c;
}

static void quorvane_listing_stop(struct seq_file *, void *)
{
	spin_unlock_bh(&quorvane_lock);
}

/* Under the lock: the record cannot change between the halves of a 64-bit
 * counter, nor be freed, while its line is written. */
static int quorvane_listing_show(struct seq_file *m, void *v)
{
	const struct quorvane_cursor *c = static_cast<const struct quorvane_cursor *>(v);
	char line[QUORVANE_LINE_MAX];

	if (c->state == QUORVANE_AT_HEADER) {
		seq_write(m, quorvane_proc_header, sizeof(quorvane_proc_header) - 1);
		return 0;
	}
	seq_write(m, line, quorvane_format_line(line, c->at));
	return 0;
}

static const struct seq_operations quorvane_listing_ops = {
	.start = quorvane_listing_start,
	.stop = quorvane_listing_stop,
	.next = quorvane_listing_next,
	.show = quorvane_listing_show,
};

int quorvane_proc_open(struct inode *, struct file *file)
{
	int err = seq_open_private(file, &quorvane_listing_ops, sizeof(struct quorvane_cursor));

	if (err)
		return err;
	struct quorvane_cursor *c = static_cast<struct quorvane_cursor *>(seq_file_private(file));
	quorvane_table_lock lock;

	c->next = quorvane_cursors;
	c->pprev = &quorvane_cursors;
	if (c->next)
		c->next->pprev = &c->next;
	quorvane_cursors = c;
	return 0;
}

int quorvane_proc_release(struct inode *inode, struct file *file)
{
	struct quorvane_cursor *c = static_cast<struct quorvane_cursor *>(seq_file_private(file));

	{
		quorvane_table_lock lock;

		*c->pprev = c->next;
		if (c->next)
			c->next->pprev = c->pprev;
	}
	return seq_release_private(inode, file);
}

void quorvane_listing_init(void)
{
	quorvane_cursors = nullptr;
}
