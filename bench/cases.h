// The measured cases, shared by the timing benchmarks and the instruction
// counter. Each case has a timed step and, where the step changes the table
// (a new host, a deletion), an untimed undo that puts it back.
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
	void (*undo)(Gateway &, size_t k); // untimed after each step; may be null
};

// Every case, grouped by name, module first.
const std::vector<Case> &cases();

// Runs fn in the context the case needs: a softirq raised from process
// context runs at once.
void run_in_context(const Case &c, const std::function<void()> &fn);

} // namespace bench
