#!/bin/sh
# Builds the tools static and stripped: tools/build-static.sh [ARCH [DIR]]
# ARCH is mipsel (the gateway; the default) or native. DIR defaults to
# build-static-ARCH. Prints the quorvane command's size in bytes and its path.
# SQLite is compiled in from Debian's source package (serve/fetch-sqlite.sh,
# cached in QUORVANE_CACHE; without it, Debian's library, with a warning).
set -eu
arch=${1:-mipsel}
src=$(cd "$(dirname "$0")/.." && pwd)
dir=${2:-$src/build-static-$arch}
case $arch in
mipsel) toolchain="-DCMAKE_TOOLCHAIN_FILE=$src/cmake/mipsel-linux-gnu.cmake" ;;
native) toolchain= ;;
*) echo "usage: $0 [mipsel|native] [DIR]" >&2; exit 2 ;;
esac
cmake -S "$src/tools" -B "$dir" ${toolchain:+"$toolchain"} -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build "$dir" -j"${JOBS:-8}" >/dev/null
prog=$dir/quorvane/quorvane
printf '%s %s\n' "$(wc -c <"$prog")" "$prog"
