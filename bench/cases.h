// The measured cases, shared by the timing benchmarks and the instruction
// counter. Each case has a timed step and, where the step changes the table
// (a new host, a deletion), an untimed undo that puts it back. The undo runs
// after a batch of steps, so that stopping and restarting the clock around
// it is paid once per batch; a batch is small beside the table, so the table
// stays about the size being measured.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "gateway.h"

namespace bench {

enum class Impl {
	module,      // the module's own code
	alternative, // the same counting over std::unordered_map keyed by MAC
	floor,       // an empty hook called the same way
};

const char *impl_name(Impl impl);

struct Case {
	std::string name; // what is measured, e.g. "ingress_known"
	Impl impl;
	bool per_record;   // the figure is divided by the number of records
	bool softirq;      // runs in software-interrupt context (else process context)
	void (*setup)(Gateway &);          // once per gateway, untimed; may be null
	void (*step)(Gateway &, size_t k); // the measured work, k counts from 0
	// Untimed, after steps first .. first + count - 1; may be null.
	void (*undo)(Gateway &, size_t first, size_t count);
};

// Steps per undo for a table of n hosts.
size_t batch_size(size_t n);

// Every case, grouped by name, module first.
const std::vector<Case> &cases();

// Runs fn in the context the case needs: a softirq raised from process
// context runs at once.
void run_in_context(const Case &c, const std::function<void()> &fn);

} // namespace bench
