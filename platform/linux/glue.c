/*
 * The kernel services of module/core/kernel.h on a running Linux kernel.
 *
 * This is the only file of the module that includes kernel headers. It
 * defines every service under its symbol name qvk_<name> and maps the names
 * the module is written against onto what this kernel has:
 *
 *   nf_register_hook      nf_register_net_hook in init_net (where br-lan
 *                         lives), with the current hook prototype calling
 *                         the module's hook function; before 4.4, the
 *                         kernel's global nf_register_hook with the
 *                         module's own hook function, whose prototype
 *                         that kernel has
 *   tasklet_hrtimer       an hrtimer that schedules a tasklet, which calls
 *                         the handler; a soft-mode one (its expiry runs in
 *                         softirq) from 4.16, before that one whose expiry
 *                         runs in hard interrupt context, where it does
 *                         nothing but schedule
 *   file_operations       the proc_ops of the file, built from them (from
 *                         5.6; before, the kernel's file_operations)
 *   kernel_param          a parameter of this module whose set and get are
 *                         the module record's
 *
 * What differs between kernels is decided here by version tests, and in
 * layout.c for what the module reads inline; the module's sources are the
 * same for every kernel. Linux 3.10 to 3.12 and 4.4 to 6.12 are known;
 * Kbuild refuses any other kernel before compiling (and the test below
 * repeats it for a build that bypasses Kbuild's check).
 *
 * The module's types are seen through the qv_ mirrors of abi.h, whose
 * layout abi_check.cpp asserts against kernel.h.
 */
#include <linux/version.h>
#if LINUX_VERSION_CODE < KERNEL_VERSION(3, 10, 0) || LINUX_VERSION_CODE >= KERNEL_VERSION(6, 13, 0) || \
	(LINUX_VERSION_CODE >= KERNEL_VERSION(3, 13, 0) && LINUX_VERSION_CODE < KERNEL_VERSION(4, 4, 0))
#error "quorvane: this kernel's version is not one the glue knows (3.10 to 3.12, 4.4 to 6.12)"
#endif

#include <linux/bottom_half.h>
#include <linux/bug.h>
#include <linux/hrtimer.h>
#include <linux/interrupt.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/netfilter.h>
#include <linux/printk.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>

#include "abi.h"

/* Names of later kernels, on the kernels before them. */
#ifndef static_assert
#define static_assert(expr, msg) _Static_assert(expr, msg)
#endif
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 17, 0)
#define pde_data(inode) PDE_DATA(inode)
#endif
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 4, 0)
#define QV_GLOBAL_HOOKS 1
#endif
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 16, 0)
#define QV_HARD_TIMER 1
#endif
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 6, 0)
#define QV_PROC_FOPS 1
#endif

/* The storage that kernel.h reserves holds the real objects. */
static_assert(sizeof(spinlock_t) <= QV_SPINLOCK_SIZE, "spinlock_t outgrew kernel.h's storage");
static_assert(__alignof__(spinlock_t) <= QV_OPAQUE_ALIGN, "spinlock_t alignment");
static_assert(sizeof(struct hrtimer) <= QV_HRTIMER_SIZE, "hrtimer outgrew kernel.h's storage");
static_assert(__alignof__(struct hrtimer) <= QV_OPAQUE_ALIGN, "hrtimer alignment");
static_assert(sizeof(struct tasklet_struct) <= QV_TASKLET_SIZE,
	      "tasklet_struct outgrew kernel.h's storage");
static_assert(__alignof__(struct tasklet_struct) <= QV_OPAQUE_ALIGN, "tasklet_struct alignment");

/* Values the module passes through unchanged. */
static_assert(QV_NF_ACCEPT == NF_ACCEPT, "NF_ACCEPT");
static_assert(QV_NFPROTO_IPV4 == NFPROTO_IPV4, "NFPROTO_IPV4");
static_assert(QV_NFPROTO_IPV6 == NFPROTO_IPV6, "NFPROTO_IPV6");
static_assert(QV_NF_INET_PRE_ROUTING == NF_INET_PRE_ROUTING, "NF_INET_PRE_ROUTING");
static_assert(QV_NF_INET_LOCAL_IN == NF_INET_LOCAL_IN, "NF_INET_LOCAL_IN");
static_assert(QV_NF_INET_FORWARD == NF_INET_FORWARD, "NF_INET_FORWARD");
static_assert(QV_NF_INET_LOCAL_OUT == NF_INET_LOCAL_OUT, "NF_INET_LOCAL_OUT");
static_assert(QV_NF_INET_POST_ROUTING == NF_INET_POST_ROUTING, "NF_INET_POST_ROUTING");

/* The services, by symbol name; the module declares them in kernel.h. */
__printf(1, 2) int qvk_printk(const char *fmt, ...);
void *qvk_kmalloc(size_t size, unsigned int flags);
void qvk_kfree(const void *block);
void *qvk_memcpy(void *dst, const void *src, size_t n);
void *qvk_memset(void *dst, int c, size_t n);
void qvk_local_bh_disable(void);
void qvk_local_bh_enable(void);
void qvk_spin_lock_init(void *lock);
void qvk_spin_lock_bh(void *lock);
void qvk_spin_unlock_bh(void *lock);
struct neighbour *qvk_neigh_lookup(struct neigh_table *tbl, const void *key,
				   struct net_device *dev);
void qvk_neigh_release(struct neighbour *n);
int qvk_nf_register_hook(struct qv_nf_hook_ops *ops);
void qvk_nf_unregister_hook(struct qv_nf_hook_ops *ops);
void qvk_tasklet_hrtimer_init(struct qv_tasklet_hrtimer *tt, int (*function)(void *),
			      int clock, int mode);
int qvk_hrtimer_start(struct hrtimer *timer, s64 ns, int mode);
int qvk_hrtimer_cancel(struct hrtimer *timer);
void qvk_tasklet_kill(struct tasklet_struct *t);
struct proc_dir_entry *qvk_proc_create_data(const char *name, umode_t mode,
					    struct proc_dir_entry *parent,
					    const struct qv_file_operations *fops, void *data);
void qvk_proc_remove(struct proc_dir_entry *entry);
int qvk_single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data);
int qvk_single_release(struct inode *inode, struct file *file);
ssize_t qvk_seq_read(struct file *file, char *buf, size_t size, loff_t *ppos);
loff_t qvk_seq_lseek(struct file *file, loff_t offset, int whence);
int qvk_seq_open_private(struct file *file, const struct qv_seq_operations *ops, int size);
int qvk_seq_release_private(struct inode *inode, struct file *file);
void *qvk_seq_private(struct seq_file *m);
void *qvk_seq_file_private(struct file *file);
int qvk_seq_write(struct seq_file *m, const void *data, size_t len);
int qvk_seq_puts(struct seq_file *m, const char *s);
__printf(2, 3) int qvk_seq_printf(struct seq_file *m, const char *fmt, ...);
unsigned long qvk_copy_from_user(void *to, const void *from, unsigned long n);
__scanf(2, 3) int qvk_sscanf(const char *buf, const char *fmt, ...);

/* ---- log, memory, strings ---------------------------------------------- */

int qvk_printk(const char *fmt, ...)
{
	va_list args;
	int r;

	va_start(args, fmt);
	r = vprintk(fmt, args);
	va_end(args);
	return r;
}

void *qvk_kmalloc(size_t size, unsigned int flags)
{
	switch (flags) {
	case QV_GFP_ATOMIC:
		return kmalloc(size, GFP_ATOMIC);
	case QV_GFP_KERNEL:
		return kmalloc(size, GFP_KERNEL);
	}
	WARN_ONCE(1, "quorvane: kmalloc with unknown flags %#x\n", flags);
	return NULL;
}

void qvk_kfree(const void *block)
{
	kfree(block);
}

notrace void *qvk_memcpy(void *dst, const void *src, size_t n)
{
	return memcpy(dst, src, n);
}

void *qvk_memset(void *dst, int c, size_t n)
{
	return memset(dst, c, n);
}

/* ---- software interrupts and the table lock ------------------------------
 * The services of the packet path are notrace: no function-tracer call on
 * every packet. The layout header binds the lock, the neighbour lookup and
 * memcpy straight to the kernel's functions where this kernel has them out
 * of line; the wrappers here serve a kernel where it does not.
 */

notrace void qvk_local_bh_disable(void)
{
	local_bh_disable();
}

notrace void qvk_local_bh_enable(void)
{
	local_bh_enable();
}

void qvk_spin_lock_init(void *lock)
{
	/* the lock validator names the lock's class after this expression */
	spinlock_t *quorvane_lock = lock;
	static struct lock_class_key key __maybe_unused;

	spin_lock_init(quorvane_lock);
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 6, 0)
	/* before 5.6 spin_lock_init names the class after the raw lock inside */
	lockdep_set_class_and_name(quorvane_lock, &key, "quorvane_lock");
#endif
}

notrace void qvk_spin_lock_bh(void *lock)
{
	spin_lock_bh((spinlock_t *)lock);
}

notrace void qvk_spin_unlock_bh(void *lock)
{
	spin_unlock_bh((spinlock_t *)lock);
}

/* ---- neighbours -------------------------------------------------------------
 * Packet, device and neighbour fields the module reads inline, by the layout
 * that layout.c generates from this kernel's headers (kernel_layout.h).
 */

notrace struct neighbour *qvk_neigh_lookup(struct neigh_table *tbl, const void *key,
				   struct net_device *dev)
{
	return neigh_lookup(tbl, key, dev);
}

notrace void qvk_neigh_release(struct neighbour *n)
{
	neigh_release(n);
}

/* ---- netfilter -------------------------------------------------------------
 * Before 4.4 hooks are global and have the module's own prototype: each
 * record's hook function is registered as it is, in a kernel nf_hook_ops of
 * its own. From 4.4 each of the module's registration records gets a kernel
 * nf_hook_ops in init_net whose private pointer is the record. The module's own hooks
 * are registered as their entries of the kernel's prototype, which run the
 * same packet path as the records' old-style functions; any other record's
 * hook is called through its pointer with the hook point and the devices of
 * the hook state. The module never calls the continuation, so it gets none.
 */
#define QV_MAX_HOOKS 4

struct qv_hook {
	struct qv_nf_hook_ops *mod;
	struct nf_hook_ops ops;
};

static struct qv_hook qv_hooks[QV_MAX_HOOKS];

#ifndef QV_GLOBAL_HOOKS
/* The module's hooks of this kernel's prototype (hook_entry.cpp), which the
 * kernel calls directly; weak, for a build of other module sources. */
extern struct qv_nf_hook_ops quorvane_pre_ops __weak;
extern struct qv_nf_hook_ops quorvane_post_ops __weak;
unsigned int qv_pre_routing_entry(void *priv, struct sk_buff *skb,
				  const struct nf_hook_state *state) __weak;
unsigned int qv_post_routing_entry(void *priv, struct sk_buff *skb,
				   const struct nf_hook_state *state) __weak;
extern struct qv_nf_hook_ops quorvane_pre6_ops __weak;
extern struct qv_nf_hook_ops quorvane_post6_ops __weak;
unsigned int qv_pre_routing6_entry(void *priv, struct sk_buff *skb,
				   const struct nf_hook_state *state) __weak;
unsigned int qv_post_routing6_entry(void *priv, struct sk_buff *skb,
				    const struct nf_hook_state *state) __weak;

/* Any other registration record: its old-style hook through its pointer. */
static unsigned int qv_hook_call(void *priv, struct sk_buff *skb,
				 const struct nf_hook_state *state)
{
	const struct qv_nf_hook_ops *mod = priv;

	return mod->hook(state->hook, (struct qv_sk_buff *)skb,
			 (const struct qv_net_device *)state->in,
			 (const struct qv_net_device *)state->out, NULL);
}
#endif

static struct qv_hook *qv_hook_of(const struct qv_nf_hook_ops *mod)
{
	int i;

	for (i = 0; i < QV_MAX_HOOKS; i++)
		if (qv_hooks[i].mod == mod)
			return &qv_hooks[i];
	return NULL;
}

/* Registration runs only from the load and unload entry points, which the
 * module loader never runs at once. */
int qvk_nf_register_hook(struct qv_nf_hook_ops *mod)
{
	struct qv_hook *h;
	int err;

	if (qv_hook_of(mod))
		return -EEXIST;
	h = qv_hook_of(NULL);
	if (!h)
		return -ENOMEM;
	memset(&h->ops, 0, sizeof(h->ops));
#ifdef QV_GLOBAL_HOOKS
	/* the module's prototype is this kernel's: the module's sk_buff and
	 * net_device are the kernel's, which it sees as opaque */
	h->ops.hook = (nf_hookfn *)(void *)mod->hook;
	h->ops.owner = THIS_MODULE;
	h->ops.pf = mod->pf;
	h->ops.hooknum = mod->hooknum;
	h->ops.priority = mod->priority;
	err = nf_register_hook(&h->ops);
#else
	if (mod == &quorvane_pre_ops && qv_pre_routing_entry)
		h->ops.hook = qv_pre_routing_entry;
	else if (mod == &quorvane_post_ops && qv_post_routing_entry)
		h->ops.hook = qv_post_routing_entry;
	else if (mod == &quorvane_pre6_ops && qv_pre_routing6_entry)
		h->ops.hook = qv_pre_routing6_entry;
	else if (mod == &quorvane_post6_ops && qv_post_routing6_entry)
		h->ops.hook = qv_post_routing6_entry;
	else
		h->ops.hook = qv_hook_call;
	h->ops.priv = mod;
	h->ops.pf = mod->pf;
	h->ops.hooknum = mod->hooknum;
	h->ops.priority = mod->priority;
	err = nf_register_net_hook(&init_net, &h->ops);
#endif
	if (!err)
		h->mod = mod;
	return err;
}

void qvk_nf_unregister_hook(struct qv_nf_hook_ops *mod)
{
	struct qv_hook *h = qv_hook_of(mod);

	if (WARN_ON(!h))
		return;
#ifdef QV_GLOBAL_HOOKS
	nf_unregister_hook(&h->ops);
#else
	nf_unregister_net_hook(&init_net, &h->ops);
#endif
	/* The module relies on no call of the hook being in progress once this
	 * returns: hooks run under RCU, so wait for a grace period. */
	synchronize_net();
	h->mod = NULL;
}

/* ---- the sampler's timer ---------------------------------------------------
 * An hrtimer on the module's clock whose expiry schedules the tasklet: a
 * soft-mode one, whose expiry runs in softirq, from 4.16; before, its
 * expiry runs in hard interrupt context, where it only schedules (it takes
 * no lock, and the table lock is still only ever taken with softirqs off,
 * in the tasklet and in process context), and the tasklet calls the module's handler, so the
 * module's stop sequence (cancel the timer, kill the tasklet, then both
 * again) keeps its meaning: the first cancel removes a pending expiry, the
 * first kill waits for a scheduled or running handler, which may arm the
 * timer again, and the second cancel removes that arming.
 */
static struct hrtimer *qv_timer_of(struct qv_tasklet_hrtimer *tt)
{
	return (struct hrtimer *)tt->timer;
}

static struct tasklet_struct *qv_tasklet_of(struct qv_tasklet_hrtimer *tt)
{
	return (struct tasklet_struct *)tt->tasklet;
}

static enum hrtimer_restart qv_timer_expired(struct hrtimer *t)
{
	struct qv_tasklet_hrtimer *tt = container_of((void *)t, struct qv_tasklet_hrtimer, timer);

	tasklet_schedule(qv_tasklet_of(tt));
	return HRTIMER_NORESTART;
}

static void qv_tasklet_run(struct tasklet_struct *t)
{
	struct qv_tasklet_hrtimer *tt = container_of((void *)t, struct qv_tasklet_hrtimer, tasklet);

	if (tt->function(qv_timer_of(tt)) != QV_HRTIMER_NORESTART)
		hrtimer_restart(qv_timer_of(tt));
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 9, 0)
/* tasklet_init's callback, which gets the tasklet as its data */
static void qv_tasklet_run_data(unsigned long data)
{
	qv_tasklet_run((struct tasklet_struct *)data);
}
#endif

static clockid_t qv_clock(int clock)
{
	return clock == QV_CLOCK_MONOTONIC ? CLOCK_MONOTONIC : CLOCK_REALTIME;
}

static enum hrtimer_mode qv_mode(int mode)
{
	return mode == QV_HRTIMER_MODE_REL ? HRTIMER_MODE_REL : HRTIMER_MODE_ABS;
}

void qvk_tasklet_hrtimer_init(struct qv_tasklet_hrtimer *tt, int (*function)(void *),
			      int clock, int mode)
{
	/* An absolute-mode timer stays on CLOCK_REALTIME (a relative one would
	 * be moved to CLOCK_MONOTONIC); later relative starts keep its clock. */
#ifdef QV_HARD_TIMER
	hrtimer_init(qv_timer_of(tt), qv_clock(clock), qv_mode(mode));
#else
	hrtimer_init(qv_timer_of(tt), qv_clock(clock), qv_mode(mode) | HRTIMER_MODE_SOFT);
#endif
	qv_timer_of(tt)->function = qv_timer_expired;
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 9, 0)
	tasklet_init(qv_tasklet_of(tt), qv_tasklet_run_data, (unsigned long)qv_tasklet_of(tt));
#else
	tasklet_setup(qv_tasklet_of(tt), qv_tasklet_run);
#endif
	tt->function = function;
}

int qvk_hrtimer_start(struct hrtimer *timer, s64 ns, int mode)
{
	enum hrtimer_mode m = qv_mode(mode);

#ifndef QV_HARD_TIMER
	/* a start must keep the soft mode the timer was initialised with */
	if (timer->is_soft)
		m |= HRTIMER_MODE_SOFT;
#endif
	hrtimer_start(timer, ns_to_ktime(ns), m);
	return 0;
}

int qvk_hrtimer_cancel(struct hrtimer *timer)
{
	return hrtimer_cancel(timer);
}

void qvk_tasklet_kill(struct tasklet_struct *t)
{
	tasklet_kill(t);
}

/* ---- proc and sequence files -----------------------------------------------
 * The file's proc_ops (before 5.6, the kernel's file_operations) call the
 * module's file_operations; the proc entry's
 * data is the glue's record of the file, so each handler finds them.
 */
#define QV_MAX_FILES 2

#ifdef QV_PROC_FOPS
#define qv_proc_ops file_operations
#define QV_OPS_OPEN open
#define QV_OPS_READ read
#define QV_OPS_WRITE write
#define QV_OPS_LSEEK llseek
#define QV_OPS_RELEASE release
#else
#define qv_proc_ops proc_ops
#define QV_OPS_OPEN proc_open
#define QV_OPS_READ proc_read
#define QV_OPS_WRITE proc_write
#define QV_OPS_LSEEK proc_lseek
#define QV_OPS_RELEASE proc_release
#endif

struct qv_proc_file {
	const struct qv_file_operations *fops;
	struct proc_dir_entry *entry;
	struct qv_proc_ops ops;
};

static struct qv_proc_file qv_files[QV_MAX_FILES];

static const struct qv_file_operations *qv_fops_of(struct file *file)
{
	return ((struct qv_proc_file *)pde_data(file_inode(file)))->fops;
}

static int qv_proc_open(struct inode *inode, struct file *file)
{
	return ((struct qv_proc_file *)pde_data(inode))->fops->open(inode, file);
}

static ssize_t qv_proc_read(struct file *file, char __user *buf, size_t size, loff_t *pos)
{
	return qv_fops_of(file)->read(file, (char __force *)buf, size, (qv_loff_t *)pos);
}

static ssize_t qv_proc_write(struct file *file, const char __user *buf, size_t size,
			     loff_t *pos)
{
	return qv_fops_of(file)->write(file, (const char __force *)buf, size, (qv_loff_t *)pos);
}

static loff_t qv_proc_lseek(struct file *file, loff_t offset, int whence)
{
	return qv_fops_of(file)->llseek(file, offset, whence);
}

static int qv_proc_release(struct inode *inode, struct file *file)
{
	return ((struct qv_proc_file *)pde_data(inode))->fops->release(inode, file);
}

struct proc_dir_entry *qvk_proc_create_data(const char *name, umode_t mode,
					    struct proc_dir_entry *parent,
					    const struct qv_file_operations *fops, void *data)
{
	struct qv_proc_file *f = NULL;
	int i;

	/* the module hands no private data to its files; the entry's data is
	 * the glue's own */
	if (data)
		return NULL;
	for (i = 0; i < QV_MAX_FILES && !f; i++)
		if (!qv_files[i].fops)
			f = &qv_files[i];
	if (!f)
		return NULL;
	memset(&f->ops, 0, sizeof(f->ops));
	/* no owner, as proc_ops has none: proc_remove waits for the handlers
	 * (3.10's proc too), so unloading with a file open behaves alike */
	/* only the slots the module filled; the others stay the kernel's default */
	if (fops->open)
		f->ops.QV_OPS_OPEN = qv_proc_open;
	if (fops->read)
		f->ops.QV_OPS_READ = qv_proc_read;
	if (fops->write)
		f->ops.QV_OPS_WRITE = qv_proc_write;
	if (fops->llseek)
		f->ops.QV_OPS_LSEEK = qv_proc_lseek;
	if (fops->release)
		f->ops.QV_OPS_RELEASE = qv_proc_release;
	f->fops = fops;
	f->entry = proc_create_data(name, mode, parent, &f->ops, f);
	if (!f->entry)
		f->fops = NULL;
	return f->entry;
}

void qvk_proc_remove(struct proc_dir_entry *entry)
{
	int i;

	if (!entry)
		return;
	/* returns once no handler of the file runs or can start */
	proc_remove(entry);
	for (i = 0; i < QV_MAX_FILES; i++)
		if (qv_files[i].entry == entry)
			qv_files[i].fops = NULL, qv_files[i].entry = NULL;
}

int qvk_single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	return single_open(file, show, data);
}

int qvk_single_release(struct inode *inode, struct file *file)
{
	return single_release(inode, file);
}

ssize_t qvk_seq_read(struct file *file, char *buf, size_t size, loff_t *ppos)
{
	return seq_read(file, (char __user __force *)buf, size, ppos);
}

loff_t qvk_seq_lseek(struct file *file, loff_t offset, int whence)
{
	return seq_lseek(file, offset, whence);
}

/* The module's iterator is the kernel's seq_operations, slot for slot. */
static_assert(sizeof(struct seq_operations) == sizeof(struct qv_seq_operations),
	      "seq_operations size");
static_assert(offsetof(struct seq_operations, start) == offsetof(struct qv_seq_operations, start) &&
		      offsetof(struct seq_operations, stop) ==
			      offsetof(struct qv_seq_operations, stop) &&
		      offsetof(struct seq_operations, next) ==
			      offsetof(struct qv_seq_operations, next) &&
		      offsetof(struct seq_operations, show) ==
			      offsetof(struct qv_seq_operations, show),
	      "seq_operations slots");

int qvk_seq_open_private(struct file *file, const struct qv_seq_operations *ops, int size)
{
	return seq_open_private(file, (const struct seq_operations *)ops, size);
}

int qvk_seq_release_private(struct inode *inode, struct file *file)
{
	return seq_release_private(inode, file);
}

void *qvk_seq_private(struct seq_file *m)
{
	return m->private;
}

void *qvk_seq_file_private(struct file *file)
{
	return ((struct seq_file *)file->private_data)->private;
}

int qvk_seq_write(struct seq_file *m, const void *data, size_t len)
{
	return seq_write(m, data, len);
}

int qvk_seq_puts(struct seq_file *m, const char *s)
{
	seq_puts(m, s);
	return 0;
}

int qvk_seq_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	seq_vprintf(m, fmt, args);
	va_end(args);
	return 0;
}

/* ---- user memory and conversions ------------------------------------------ */

unsigned long qvk_copy_from_user(void *to, const void *from, unsigned long n)
{
	return copy_from_user(to, (const void __user __force *)from, n);
}

int qvk_sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	int r;

	va_start(args, fmt);
	r = vsscanf(buf, fmt, args);
	va_end(args);
	return r;
}

/* ---- the module record ----------------------------------------------------- */

extern const struct qv_kernel_module quorvane_module;

/* ---- IPv6 ---------------------------------------------------------------------
 * The neighbour discovery table is reached without a symbol of the IPv6
 * module, so that the module loads where IPv6 is a module not loaded, or
 * absent: through ipv6_stub, which the kernel's core holds and the IPv6 code
 * fills in when it starts (it does not when booted with ipv6.disable=1), or,
 * on a kernel whose stub has no table, through the neighbour parameters of
 * the loopback device's IPv6 state, which exist only once IPv6 started. The
 * IPv6 code cannot be unloaded, so the table needs no reference; a table is
 * used only once its hash table exists. The next hop at POST_ROUTING is what
 * the kernel's own IPv6 output resolves (rt6_nexthop of the packet's route).
 */
#include <linux/ipv6.h>
#include <linux/rcupdate.h>
#include <linux/version.h>
#if IS_ENABLED(CONFIG_IPV6)
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ip6_route.h>
#include <net/ndisc.h>
#endif

struct neigh_table *qvk_nd_table_get(void);
void qvk_nd_table_put(struct neigh_table *tbl);
const u8 *qvk_skb_ipv6_nexthop(const struct sk_buff *skb);

struct neigh_table *qvk_nd_table_get(void)
{
	struct neigh_table *tbl = NULL;
#if IS_ENABLED(CONFIG_IPV6)
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 12, 0)
	if (ipv6_stub)
		tbl = ipv6_stub->nd_tbl;
#else
	struct inet6_dev *idev;

	rcu_read_lock();
	idev = __in6_dev_get(init_net.loopback_dev);
	if (idev && idev->nd_parms)
		tbl = idev->nd_parms->tbl;
	rcu_read_unlock();
#endif
	if (tbl && !rcu_access_pointer(tbl->nht))
		tbl = NULL;
#endif
	return tbl;
}

void qvk_nd_table_put(struct neigh_table *tbl)
{
	(void)tbl;
}

#if IS_ENABLED(CONFIG_IPV6)
static __always_inline const u8 *qvk_nexthop6_of(const struct sk_buff *skb,
						 struct dst_entry *dst)
{
	struct rt6_info *rt;

	/* A bridged packet's fake route (br_netfilter) is no IPv6 route: the
	 * destination is on the bridge's own link. */
	if (!dst || !dst->ops || dst->ops->family != AF_INET6)
		return dst ? ipv6_hdr(skb)->daddr.s6_addr : NULL;
	rt = container_of(dst, struct rt6_info, dst);
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 0, 0)
	/* The route's gateway field holds the destination of an on-link route. */
	return rt6_nexthop(rt)->s6_addr;
#else
	return rt6_nexthop(rt, &ipv6_hdr(skb)->daddr)->s6_addr;
#endif
}

/* A route without its own reference: skb_dst() and its check that the
 * caller is inside an RCU read section, out of the hot path's way. */
static noinline notrace const u8 *qvk_nexthop6_noref(const struct sk_buff *skb)
{
	return qvk_nexthop6_of(skb, skb_dst(skb));
}
#endif

/* Called on every IPv6 packet leaving through the bridge: a leaf without a
 * stack frame for a packet holding its own reference to its route (as
 * output's packets do), for which skb_dst()'s check has nothing to check. */
notrace const u8 *qvk_skb_ipv6_nexthop(const struct sk_buff *skb)
{
#if IS_ENABLED(CONFIG_IPV6)
	if (unlikely(skb->_skb_refdst & SKB_DST_NOREF))
		return qvk_nexthop6_noref(skb);
	return qvk_nexthop6_of(skb, (struct dst_entry *)(skb->_skb_refdst & SKB_DST_PTRMASK));
#else
	return NULL;
#endif
}

/* ---- the table's services: limiter, random key, numbers, parameters ----------
 * The packet path's messages go through the networking code's limiter, the
 * index's key comes from the kernel's random bytes, a parameter's value is
 * read by the kernel's own number parser. Each parameter of the module record
 * is a parameter of this module, registered here by name (module_param_cb
 * needs the name when this file is compiled): its set and get are the
 * record's, found by the name in the parameter's argument. The load checks
 * that the record has exactly the parameters registered here.
 */
#include <linux/moduleparam.h>
#include <linux/net.h>
#include <linux/random.h>

int qvk_net_ratelimit(void);
void qvk_get_random_bytes(void *buf, size_t n);
int qvk_kstrtouint(const char *s, unsigned int base, unsigned int *res);

int qvk_net_ratelimit(void)
{
	return net_ratelimit();
}

void qvk_get_random_bytes(void *buf, size_t n)
{
	/* a few bytes: the count fits every kernel's type for it */
	get_random_bytes(buf, (int)n);
}

int qvk_kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
	return kstrtouint(s, base, res);
}

static const struct {
	const char *name;
	umode_t perm;
} qv_params[] = {
	{ "max_hosts", 0644 },
	{ "ipv6", 0444 },
};

static const struct qv_kernel_param *qv_param_named(const char *name)
{
	unsigned int i;

	for (i = 0; i < quorvane_module.num_params; i++)
		if (!strcmp(quorvane_module.params[i].name, name))
			return &quorvane_module.params[i];
	return NULL;
}

static int qv_param_set(const char *val, const struct kernel_param *kp)
{
	const struct qv_kernel_param *p = qv_param_named(kp->arg);

	if (!p || !p->set)
		return -EPERM;
	if (!val)
		return -EINVAL;
	return p->set(val);
}

/* The record's get writes the value alone; this kernel's parameter file
 * shows what get writes, so the newline is added here. */
static int qv_param_get(char *buffer, const struct kernel_param *kp)
{
	const struct qv_kernel_param *p = qv_param_named(kp->arg);
	int n;

	if (!p || !p->get)
		return -EPERM;
	n = p->get(buffer);
	if (n < 0 || n >= PAGE_SIZE - 1)
		return n < 0 ? n : -EINVAL;
	buffer[n++] = '\n';
	buffer[n] = '\0';
	return n;
}

static const struct kernel_param_ops qv_param_ops = {
	.set = qv_param_set,
	.get = qv_param_get,
};

module_param_cb(max_hosts, &qv_param_ops, (void *)"max_hosts", 0644);
MODULE_PARM_DESC(max_hosts, "Most LAN hosts the table holds; a new host beyond it is not "
			    "learned (default 8192, 0 for no cap, at most 1048576)");

module_param_cb(ipv6, &qv_param_ops, (void *)"ipv6", 0444);
MODULE_PARM_DESC(ipv6, "Count IPv6 traffic too, by MAC into the same rows (default off; "
		       "set at load only)");

static int qv_params_match(void)
{
	unsigned int i;

	if (quorvane_module.num_params != ARRAY_SIZE(qv_params))
		return 0;
	for (i = 0; i < ARRAY_SIZE(qv_params); i++) {
		const struct qv_kernel_param *p = qv_param_named(qv_params[i].name);

		if (!p || p->perm != qv_params[i].perm)
			return 0;
	}
	return 1;
}
/* ---- end of the table's services ------------------------------------------- */

/* Before 5.0 module_init's alias does not copy its target's attributes, and
 * gcc warns that it lacks __init's cold: those kernels keep the two entry
 * points out of the init and exit sections. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 0, 0)
#define qv_init
#define qv_exit
#else
#define qv_init __init
#define qv_exit __exit
#endif


static int qv_init qv_module_init(void)
{
	/* the record is the module's own statement of what it is */
	if (strcmp(quorvane_module.name, KBUILD_MODNAME) || strcmp(quorvane_module.license, "GPL")) {
		pr_err("quorvane: module record names %s, licence %s\n", quorvane_module.name,
		       quorvane_module.license);
		return -EINVAL;
	}
	if (!qv_params_match()) {
		pr_err("quorvane: the module record's parameters are not the ones registered\n");
		return -EINVAL;
	}
	return quorvane_module.init();
}

static void qv_exit qv_module_exit(void)
{
	quorvane_module.exit();
}

module_init(qv_module_init);
#if LINUX_VERSION_CODE < KERNEL_VERSION(3, 13, 0)
/* later kernels' modpost writes the name into .modinfo itself */
MODULE_INFO(name, KBUILD_MODNAME);
#endif
module_exit(qv_module_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Byte counters and rates of the LAN hosts behind br-lan, in /proc/quorvane");
