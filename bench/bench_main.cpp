// Timing of every case at every table size, followed by a table of ratios:
// each figure beside the floor (an empty hook called the same way) and the
// alternative (std::unordered_map) measured in the same run.
//
// The hosted kernel's services keep books a real kernel does not (faults,
// interleaving points, the allocator's account, the log as strings), so the
// absolute times here are upper bounds for the module on a real kernel; the
// instruction counts (instructions.sh) separate the module's own code.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <tuple>

#include "cases.h"

namespace {

using bench::Case;
using bench::Impl;

void run_case(benchmark::State &state, const Case *c)
{
	size_t n = static_cast<size_t>(state.range(0));
	bench::Gateway g(n);
	if (c->setup)
		c->setup(g);
	size_t batch = bench::batch_size(n);
	bench::run_in_context(*c, [&] {
		size_t k = 0;
		for (auto _ : state) {
			c->step(g, k);
			if (c->undo && (k + 1) % batch == 0) {
				state.PauseTiming();
				c->undo(g, k + 1 - batch, batch);
				state.ResumeTiming();
			}
			k++;
		}
		if (c->undo && k % batch)
			c->undo(g, k - k % batch, k % batch);
	});
	std::string faults = g.faults();
	if (!faults.empty())
		state.SkipWithError(faults.c_str());
	state.counters["records"] = static_cast<double>(n);
	state.counters["chain_max"] = static_cast<double>(g.longest_chain());
	state.counters["depth"] = g.mean_depth();
	if (g.listing_shows) {
		state.counters["bytes"] = static_cast<double>(g.listing_bytes);
		state.counters["shows"] = static_cast<double>(g.listing_shows);
	}
	if (c->per_record)
		state.counters["per_record"] = benchmark::Counter(
			static_cast<double>(state.iterations()) * static_cast<double>(n),
			benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct Key {
	std::string name;
	Impl impl;
	size_t n;
	bool operator<(const Key &o) const
	{
		return std::tie(name, impl, n) < std::tie(o.name, o.impl, o.n);
	}
};

// Prints the usual console output, then the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
	explicit RatioReporter(std::map<std::string, const Case *> by_family)
		: by_family_(std::move(by_family))
	{
	}

	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs) {
			if (r.error_occurred)
				continue;
			if (r.repetitions > 1 && r.run_type != Run::RT_Aggregate)
				continue;
			if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
				continue;
			auto it = by_family_.find(r.run_name.function_name);
			if (it == by_family_.end())
				continue;
			const Case *c = it->second;
			size_t n = static_cast<size_t>(r.counters.at("records").value);
			double ns = r.GetAdjustedRealTime(); // the time unit is ns
			if (c->per_record)
				ns /= static_cast<double>(n);
			ns_[{c->name, c->impl, n}] = ns;
			cpu_ns_[{c->name, c->impl, n}] = r.GetAdjustedCPUTime();
		}
		ConsoleReporter::ReportRuns(runs);
	}

	void Finalize() override
	{
		std::ostream &out = GetOutputStream();
		char line[256];
		out << "\nRatios: ns per packet (per record for sampler_run and listing, per command"
		       " for delete).\nfloor: the empty hook; floor_paused for the cases whose"
		       " untimed undo stops the clock once per batch.\n";
		std::snprintf(line, sizeof(line), "%-20s %6s %10s %10s %10s %10s %10s %9s\n", "case",
			      "hosts", "module_ns", "alt_ns", "floor_ns", "mod-floor", "mod/floor",
			      "mod/alt");
		out << line;
		for (const auto &kv : ns_) {
			const Key &k = kv.first;
			if (k.impl != Impl::module)
				continue;
			bool paused = k.name == "ingress_new_host" || k.name == "delete";
			bool per_record = k.name == "sampler_run" || k.name == "listing";
			double mod = kv.second;
			double alt = get(k.name, Impl::alternative, k.n);
			double floor =
				per_record ? 0 : get(paused ? "floor_paused" : "floor", Impl::floor, k.n);
			std::snprintf(line, sizeof(line), "%-20s %6zu %10.1f %10s %10s %10s %10s %9s\n",
				      k.name.c_str(), k.n, mod, fmt(alt, 1).c_str(), fmt(floor, 1).c_str(),
				      fmt(floor > 0 ? mod - floor : 0, 1).c_str(),
				      fmt(floor > 0 ? mod / floor : 0, 2).c_str(),
				      fmt(alt > 0 ? mod / alt : 0, 2).c_str());
			out << line;
		}
		// The worst-placed host's cost against the one-host figure, in
		// processor time; goals: at most 1.5 at 4096 hosts and 2 at 16384
		// (cap raised).
		for (const char *name : {"ingress_worst", "egress_worst"}) {
			auto cpu = [&](size_t n) {
				auto it = cpu_ns_.find({name, Impl::module, n});
				return it == cpu_ns_.end() ? 0.0 : it->second;
			};
			double one = cpu(1);
			for (size_t n : bench::scale_sizes) {
				double v = cpu(n);
				if (one > 0 && v > 0) {
					std::snprintf(line, sizeof(line),
						      "hosted-scale %s hosts %zu cpu_ns %.1f ratio %.2f\n",
						      name, n, v, v / one);
					out << line;
				}
			}
		}
		for (const char *name : {"ingress_known", "egress_known"}) {
			double a = get(name, Impl::module, 16), b = get(name, Impl::module, 256);
			if (a > 0 && b > 0) {
				std::snprintf(line, sizeof(line),
					      "%s: 256 hosts cost %.2f times 16 hosts\n", name, b / a);
				out << line;
			}
		}
		ConsoleReporter::Finalize();
	}

private:
	double get(const std::string &name, Impl impl, size_t n) const
	{
		auto it = ns_.find({name, impl, n});
		return it == ns_.end() ? 0.0 : it->second;
	}
	// "-" where there is nothing to compare with.
	static std::string fmt(double v, int decimals)
	{
		if (v == 0)
			return "-";
		char b[32];
		std::snprintf(b, sizeof(b), "%.*f", decimals, v);
		return b;
	}

	std::map<std::string, const Case *> by_family_;
	std::map<Key, double> ns_;
	std::map<Key, double> cpu_ns_; // processor time: steadier on a shared machine
};

} // namespace

int main(int argc, char **argv)
{
	std::map<std::string, const Case *> by_family;
	for (const Case &c : bench::cases()) {
		std::string family = c.name + "/" + bench::impl_name(c.impl);
		auto *b = benchmark::RegisterBenchmark(family.c_str(), run_case, &c);
		bool scaling = c.name.ends_with("_worst");
		for (size_t n : bench::table_sizes)
			if (!scaling)
				b->Arg(static_cast<int64_t>(n));
		for (size_t n : bench::scale_sizes)
			if (scaling)
				b->Arg(static_cast<int64_t>(n));
		b->Unit(benchmark::kNanosecond);
		by_family[family] = &c;
	}
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	RatioReporter reporter(by_family);
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}
