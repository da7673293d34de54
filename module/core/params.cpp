/*
 * The module's parameter: max_hosts, the cap on the table's records, set at
 * load (max_hosts=N) and written later by root. A value that is no number or
 * above QUORVANE_MAX_HOSTS_LIMIT is refused: at load the load fails, later
 * the write fails, and the cap stays as it was. Lowering the cap below the
 * records held evicts none; it only stops new ones.
 */
#include "quorvane.h"

using namespace kernel;

u32 quorvane_max_hosts = QUORVANE_MAX_HOSTS_DEFAULT;

static int quorvane_set_max_hosts(const char *val)
{
	unsigned int v;

	if (kstrtouint(val, 0, &v) || v > QUORVANE_MAX_HOSTS_LIMIT) {
		printk("quorvane: max_hosts takes a number from 0 (no cap) to %u\n",
		       QUORVANE_MAX_HOSTS_LIMIT);
		return -EINVAL;
	}
	__atomic_store_n(&quorvane_max_hosts, v, __ATOMIC_RELAXED);
	return 0;
}

/* Decimal digits of the value, no newline. */
static int quorvane_get_max_hosts(char *buffer)
{
	char digits[10];
	u32 v = __atomic_load_n(&quorvane_max_hosts, __ATOMIC_RELAXED);
	int n = 0, len = 0;

	do {
		digits[n++] = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	while (n)
		buffer[len++] = digits[--n];
	buffer[len] = '\0';
	return len;
}

static void quorvane_fresh_max_hosts(void)
{
	quorvane_max_hosts = QUORVANE_MAX_HOSTS_DEFAULT;
}

const struct kernel_param quorvane_params[QUORVANE_NUM_PARAMS] = {
	{
		.name = "max_hosts",
		.perm = 0644,
		.set = quorvane_set_max_hosts,
		.get = quorvane_get_max_hosts,
		.fresh = quorvane_fresh_max_hosts,
	},
};
