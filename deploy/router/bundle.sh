#!/bin/sh
# Builds the bundle a router's owner installs on gateway firmware:
#
#   deploy/router/bundle.sh --kdir DIR [--arch mipsel|x86_64] [--out FILE]
#
# DIR is the kernel tree the firmware's kernel was built from (configured,
# with Module.symvers: the firmware's SDK, or a tree prepared as
# docs/router.md says). The bundle, quorvane-VERSION-ARCH.tar.gz (FILE, or
# in the current folder), unpacks to quorvane-VERSION-ARCH/ with
# install.sh, and files/ holding the static quorvane command with serve
# (tools/build-static.sh), quorvane.ko built against DIR with the kernel it
# was built for beside it, /etc/init.d/quorvane and /etc/quorvane.conf.
#
# Environment: CROSS_COMPILE (default mipsel-linux-gnu- for mipsel, none for
# x86_64), KCFLAGS (the kernel tree's own flags for this toolchain; taken
# from a kernel kit's kit.env beside DIR when not set), JOBS, BUILD (the
# folder of the intermediate builds; default build/bundle-ARCH in the
# checkout), QUORVANE_BIN (a static quorvane already built for ARCH by
# tools/build-static.sh, used instead of building one). Prints the bundle's
# path, and its sizes on standard error.
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
kdir=
arch=mipsel
out=
usage() { echo "usage: $0 --kdir DIR [--arch mipsel|x86_64] [--out FILE]" >&2; exit 2; }
while [ $# -gt 0 ]; do
	[ $# -ge 2 ] || usage
	case $1 in
	--kdir) kdir=$2 ;;
	--arch) arch=$2 ;;
	--out) out=$2 ;;
	*) usage ;;
	esac
	shift 2
done
[ -n "$kdir" ] || usage
[ -f "$kdir/Makefile" ] || { echo "bundle.sh: $kdir is not a kernel tree (no Makefile)" >&2; exit 1; }
kdir=$(cd "$kdir" && pwd)
case $arch in
mipsel) static=mipsel karch=mips cross=${CROSS_COMPILE-mipsel-linux-gnu-} ;;
x86_64)
	[ "$(uname -m)" = x86_64 ] || { echo "bundle.sh: x86_64 bundles are built on an x86_64 machine" >&2; exit 1; }
	static=native karch=x86_64 cross=${CROSS_COMPILE-} ;;
*) usage ;;
esac
# a kernel kit names the flags its tree was built with
if [ -z "${KCFLAGS+x}" ] && [ -f "$kdir/../kit.env" ]; then
	KCFLAGS=$(sed -n 's/^KCFLAGS=//p' "$kdir/../kit.env" | tr -d "\"'")
fi
version=$(sed -n '1s/^quorvane (\([^)]*\)).*/\1/p' "$src/debian/changelog")
name=quorvane-$version-$arch
build=${BUILD:-$src/build/bundle-$arch}
out=${out:-$PWD/$name.tar.gz}
case $out in /*) ;; *) out=$PWD/$out ;; esac

mkdir -p "$build"
if [ -n "${QUORVANE_BIN:-}" ]; then
	bin=$QUORVANE_BIN
else
	echo "bundle.sh: the static quorvane for $arch" >&2
	bin=$(JOBS=${JOBS:-4} "$src/tools/build-static.sh" "$static" "$build/tools" 2>"$build/tools.log") ||
		{ tail -n 30 "$build/tools.log" >&2; exit 1; }
	bin=${bin#* }
fi
echo "bundle.sh: quorvane.ko for $kdir" >&2
rm -rf "$build/ko"
make -C "$src/platform/linux" KDIR="$kdir" ARCH="$karch" CROSS_COMPILE="$cross" \
	KCFLAGS="${KCFLAGS:-}" BUILD="$build/ko" >"$build/ko.log" 2>&1 ||
	{ tail -n 30 "$build/ko.log" >&2; exit 1; }
vermagic=$("${cross}strings" -a "$build/ko/quorvane.ko" | sed -n 's/^vermagic=//p' | head -n 1 | sed 's/ *$//')
[ -n "$vermagic" ] || { echo "bundle.sh: quorvane.ko has no vermagic" >&2; exit 1; }

stage=$build/stage
rm -rf "$stage"
files=$stage/$name/files
mkdir -p "$files/usr/bin" "$files/usr/lib/quorvane" "$files/etc/init.d"
cp "$bin" "$files/usr/bin/quorvane"
cp "$build/ko/quorvane.ko" "$files/usr/lib/quorvane/quorvane.ko"
"${cross}strip" --strip-debug "$files/usr/lib/quorvane/quorvane.ko"
echo "$vermagic" >"$files/usr/lib/quorvane/kernel"
cp "$src/deploy/router/quorvane.init" "$files/etc/init.d/quorvane"
cp "$src/deploy/router/quorvane.conf" "$files/etc/quorvane.conf"
cp "$src/deploy/router/install.sh" "$stage/$name/install.sh"
chmod 755 "$files/usr/bin/quorvane" "$files/etc/init.d/quorvane" "$stage/$name/install.sh"
chmod 644 "$files/usr/lib/quorvane/"* "$files/etc/quorvane.conf"
# the same bytes from the same inputs: fixed owners, order and times
tar --owner=0 --group=0 --numeric-owner --sort=name --mtime=@0 -C "$stage" -cf - "$name" |
	gzip -9n >"$out"
ko_gz=$(gzip -9c "$files/usr/lib/quorvane/quorvane.ko" | wc -c)
echo "$out"
echo "  $(wc -c <"$out") bytes compressed; without the module about $(($(wc -c <"$out") - ko_gz)) bytes" >&2
echo "  quorvane $(wc -c <"$files/usr/bin/quorvane") bytes, quorvane.ko $(wc -c <"$files/usr/lib/quorvane/quorvane.ko") bytes, for $vermagic" >&2
