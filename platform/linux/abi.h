/*
 * The glue's view of the types and constants of module/core/kernel.h.
 *
 * glue.c cannot include that header (it is C++), and kernel.h's names clash
 * with the kernel's own, so the glue works on these qv_ mirrors instead.
 * abi_check.cpp, built into the same module, includes both headers and
 * asserts that every mirror has the layout and value of what it mirrors, so
 * a change to kernel.h that the glue does not follow stops the build.
 *
 * Plain C that is also valid C++.
 */
#ifndef QUORVANE_LINUX_ABI_H
#define QUORVANE_LINUX_ABI_H

/* Sizes of the opaque storage that kernel.h reserves for kernel objects. */
#define QV_SPINLOCK_SIZE 128
#define QV_HRTIMER_SIZE 128
#define QV_TASKLET_SIZE 64
#define QV_OPAQUE_ALIGN 8

#define QV_GFP_ATOMIC 0x1u
#define QV_GFP_KERNEL 0x2u

#define QV_NF_ACCEPT 1u
#define QV_NFPROTO_IPV4 2
#define QV_NFPROTO_IPV6 10
#define QV_NF_INET_PRE_ROUTING 0
#define QV_NF_INET_LOCAL_IN 1
#define QV_NF_INET_FORWARD 2
#define QV_NF_INET_LOCAL_OUT 3
#define QV_NF_INET_POST_ROUTING 4

#define QV_CLOCK_REALTIME 0
#define QV_CLOCK_MONOTONIC 1
#define QV_HRTIMER_MODE_ABS 0
#define QV_HRTIMER_MODE_REL 1
#define QV_HRTIMER_NORESTART 0
#define QV_HRTIMER_RESTART 1

struct qv_list_head {
	struct qv_list_head *next, *prev;
};

struct qv_sk_buff;
struct qv_net_device;

typedef unsigned int qv_nf_hookfn(unsigned int hooknum, struct qv_sk_buff *skb,
				  const struct qv_net_device *in, const struct qv_net_device *out,
				  int (*okfn)(struct qv_sk_buff *));

/* kernel.h: struct nf_hook_ops, the 3.x registration record */
struct qv_nf_hook_ops {
	struct qv_list_head list;
	qv_nf_hookfn *hook;
	void *owner;
	unsigned char pf;
	unsigned int hooknum;
	int priority;
};

/* kernel.h: struct tasklet_hrtimer; the real hrtimer and tasklet live in
 * the two storage areas */
struct qv_tasklet_hrtimer {
	unsigned char timer[QV_HRTIMER_SIZE] __attribute__((aligned(QV_OPAQUE_ALIGN)));
	unsigned char tasklet[QV_TASKLET_SIZE] __attribute__((aligned(QV_OPAQUE_ALIGN)));
	int (*function)(void *timer);
};

typedef __SIZE_TYPE__ qv_size_t;
typedef __PTRDIFF_TYPE__ qv_ssize_t;
typedef __INT64_TYPE__ qv_loff_t;

/* kernel.h: struct file_operations, the slots the module may fill */
struct qv_file_operations {
	void *owner;
	qv_loff_t (*llseek)(void *file, qv_loff_t offset, int whence);
	qv_ssize_t (*read)(void *file, char *buf, qv_size_t size, qv_loff_t *pos);
	qv_ssize_t (*write)(void *file, const char *buf, qv_size_t size, qv_loff_t *pos);
	unsigned int (*poll)(void *file, void *table);
	long (*unlocked_ioctl)(void *file, unsigned int cmd, unsigned long arg);
	int (*mmap)(void *file, void *vma);
	int (*open)(void *inode, void *file);
	int (*flush)(void *file, void *id);
	int (*release)(void *inode, void *file);
	int (*fsync)(void *file, qv_loff_t start, qv_loff_t end, int datasync);
};

/* kernel.h: struct seq_operations, a sequence file's iterator */
struct qv_seq_operations {
	void *(*start)(void *m, qv_loff_t *pos);
	void (*stop)(void *m, void *v);
	void *(*next)(void *m, void *v, qv_loff_t *pos);
	int (*show)(void *m, void *v);
};

/* kernel.h: struct kernel_param, a module parameter */
struct qv_kernel_param {
	const char *name;
	unsigned short perm;
	int (*set)(const char *val);
	int (*get)(char *buffer);
	void (*fresh)(void);
};

/* kernel.h: struct kernel_module, the module record */
struct qv_kernel_module {
	const char *name;
	const char *license;
	int (*init)(void);
	void (*exit)(void);
	const struct qv_kernel_param *params;
	unsigned int num_params;
};

#endif
