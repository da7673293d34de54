// Commands on the module and the kernel's core: load, unload, param,
// sysctl, jiffies, alloc fail, mem, dmesg, show.
#include <ostream>

#include "core/quorvane.h"
#include "hosted/hosted.h"
#include "script.h"

namespace sim {
namespace {

// load [NAME=VALUE...]: the module's parameters, as insmod takes them.
void cmd_load(Args &a, std::ostream &out)
{
	std::string args;
	// Joins the words with single blanks, none before the first: "a=1 b=2" reaches load_module as
	// one string, and a bare load passes an empty one.
	while (a.more()) {
		if (!args.empty())
			args += ' ';
		args += a.word("NAME=VALUE");
	}
	int err = hosted::load_module(quorvane_module, args);
	// A refused load is a result the script prints, not a ScriptError, so the command returns
	// normally; success prints nothing.
	if (err)
		out << "load: " << err << "\n";
}

// param NAME: the text of /sys/module/quorvane/parameters/NAME;
// param NAME VALUE: writes VALUE there and prints the result, as write does.
void cmd_param(Args &a, std::ostream &out)
{
	std::string name = a.word("NAME");
	// With no second word this is a read. The value goes out exactly as param_read filled it in,
	// without an added line feed; a negative result is printed as the error instead.
	if (!a.more()) {
		std::string value;
		long r = hosted::param_read(name, &value);
		if (r < 0)
			out << "param: " << name << ": " << r << "\n";
		else
			out << value;
		return;
	}
	std::string value = a.text("VALUE");
	// Leftover words are rejected before the write, so a malformed line leaves the parameter
	// unchanged.
	a.done();
	out << "param: " << hosted::param_write(name, value) << "\n";
}

// sysctl net.core.message_cost N | net.core.message_burst N
void cmd_sysctl(Args &a, std::ostream &)
{
	std::string key = a.word("KEY");
	// The limit keeps the value within a signed 32-bit integer, so the casts to unsigned below
	// lose nothing.
	uint64_t v = a.number("value", INT32_MAX);
	a.done();
	if (key == "net.core.message_cost")
		hosted::set_message_cost(static_cast<unsigned>(v));
	else if (key == "net.core.message_burst")
		hosted::set_message_burst(static_cast<unsigned>(v));
	else
		throw ScriptError("sysctl: expected net.core.message_cost or net.core.message_burst");
}

// Unlike a failed load, unloading with no module loaded is a fault of the script itself and throws
// before unload_module is reached.
void cmd_unload(Args &a, std::ostream &)
{
	a.done();
	if (!hosted::module_loaded())
		throw ScriptError("unload: the module is not loaded");
	hosted::unload_module();
}

void cmd_jiffies(Args &a, std::ostream &)
{
	// The largest count accepted is the largest the 32-bit cast below can hold.
	uint64_t j = a.number("tick count", UINT32_MAX);
	a.done();
	hosted::set_jiffies(static_cast<uint32_t>(j));
}

void cmd_alloc(Args &a, std::ostream &)
{
	if (!a.accept("fail"))
		throw ScriptError("alloc: expected 'fail N'");
	uint64_t n = a.number("count", UINT32_MAX);
	a.done();
	hosted::fail_next_allocs(static_cast<unsigned>(n));
}

void cmd_mem(Args &a, std::ostream &out)
{
	a.done();
	auto s = hosted::alloc_stats();
	out << "mem: " << s.blocks << " blocks " << s.bytes << " bytes\n";
}

void cmd_dmesg(Args &a, std::ostream &out)
{
	a.done();
	for (const auto &line : hosted::take_log())
		out << line << "\n";
}

// Prints one entry's raw fields, one name=value per line, or a single "none" line when there is no
// table or no entry for the MAC.
void cmd_show(Args &a, std::ostream &out)
{
	uint8_t mac[6];
	a.mac("MAC", mac);
	a.done();

	struct quorvane_entry copy {};
	bool found = false;
	if (quorvane_table) {
		// The lock covers both the lookup and the copy, because the entry pointer is used only
		// while it is held. The printing below works from the copy, after the unlock.
		kernel::spin_lock_bh(&quorvane_lock);
		if (struct quorvane_entry *e = quorvane_find_entry(mac)) {
			copy = *e;
			found = true;
		}
		kernel::spin_unlock_bh(&quorvane_lock);
	}
	if (!found) {
		out << "show: " << format_mac(mac) << ": none\n";
		return;
	}
	out << "mac=" << format_mac(copy.mac) << "\n"
	    << "ifname=" << copy.ifname << "\n"
	    << "prev_rx_jiffies=" << copy.prev_rx_jiffies << "\n"
	    << "prev_tx_jiffies=" << copy.prev_tx_jiffies << "\n"
	    << "last_rx_jiffies=" << copy.last_rx_jiffies << "\n"
	    << "last_tx_jiffies=" << copy.last_tx_jiffies << "\n"
	    << "online_timer=" << copy.online_timer << "\n"
	    << "ageing_timer=" << copy.ageing_timer << "\n"
	    << "is_ap=" << copy.is_ap << "\n"
	    << "assoc=" << copy.assoc << "\n"
	    << "prev_rx_bytes=" << copy.prev_rx_bytes << "\n"
	    << "prev_tx_bytes=" << copy.prev_tx_bytes << "\n"
	    << "rx_bytes=" << copy.rx_bytes << "\n"
	    << "tx_bytes=" << copy.tx_bytes << "\n"
	    << "rx_rate=" << copy.rx_rate << "\n"
	    << "tx_rate=" << copy.tx_rate << "\n"
	    << "max_rx_rate=" << copy.max_rx_rate << "\n"
	    << "max_tx_rate=" << copy.max_tx_rate << "\n";
}

// The handlers are local to this file, so these objects, built during static initialisation, are
// what ties each command word to its function; a new command needs its own line here.
CommandRegistrar r_load("load", cmd_load);
CommandRegistrar r_unload("unload", cmd_unload);
CommandRegistrar r_param("param", cmd_param);
CommandRegistrar r_sysctl("sysctl", cmd_sysctl);
CommandRegistrar r_jiffies("jiffies", cmd_jiffies);
CommandRegistrar r_alloc("alloc", cmd_alloc);
CommandRegistrar r_mem("mem", cmd_mem);
CommandRegistrar r_dmesg("dmesg", cmd_dmesg);
CommandRegistrar r_show("show", cmd_show);

} // namespace
} // namespace sim
