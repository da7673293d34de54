/*
 * The module frame: load and unload in a fixed order, so that the table
 * exists before anything can reach it and is freed only after every way to
 * it (hooks, sampler, proc file) is closed.
 */
#include "quorvane.h"
#include "accounting/accounting.h"
#include "proc/proc.h"
#include "sampler/sampler.h"

using namespace kernel;

int quorvane_setup(void)
{
	int err = quorvane_table_create();

	if (err)
		return err;
	quorvane_sampler_start();
	quorvane_proc_create();
	quorvane_stats_create();
	return 0;
}

/* Undoes quorvane_setup, also after a load that failed once set-up was done. */
void quorvane_cleanup(void)
{
	quorvane_sampler_stop();
	quorvane_stats_remove();
	quorvane_proc_remove();
	quorvane_table_free();
}

struct neigh_table *quorvane_nd_tbl;

/*
 * The IPv6 hooks, egress first, when the parameter asks for them and the
 * kernel has IPv6; without it the module counts IPv4 alone and says so once.
 */
static int quorvane_ipv6_start(void)
{
	int err;

	if (!quorvane_ipv6)
		return 0;
	quorvane_nd_tbl = nd_table_get();
	if (!quorvane_nd_tbl) {
		printk("quorvane: IPv6 is not available in this kernel; counting IPv4 only\n");
		return 0;
	}
	err = nf_register_hook(&quorvane_post6_ops);
	if (err)
		goto fail_post;
	err = nf_register_hook(&quorvane_pre6_ops);
	if (err)
		goto fail_pre;
	return 0;

fail_pre:
	nf_unregister_hook(&quorvane_post6_ops);
fail_post:
	nd_table_put(quorvane_nd_tbl);
	quorvane_nd_tbl = nullptr;
	return err;
}

static void quorvane_ipv6_stop(void)
{
	if (!quorvane_nd_tbl)
		return;
	nf_unregister_hook(&quorvane_post6_ops);
	nf_unregister_hook(&quorvane_pre6_ops);
	nd_table_put(quorvane_nd_tbl);
	quorvane_nd_tbl = nullptr;
}

extern "C" int quorvane_module_init(void)
{
	int err = quorvane_setup();

	if (err)
		return err;
	/* Egress hook first, then ingress; unloading keeps the same order. */
	err = nf_register_hook(&quorvane_post_ops);
	if (err)
		goto fail_post;
	err = nf_register_hook(&quorvane_pre_ops);
	if (err)
		goto fail_pre;
	err = quorvane_ipv6_start();
	if (err)
		goto fail_ipv6;
	printk("quorvane.ko installed \n");
	return 0;

fail_ipv6:
	nf_unregister_hook(&quorvane_pre_ops);
fail_pre:
	nf_unregister_hook(&quorvane_post_ops);
fail_post:
	quorvane_cleanup();
	return err;
}

extern "C" void quorvane_module_exit(void)
{
	/* No hook call is in progress or can begin once these return. */
	nf_unregister_hook(&quorvane_post_ops);
	nf_unregister_hook(&quorvane_pre_ops);
	quorvane_ipv6_stop();
	quorvane_cleanup();
	printk("quorvane.ko uninstalled\n");
}

extern "C" const struct kernel_module quorvane_module = {
	.name = "quorvane",
	.license = "GPL",
	.init = quorvane_module_init,
	.exit = quorvane_module_exit,
	.params = quorvane_params,
	.num_params = QUORVANE_NUM_PARAMS,
};
