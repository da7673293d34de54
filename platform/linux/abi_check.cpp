// Compile-time proof that the glue's mirrors (abi.h) match the module's
// kernel-services header: same sizes, member offsets and constants. Built
// into quorvane.ko with the module's own flags; it emits no code.
#include "core/kernel.h"
#include "abi.h"

// Compares alignment as well as size; a failed check names the module's type, its first argument.
#define SAME_SIZE(a, b) static_assert(sizeof(a) == sizeof(b) && alignof(a) == alignof(b), #a)
// Only the position is compared, so a member whose type changes in place passes; the message reads
// like "nf_hook_ops.pf".
#define SAME_OFFSET(a, b, m) static_assert(__builtin_offsetof(a, m) == __builtin_offsetof(b, m), #a "." #m)

// Equality here and the glue's own "fits within" asserts on the same constants together ensure the
// kernel's real lock fits the module's storage.
static_assert(sizeof(spinlock_t) == QV_SPINLOCK_SIZE && alignof(spinlock_t) == QV_OPAQUE_ALIGN);
static_assert(sizeof(hrtimer) == QV_HRTIMER_SIZE && alignof(hrtimer) == QV_OPAQUE_ALIGN);
static_assert(sizeof(tasklet_struct) == QV_TASKLET_SIZE &&
	      alignof(tasklet_struct) == QV_OPAQUE_ALIGN);

SAME_SIZE(nf_hook_ops, qv_nf_hook_ops);
SAME_OFFSET(nf_hook_ops, qv_nf_hook_ops, list);
SAME_OFFSET(nf_hook_ops, qv_nf_hook_ops, hook);
SAME_OFFSET(nf_hook_ops, qv_nf_hook_ops, owner);
SAME_OFFSET(nf_hook_ops, qv_nf_hook_ops, pf);
SAME_OFFSET(nf_hook_ops, qv_nf_hook_ops, hooknum);
SAME_OFFSET(nf_hook_ops, qv_nf_hook_ops, priority);
// Padding after pf would hide a wider type from the offset checks: with 8-byte pointers pf sits at
// 32 and hooknum at 36, so pf could grow to four bytes unnoticed.
static_assert(sizeof(nf_hook_ops::pf) == sizeof(qv_nf_hook_ops::pf));

SAME_SIZE(tasklet_hrtimer, qv_tasklet_hrtimer);
SAME_OFFSET(tasklet_hrtimer, qv_tasklet_hrtimer, timer);
SAME_OFFSET(tasklet_hrtimer, qv_tasklet_hrtimer, tasklet);
SAME_OFFSET(tasklet_hrtimer, qv_tasklet_hrtimer, function);
// The glue calls the handler through a pointer returning int, so the enum must be as wide.
static_assert(sizeof(enum hrtimer_restart) == sizeof(int));

SAME_SIZE(file_operations, qv_file_operations);
SAME_OFFSET(file_operations, qv_file_operations, owner);
SAME_OFFSET(file_operations, qv_file_operations, llseek);
SAME_OFFSET(file_operations, qv_file_operations, read);
SAME_OFFSET(file_operations, qv_file_operations, write);
SAME_OFFSET(file_operations, qv_file_operations, poll);
SAME_OFFSET(file_operations, qv_file_operations, unlocked_ioctl);
SAME_OFFSET(file_operations, qv_file_operations, mmap);
SAME_OFFSET(file_operations, qv_file_operations, open);
SAME_OFFSET(file_operations, qv_file_operations, flush);
SAME_OFFSET(file_operations, qv_file_operations, release);
SAME_OFFSET(file_operations, qv_file_operations, fsync);

// The glue casts this mirror to the kernel's own seq_operations after asserting the same slots, so
// the module's iterator must match both.
SAME_SIZE(seq_operations, qv_seq_operations);
SAME_OFFSET(seq_operations, qv_seq_operations, start);
SAME_OFFSET(seq_operations, qv_seq_operations, stop);
SAME_OFFSET(seq_operations, qv_seq_operations, next);
SAME_OFFSET(seq_operations, qv_seq_operations, show);

SAME_SIZE(kernel_module, qv_kernel_module);
SAME_OFFSET(kernel_module, qv_kernel_module, name);
SAME_OFFSET(kernel_module, qv_kernel_module, license);
SAME_OFFSET(kernel_module, qv_kernel_module, init);
SAME_OFFSET(kernel_module, qv_kernel_module, exit);
SAME_OFFSET(kernel_module, qv_kernel_module, params);
SAME_OFFSET(kernel_module, qv_kernel_module, num_params);

// The glue indexes the record's params array through the mirror, so a wrong size would misplace
// each entry after the first.
SAME_SIZE(kernel_param, qv_kernel_param);
SAME_OFFSET(kernel_param, qv_kernel_param, name);
SAME_OFFSET(kernel_param, qv_kernel_param, perm);
SAME_OFFSET(kernel_param, qv_kernel_param, set);
SAME_OFFSET(kernel_param, qv_kernel_param, get);
SAME_OFFSET(kernel_param, qv_kernel_param, fresh);
static_assert(sizeof(umode_t) == sizeof(unsigned short));

static_assert(sizeof(size_t) == sizeof(qv_size_t) && sizeof(ssize_t) == sizeof(qv_ssize_t) &&
	      sizeof(loff_t) == sizeof(qv_loff_t));
// These cross into the glue as plain integers: the flags of qvk_kmalloc and the clock of the
// timer's init.
static_assert(sizeof(gfp_t) == sizeof(unsigned int) && sizeof(clockid_t) == sizeof(int));

// qvk_kmalloc switches on these exact values; any other gets a warning and NULL.
static_assert(GFP_ATOMIC == QV_GFP_ATOMIC && GFP_KERNEL == QV_GFP_KERNEL);
static_assert(NF_ACCEPT == QV_NF_ACCEPT && NFPROTO_IPV4 == QV_NFPROTO_IPV4);
static_assert(NFPROTO_IPV6 == QV_NFPROTO_IPV6);
// The glue copies hooknum into the kernel's record untranslated and asserts these same constants
// against the kernel's.
static_assert(NF_INET_PRE_ROUTING == QV_NF_INET_PRE_ROUTING &&
	      NF_INET_LOCAL_IN == QV_NF_INET_LOCAL_IN && NF_INET_FORWARD == QV_NF_INET_FORWARD &&
	      NF_INET_LOCAL_OUT == QV_NF_INET_LOCAL_OUT &&
	      NF_INET_POST_ROUTING == QV_NF_INET_POST_ROUTING);
// A mismatch would not fail at run time: qv_clock turns anything but the monotonic value into
// CLOCK_REALTIME.
static_assert(CLOCK_REALTIME == QV_CLOCK_REALTIME && CLOCK_MONOTONIC == QV_CLOCK_MONOTONIC);
static_assert(HRTIMER_MODE_ABS == QV_HRTIMER_MODE_ABS && HRTIMER_MODE_REL == QV_HRTIMER_MODE_REL);
// The glue's tasklet rearms the timer on any result other than QV_HRTIMER_NORESTART.
static_assert(HRTIMER_NORESTART == QV_HRTIMER_NORESTART && HRTIMER_RESTART == QV_HRTIMER_RESTART);
