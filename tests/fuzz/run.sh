#!/bin/sh
# Builds the fuzzers (clang++, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 60), one
# after the other, starting from its seeds in corpus/NAME/. Exits non-zero
# when a fuzzer finds anything; the input that shows it is left in
# BUILD/fuzz-findings/.
#
#   tests/fuzz/run.sh [SECONDS] [NAME...]
#
# Environment: BUILD (default build-fuzz in the source tree), WORKERS
# (parallel fuzzing processes per fuzzer, default 1), CXX (default clang++).
set -eu

seconds=${1:-60}
[ $# -gt 0 ] && shift
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=${BUILD:-$src/build-fuzz}
workers=${WORKERS:-1}

names=${*:-$(for f in "$here"/*.cpp; do basename "$f" .cpp; done)}

CXX=${CXX:-clang++} cmake -S "$src" -B "$build" -DQUORVANE_FUZZ=ON -DQUORVANE_BENCH=OFF >/dev/null
targets=
for n in $names; do targets="$targets fuzz_$n"; done
cmake --build "$build" -j"$(nproc)" --target $targets

mkdir -p "$build/fuzz-findings"
status=0
for n in $names; do
	corpus="$build/fuzz-corpus/$n"
	mkdir -p "$corpus"
	dict=
	[ -f "$here/$n.dict" ] && dict="-dict=$here/$n.dict"
	fork=
	[ "$workers" -gt 1 ] && fork="-fork=$workers"
	echo "== fuzz_$n: $seconds s"
	# New inputs go to the first directory only; the seeds stay as written.
	if ! "$build/tests/fuzz/fuzz_$n" $fork $dict -max_total_time="$seconds" -timeout=20 \
		-rss_limit_mb=4096 -print_final_stats=1 \
		-artifact_prefix="$build/fuzz-findings/$n-" "$corpus" "$here/corpus/$n" \
		>"$build/fuzz-findings/$n.log" 2>&1; then
		echo "fuzz_$n: FINDING (see $build/fuzz-findings/$n.log)"
		tail -n 40 "$build/fuzz-findings/$n.log"
		status=1
	else
		grep -E 'stat::number_of_executed_units|Done [0-9]+ runs' "$build/fuzz-findings/$n.log" || true
	fi
done
exit $status
