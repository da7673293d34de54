// A fresh hosted kernel for every test; any fault it detected fails the test.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/quorvane.h"
#include "hosted/hosted.h"

namespace qvtest {

using Mac = std::array<u8, 6>;

class KernelTest : public ::testing::Test {
protected:
	void SetUp() override { hosted::reset(); }
	void TearDown() override
	{
		EXPECT_EQ(hosted::faults(), std::vector<std::string>{}) << "kernel faults";
		hosted::reset();
	}

	void load() { ASSERT_EQ(hosted::load_module(quorvane_module), 0); }
	void unload() { hosted::unload_module(); }

	// Table operations from process context, under the table lock as the
	// module's own callers take it.
	quorvane_entry *add(const Mac &mac, const char *name)
	{
		kernel::spin_lock_bh(&quorvane_lock);
		quorvane_entry *e = quorvane_add_entry(mac.data(), name);
		kernel::spin_unlock_bh(&quorvane_lock);
		return e;
	}
	quorvane_entry *find(const Mac &mac)
	{
		kernel::spin_lock_bh(&quorvane_lock);
		quorvane_entry *e = quorvane_find_entry(mac.data());
		kernel::spin_unlock_bh(&quorvane_lock);
		return e;
	}
	int del(const Mac &mac)
	{
		kernel::spin_lock_bh(&quorvane_lock);
		int r = quorvane_del_entry(mac.data());
		kernel::spin_unlock_bh(&quorvane_lock);
		return r;
	}

	// Records of one chain, head first.
	std::vector<quorvane_entry *> chain(u32 bucket)
	{
		std::vector<quorvane_entry *> out;
		for (quorvane_entry *e = quorvane_table[bucket]; e; e = e->node.next)
			out.push_back(e);
		return out;
	}

	std::vector<std::string> log() { return hosted::take_log(); }
};

} // namespace qvtest
