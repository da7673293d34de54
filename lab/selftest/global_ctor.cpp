// Built by ci.sh in place of the module to show that the build refuses an
// object with a global constructor, which the module loader would never run.
#include "core/kernel.h"

struct quorvane_counted {
	int value;
	quorvane_counted() : value(kernel::printk("constructed\n")) {}
};

quorvane_counted quorvane_global;

extern "C" int quorvane_selftest_value(void)
{
	return quorvane_global.value;
}
