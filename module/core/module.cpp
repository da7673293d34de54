/*
 * The module frame: load and unload in a fixed order, so that the table
 * exists before anything can reach it and is freed only after every way to
 * it (hooks, sampler, proc file) is closed.
 */
#include "quorvane.h"
#include "proc/proc.h"

using namespace kernel;

int quorvane_setup(void)
{
	quorvane_table_create();
	if (!quorvane_table)
		return -ENOMEM;
	quorvane_proc_create();
	return 0;
}

void quorvane_cleanup(void)
{
	quorvane_proc_remove();
	quorvane_table_free();
}

extern "C" int quorvane_module_init(void)
{
	int err = quorvane_setup();

	if (err)
		return err;
	printk("quorvane.ko installed \n");
	return 0;
}

extern "C" void quorvane_module_exit(void)
{
	quorvane_cleanup();
	printk("quorvane.ko uninstalled\n");
}

extern "C" const struct kernel_module quorvane_module = {
	.name = "quorvane",
	.license = "GPL",
	.init = quorvane_module_init,
	.exit = quorvane_module_exit,
};
