// quorvane enforce --clear: removes the nftables table of serve --enforce,
// lifting every action it holds (serve leaves it in place when it stops).
#include <csignal>

#include "command.h"
#include "enforce_rules.h"
#include "nft.h"
#include "sources.h"

namespace serve {
namespace {

const char help[] =
	"usage: quorvane enforce --clear\n"
	"\n"
	"  --clear   remove the nftables table 'bridge quorvane' that 'quorvane serve\n"
	"            --enforce' writes (and leaves in place when it stops), lifting\n"
	"            every throttle and block; nothing else of the ruleset changes.\n"
	"            Needs CAP_NET_ADMIN (root). A serve --enforce still running\n"
	"            writes the table again when what it holds next changes.\n";

int run(const std::vector<std::string> &argv)
{
	bool clear = false;
	qv::Args args;
	args.flag("--clear", &clear);
	if (std::string e = args.parse(argv, nullptr); !e.empty()) {
		qv::complain(e + " (see 'quorvane enforce --help')");
		return 2;
	}
	// A bare "quorvane enforce" parses without error, so the missing flag is caught here. Misuse
	// exits with 2, and a failure to do the work exits with 1.
	if (!clear) {
		qv::complain("enforce: say what to do: --clear (see 'quorvane enforce --help')");
		return 2;
	}
	// With SIGPIPE ignored, a write to a pipe whose reader has gone fails with EPIPE instead of
	// ending this process, which leaves room for the error message below.
	std::signal(SIGPIPE, SIG_IGN);
	std::string nft = nft_program();
	if (nft.empty()) {
		qv::complain("enforce: no nft program (nftables) in PATH, /usr/sbin or /sbin");
		return 1;
	}
	if (!has_net_admin()) {
		qv::complain("enforce: --clear needs CAP_NET_ADMIN (run it as root)");
		return 1;
	}
	std::string e;
	// nft_clear() adds the table before deleting it, so clearing succeeds even when there is no
	// table, and running the command twice is no error.
	if (!nft_run(nft, nft_clear(), e)) {
		qv::complain("enforce: nft could not remove the table: " + e);
		return 1;
	}
	return 0;
}

const qv::Command command{"enforce", "remove the table of quota actions (--clear)", help, run};
const qv::CommandRegistrar registrar(command);

} // namespace
} // namespace serve
