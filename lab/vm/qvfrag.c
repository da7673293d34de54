// SPDX-License-Identifier: GPL-2.0
/*
 * qvfrag: a test-only module that leaves the kernel's free memory in single
 * pages, as on a router that has run for a while. Writing 1 to its
 * parameter hold takes every free block of two pages or more (the largest
 * first) and gives back every other page of each: a page given back can
 * never merge with its held neighbour, so no free block above one page is
 * left, and none can be made. Writing 0 gives every held page back; so does
 * unloading.
 *
 * The kernel log says how many pages it holds and whether a two-page
 * allocation still succeeds right after ("order-1 allocation: fails").
 * Busybox's echo writes the parameter without starting a process, which
 * would need two pages for a kernel stack.
 */
#include <linux/gfp.h>
#include <linux/list.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/version.h>

#if defined(MAX_PAGE_ORDER)
#define QVF_TOP_ORDER MAX_PAGE_ORDER
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
#define QVF_TOP_ORDER MAX_ORDER
#else
#define QVF_TOP_ORDER (MAX_ORDER - 1)
#endif

#define QVF_GFP (GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY)

static LIST_HEAD(qvf_held);
static unsigned long qvf_pages;

static bool qvf_probe(void)
{
	struct page *p = alloc_pages(QVF_GFP, 1);

	if (!p)
		return false;
	__free_pages(p, 1);
	return true;
}

static void qvf_release(void)
{
	struct page *p, *n;

	list_for_each_entry_safe(p, n, &qvf_held, lru) {
		list_del(&p->lru);
		__free_page(p);
	}
	qvf_pages = 0;
}

static void qvf_take(void)
{
	int order;

	for (order = QVF_TOP_ORDER; order >= 1; order--) {
		struct page *p;

		while ((p = alloc_pages(QVF_GFP, order))) {
			unsigned long i;

			split_page(p, order);
			for (i = 0; i < (1UL << order); i++) {
				if (i & 1) {
					__free_page(p + i);
				} else {
					list_add(&p[i].lru, &qvf_held);
					qvf_pages++;
				}
			}
		}
	}
	pr_info("qvfrag: holding %lu pages; order-1 allocation: %s\n", qvf_pages,
		qvf_probe() ? "succeeds" : "fails");
}

static int qvf_hold_set(const char *val, const struct kernel_param *kp)
{
	bool on = val[0] == '1';

	if ((val[0] != '0' && !on) || (val[1] && val[1] != '\n'))
		return -EINVAL;
	if (on && !qvf_pages)
		qvf_take();
	else if (!on && qvf_pages) {
		pr_info("qvfrag: giving back %lu pages; order-1 allocation until now: %s\n", qvf_pages,
			qvf_probe() ? "succeeds" : "fails");
		qvf_release();
	}
	return 0;
}

static int qvf_hold_get(char *buf, const struct kernel_param *kp)
{
	return sprintf(buf, "%lu", qvf_pages);
}

static const struct kernel_param_ops qvf_hold_ops = {
	.set = qvf_hold_set,
	.get = qvf_hold_get,
};
module_param_cb(hold, &qvf_hold_ops, NULL, 0600);

static int __init qvf_init(void)
{
	return 0;
}

static void __exit qvf_exit(void)
{
	qvf_release();
}

module_init(qvf_init);
module_exit(qvf_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Leaves free memory in single pages (quorvane's test lab)");
