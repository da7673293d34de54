// The tick counter. It is an unsigned long for the module's declaration, but
// the target's counter is 32 bits wide, so it wraps at 2^32 here as well.
#include "hosted.h"

volatile unsigned long jiffies = 0; // C linkage from core/kernel.h

namespace hosted {

void set_jiffies(uint32_t j) { jiffies = j; }
uint32_t get_jiffies() { return static_cast<uint32_t>(jiffies); }
void tick() { jiffies = static_cast<uint32_t>(jiffies + 1); }

static ResetHook reset_ticks([] { jiffies = 0; });

} // namespace hosted
