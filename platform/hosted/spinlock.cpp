// spin_lock_bh on one processor without preemption: software interrupts off.
// Taking a lock that is already held can only deadlock here, so it is a
// fault, as is releasing a lock that is not held.
#include <cstring>

#include "hosted.h"

namespace {

struct hosted_lock {
	unsigned magic;
	bool held;
};
constexpr unsigned lock_magic = 0x5e1f10cc;

static_assert(sizeof(hosted_lock) <= sizeof(spinlock_t));

hosted_lock *as_lock(spinlock_t *l) { return reinterpret_cast<hosted_lock *>(l->opaque); }

} // namespace

void kernel::spin_lock_init(spinlock_t *lock)
{
	hosted::service_call("spin_lock_init");
	std::memset(lock, 0, sizeof(*lock));
	as_lock(lock)->magic = lock_magic;
}

void kernel::spin_lock_bh(spinlock_t *lock)
{
	kernel::local_bh_disable();
	hosted_lock *l = as_lock(lock);
	if (l->magic != lock_magic)
		hosted::fault("spin_lock_bh on a lock that was never initialised");
	if (l->held)
		hosted::fault("spin_lock_bh on a lock already held: deadlock");
	l->held = true;
	hosted::watch_open();
}

void kernel::spin_unlock_bh(spinlock_t *lock)
{
	hosted_lock *l = as_lock(lock);
	if (!l->held)
		hosted::fault("spin_unlock_bh on a lock that is not held");
	l->held = false;
	hosted::watch_close();
	kernel::local_bh_enable();
}
