#!/bin/sh
# Builds the fuzzers (clang++, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every one found here (or those named)
# within TOTAL seconds of wall time (default 180), shared equally: JOBS
# fuzzers at a time, each for TOTAL * JOBS / (number of fuzzers) seconds,
# starting from its seeds in corpus/NAME/. A new fuzzer shortens the others'
# turns rather than lengthening the run. Exits non-zero when a fuzzer finds
# anything; the input that shows it is left in BUILD/fuzz-findings/.
#
#   tests/fuzz/run.sh [TOTAL] [NAME...]
#
# Environment: BUILD (default build-fuzz in the source tree), WORKERS
# (fuzzing processes per fuzzer, default 1; their counts are added up), JOBS (fuzzers at a time,
# default the processors divided by WORKERS), CXX (default clang++).
set -eu

total=${1:-180}
[ $# -gt 0 ] && shift
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=${BUILD:-$src/build-fuzz}
workers=${WORKERS:-1}
jobs=${JOBS:-$(($(nproc) / workers))}
[ "$jobs" -ge 1 ] || jobs=1

names=${*:-$(for f in "$here"/*.cpp; do basename "$f" .cpp; done)}
count=$(echo "$names" | wc -w)
[ "$jobs" -le "$count" ] || jobs=$count
# Each of the JOBS lanes runs its share of the fuzzers one after the other.
per_lane=$(((count + jobs - 1) / jobs))
seconds=$((total / per_lane))
[ "$seconds" -ge 1 ] || seconds=1

CXX=${CXX:-clang++} cmake -S "$src" -B "$build" -DQUORVANE_FUZZ=ON -DQUORVANE_BENCH=OFF >/dev/null
build=$(cd "$build" && pwd) # the workers run in folders of their own
targets=
for n in $names; do targets="$targets fuzz_$n"; done
# shellcheck disable=SC2086 # one word per target
cmake --build "$build" -j"$(nproc)" --target $targets

mkdir -p "$build/fuzz-findings"
echo "== $count fuzzers, $jobs at a time, $seconds s each"

fuzz() {
	n=$1
	corpus="$build/fuzz-corpus/$n"
	log="$build/fuzz-findings/$n.log"
	jobs_dir="$build/fuzz-findings/$n.workers"
	mkdir -p "$corpus"
	rm -rf "$jobs_dir"
	mkdir -p "$jobs_dir"
	set --
	[ -f "$here/$n.dict" ] && set -- "$@" "-dict=$here/$n.dict"
	# Several workers are independent processes sharing the corpus (each
	# writes its log, fuzz-N.log, where it runs): faster than -fork, whose
	# short jobs reload the corpus again and again.
	[ "$workers" -gt 1 ] && set -- "$@" "-jobs=$workers" "-workers=$workers"
	# New inputs go to the first directory only; the seeds stay as written.
	(cd "$jobs_dir" && "$build/tests/fuzz/fuzz_$n" "$@" -max_total_time="$seconds" -timeout=20 \
		-rss_limit_mb=4096 -print_final_stats=1 \
		-artifact_prefix="$build/fuzz-findings/$n-" "$corpus" "$here/corpus/$n") >"$log" 2>&1
	found=$? # (not status: the lane adds up its fuzzers' outcomes in that)
	# Workers' logs hold their counts (the main log repeats each of them).
	counts=$log
	[ "$workers" -gt 1 ] && counts=$(ls "$jobs_dir"/fuzz-*.log)
	# shellcheck disable=SC2086 # one word per log
	if [ $found -ne 0 ] || grep -q '^==[0-9]*== *ERROR\|^SUMMARY: \|deadly signal' "$log" $counts; then
		echo "fuzz_$n: FINDING (see $log)"
		grep -m 1 -B 5 -A 30 'ERROR' "$log" || tail -n 40 "$log"
		return 1
	fi
	# shellcheck disable=SC2086
	runs=$(sed -n 's/^stat::number_of_executed_units: *//p' $counts | awk '{ s += $1 } END { print s + 0 }')
	echo "fuzz_$n: $runs executions in $seconds s"
}

# Lane i takes the fuzzers i, i + JOBS, i + 2 JOBS, ...
lane=0
pids=
while [ "$lane" -lt "$jobs" ]; do
	(
		status=0 i=0
		for n in $names; do
			[ $((i % jobs)) -eq "$lane" ] && { fuzz "$n" || status=1; }
			i=$((i + 1))
		done
		exit $status
	) &
	pids="$pids $!"
	lane=$((lane + 1))
done
status=0
for pid in $pids; do
	wait "$pid" || status=1
done
exit $status
