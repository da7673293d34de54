// quorvane serve's reading and booking, as it runs every 2 s: one tick of
// the service (read the listing and the name files, join them, add the
// reading to the recent window and the history) over a made-up table whose
// counters grow between readings. Run under callgrind by bench/serve-tick.sh,
// which counts the ticks after the first (the first only fills the
// history's baseline); writing the listing between ticks is not counted.
//
//   quorvane-serve-tick [HOSTS] [READINGS] [DIR] [NAMES]
//
// DIR (a new temporary directory by default) gets the listing, a leases
// file naming every host (NAMES 0: an empty one), an empty ARP table and
// neighbour file, and the history file.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>
#include <valgrind/callgrind.h>

#include "history.h"
#include "listing.h"
#include "service.h"
#include "sources.h"

namespace {

std::string mac_of(unsigned i)
{
	char b[18];
	std::snprintf(b, sizeof b, "02:%02X:%02X:%02X:%02X:%02X", (i >> 24) & 0xff, (i >> 16) & 0xff,
		      (i >> 8) & 0xff, i & 0xff, (i * 37) & 0xff);
	return b;
}

void write_listing(const std::string &path, unsigned hosts, unsigned reading)
{
	std::string text(qv::listing_header);
	char line[256];
	for (unsigned i = 0; i < hosts; i++) {
		// about a third of the hosts move bytes in a reading
		uint64_t moving = i % 3 == 0;
		uint64_t rx = 1000000ull * (i + 1) + moving * reading * 15000ull * (i % 97 + 1);
		uint64_t tx = 100000ull * (i + 1) + moving * reading * 1500ull * (i % 89 + 1);
		std::snprintf(line, sizeof line,
			      "%s  %s  0  0  %u  %u  %" PRIu64 "  %" PRIu64 "  %u  %u  %u  %u  \n",
			      mac_of(i).c_str(), i % 2 ? "wlan0" : "eth0", 600 + reading * 2,
			      moving ? 0u : reading, rx, tx, unsigned(moving * 7500 * (i % 97 + 1)),
			      unsigned(moving * 750 * (i % 89 + 1)), 900000u, 90000u);
		text += line;
	}
	std::ofstream(path, std::ios::trunc) << text;
}

} // namespace

int main(int argc, char **argv)
{
	unsigned hosts = argc > 1 ? unsigned(std::atoi(argv[1])) : 8192;
	unsigned readings = argc > 2 ? unsigned(std::atoi(argv[2])) : 10;
	std::string dir;
	if (argc > 3) {
		dir = argv[3];
	} else {
		char tmpl[] = "/tmp/quorvane-serve-tick.XXXXXX";
		if (!mkdtemp(tmpl)) {
			std::perror("mkdtemp");
			return 1;
		}
		dir = tmpl;
	}
	qv::Sources src;
	src.proc = dir + "/quorvane";
	src.stats = dir + "/quorvane_stats";
	src.arp = dir + "/arp";
	src.ethers = dir + "/ethers";
	src.aliases = dir + "/aliases";
	src.leases = {dir + "/leases"};
	src.neigh6 = dir + "/neigh6";
	{
		std::ofstream(src.arp) << "IP address       HW type     Flags       HW address            Mask     Device\n";
		std::ofstream(src.ethers) << "";
		std::ofstream(src.aliases) << "";
		std::ofstream(src.neigh6) << "";
		std::ofstream leases(src.leases[0]);
		bool names = argc <= 4 || std::atoi(argv[4]) != 0;
		for (unsigned i = 0; names && i < hosts; i++)
			leases << 1900000000u << ' ' << mac_of(i) << " 10." << (i >> 16 & 255) << '.'
			       << (i >> 8 & 255) << '.' << (i & 255) << " host-" << i << " *\n";
	}
	std::remove((dir + "/history.sqlite").c_str());
	serve::History history(dir + "/history.sqlite");
	serve::Service service(src, &history);
	for (unsigned r = 0; r <= readings; r++) {
		write_listing(src.proc, hosts, r);
		if (r > 0)
			CALLGRIND_TOGGLE_COLLECT;
		service.tick();
		if (r > 0)
			CALLGRIND_TOGGLE_COLLECT;
		if (!service.reading().ok || service.reading().hosts.size() != hosts) {
			std::fprintf(stderr, "quorvane-serve-tick: reading %u: %s\n", r,
				     service.reading().error.c_str());
			return 1;
		}
	}
	std::printf("hosts %u readings %u\n", hosts, readings);
	return 0;
}
