// quorvane metrics: the Prometheus metrics of the hosts, once, on standard
// output or into a directory for node_exporter's textfile collector.
#include <cstdio>

#include "command.h"
#include "metrics.h"
#include "reading.h"
#include "sources.h"

namespace serve {
namespace {

const char help[] =
	"usage: quorvane metrics [--textfile DIR] [--proc FILE] [--stats FILE] [name files]\n"
	"\n"
	"Prints the metrics 'quorvane serve' gives on /metrics (Prometheus text\n"
	"format 0.0.4). When the listing cannot be read, quorvane_up is 0, the\n"
	"reason goes to standard error and the exit status is 1.\n"
	"\n"
	"  --textfile DIR   write DIR/quorvane.prom instead, through a temporary file\n"
	"                   and a rename, for node_exporter's textfile collector\n";

// Exit status 2 means the options were wrong and nothing was read; 1 means the listing could not
// be read or the file could not be written; 0 means neither happened.
int run(const std::vector<std::string> &argv)
{
	std::string textfile;
	qv::Sources sources;
	qv::Args args;
	args.value("--textfile", &textfile);
	sources.add_options(args);
	if (std::string e = args.parse(argv, nullptr); !e.empty()) {
		qv::complain(e + " (see 'quorvane metrics --help')");
		return 2;
	}
	std::vector<std::string> warnings;
	Reading r = take_reading(sources, warnings);
	for (const auto &w : warnings)
		qv::complain("warning: " + w);
	if (!r.ok)
		qv::complain(r.error);
	// Made even after a failed reading: the text then says quorvane_up 0, so with --textfile the
	// failure replaces the previous figures. Without stats the null pointer leaves the table's own
	// figures out.
	std::string text = metrics_text(r.hosts, r.ok, r.stats ? &*r.stats : nullptr);
	if (textfile.empty()) {
		std::fwrite(text.data(), 1, text.size(), stdout);
	} else {
		try {
			write_textfile(textfile, text);
		} catch (const std::exception &e) {
			qv::complain(e.what());
			return 1;
		}
	}
	return r.ok ? 0 : 1;
}

const qv::Command command{"metrics", "the hosts as Prometheus metrics, once", help, run};
// Defined after command, since objects of one file are initialised in order: command is complete
// when the constructor here receives it.
const qv::CommandRegistrar registrar(command);

} // namespace
} // namespace serve
