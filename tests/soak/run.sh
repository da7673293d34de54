#!/bin/sh
# Builds quorvane-soak and runs it. With no arguments: the full soak (ten
# million packets over ten thousand hosts, then spoofed source addresses up
# to 64 MiB). Arguments go to quorvane-soak, e.g. for a bounded CI run:
#
#   tests/soak/run.sh --packets 1000000 --spoof-mib 4
#
# Environment: BUILD (default build in the source tree).
set -eu

src=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$src/build}

cmake -S "$src" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target quorvane-soak
exec "$build/tests/soak/quorvane-soak" "$@"
