/*
 * The module's parameters. ipv6: count IPv6 as well, a yes or no given at
 * load (ipv6=1, y, Y, on; 0, n, N, off) and read-only afterwards, since the
 * IPv6 hooks are registered or not at load. max_hosts, the cap on the table's records, set at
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

bool quorvane_ipv6;

/* The kernel's own reading of a yes or no. */
static int quorvane_set_ipv6(const char *val)
{
	bool v;

	if (!val)
		v = true;
	else if (val[0] == '1' || val[0] == 'y' || val[0] == 'Y')
		v = true;
	else if (val[0] == '0' || val[0] == 'n' || val[0] == 'N')
		v = false;
	else if ((val[0] == 'o' || val[0] == 'O') && (val[1] == 'n' || val[1] == 'N'))
		v = true;
	else if ((val[0] == 'o' || val[0] == 'O') && (val[1] == 'f' || val[1] == 'F'))
		v = false;
	else {
		printk("quorvane: ipv6 takes 1 or 0 (y or n)\n");
		return -EINVAL;
	}
	quorvane_ipv6 = v;
	return 0;
}

static int quorvane_get_ipv6(char *buffer)
{
	buffer[0] = quorvane_ipv6 ? 'Y' : 'N';
	buffer[1] = '\0';
	return 1;
}

static void quorvane_fresh_ipv6(void)
{
	quorvane_ipv6 = false;
}

const struct kernel_param quorvane_params[QUORVANE_NUM_PARAMS] = {
	{
		.name = "max_hosts",
		.perm = 0644,
		.set = quorvane_set_max_hosts,
		.get = quorvane_get_max_hosts,
		.fresh = quorvane_fresh_max_hosts,
	},
	{
		.name = "ipv6",
		.perm = 0444,
		.set = quorvane_set_ipv6,
		.get = quorvane_get_ipv6,
		.fresh = quorvane_fresh_ipv6,
	},
};
