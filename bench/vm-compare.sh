#!/usr/bin/env bash
# The module's cost on a real kernel: the real port's x86-64 VM (or the
# mipsel one, QV_KERNEL=malta), UDP round
# trips from a LAN host through br-lan and the gateway's routing to a WAN
# host, measured in one boot with nothing loaded, with two empty hooks at the
# module's hook points (the floor), with quorvane.ko, and with an nftables
# per-MAC counter (both directions on br-lan), rounds in rotating order. Prints each configuration's time per round trip, the overheads
# against nothing loaded and their ratio.
#
#   bench/vm-compare.sh [OUTDIR]
#
# Uses the real port (platform/linux): kernels.sh for the kernel, its
# Makefile for quorvane.ko, and the VM's /init and lib.sh; this script only
# adds to the VM what the comparison needs (nft with its libraries, the
# nf_tables modules, the floor module, a UDP echo program). Needs root for the kernel download
# the first time, nft installed here (apt-get install nftables), and gcc.
#
# Environment: QV_KERNEL (amd64, Debian's amd64 kernel, or malta, Debian's
# mipsel 4kc-malta kernel; the guest's nft and its libraries then come from
# Debian's mipsel packages, fetched with apt-get download into the cache),
# COUNT (round trips per run, 2000), ROUNDS (5), HOSTS (LAN hosts known to the
# gateway, 1), QUORVANE_PORT (the real port's directory), QUORVANE_CACHE (as
# kernels.sh), VM_TIMEOUT (seconds, 600).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
port=${QUORVANE_PORT:-$repo/platform/linux}
kname=${QV_KERNEL:-amd64}
case $kname in amd64 | malta) ;; *) echo "vm-compare: QV_KERNEL is amd64 or malta" >&2; exit 2 ;; esac
out=${1:-$repo/build/vm-compare-$kname}
count=${COUNT:-2000} rounds=${ROUNDS:-5} hosts=${HOSTS:-1}

die() { echo "vm-compare: $*" >&2; exit 1; }

for f in kernels.sh Makefile vm/init vm/lib.sh; do
	[ -e "$port/$f" ] || die "no $port/$f: the real port (platform/linux) is needed"
done
[ "$kname" != amd64 ] || nft=$(command -v nft) || die "nft not found (apt-get install nftables)"

if [ "$(id -u)" = 0 ]; then
	cache=${QUORVANE_CACHE:-/var/cache/quorvane}
else
	cache=${QUORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvane}
fi
export QUORVANE_CACHE=$cache
env=$cache/$kname.env
[ -f "$env" ] || "$port/kernels.sh" "$kname" || die "kernels.sh $kname failed"
# shellcheck disable=SC1090
. "$env"

rm -rf "$out"
mkdir -p "$out/root/bin" "$out/root/lib/qv" "$out/root/etc"
root=$out/root

echo "== quorvane.ko for $REL"
make -s -C "$port" KDIR="$KDIR" ARCH="$ARCH" CROSS_COMPILE="$CROSS_COMPILE" MODULE_SRC="$repo/module" BUILD="$out/module" \
	>"$out/module.log" 2>&1 || { tail -n 30 "$out/module.log"; die "module build failed"; }

echo "== floor module"
mkdir -p "$out/floor"
cp "$here/vm/qvfloor.c" "$out/floor/"
echo 'obj-m := qvfloor.o' >"$out/floor/Kbuild"
# shellcheck disable=SC2086
make -s -C "$KDIR" ${ARCH:+ARCH=$ARCH} ${CROSS_COMPILE:+CROSS_COMPILE=$CROSS_COMPILE} \
	M="$out/floor" modules >"$out/floor.log" 2>&1 || { tail -n 30 "$out/floor.log"; die "floor module build failed"; }

echo "== initramfs"
cp "$BUSYBOX" "$root/bin/busybox"
cp "$port/vm/init" "$root/init"
cp "$port/vm/lib.sh" "$root/lib/qv/lib.sh"
cp "$here/vm/perf.sh" "$root/lib/qv/scenarios.sh"
cp "$out/module/quorvane.ko" "$root/lib/qv/quorvane.ko"
cp "$out/floor/qvfloor.ko" "$root/lib/qv/qvfloor.ko"
for m in llc stp bridge veth crc32c_generic libcrc32c nfnetlink nf_tables; do
	f=$(find "$MODDIR" -name "$m.ko" -o -name "$m.ko.xz" | head -n1)
	[ -n "$f" ] || die "no $m module under $MODDIR"
	case $f in
	*.xz) xz -dc "$f" >"$root/lib/qv/$m.ko" ;;
	*) cp "$f" "$root/lib/qv/$m.ko" ;;
	esac
done
"${CROSS_COMPILE}gcc" -static -O2 -Wall -Wextra -Werror -o "$root/lib/qv/udpecho" "$here/vm/udpecho.c"
mkdir -p "$root/usr/sbin"
if [ "$kname" = amd64 ]; then
	# nft and the shared libraries it loads, at the same paths.
	cp "$nft" "$root/usr/sbin/nft"
	ldd "$nft" | awk '/=> \// { print $3 } /^\t\/lib/ { print $1 }' | while read -r lib; do
		mkdir -p "$root$(dirname "$lib")"
		cp -L "$lib" "$root$lib"
	done
else
	# Debian's mipsel nft with the libraries it needs, unpacked once.
	nftroot=$cache/nft-mipsel
	if [ ! -e "$nftroot/.unpacked" ]; then
		rm -rf "$nftroot"
		mkdir -p "$nftroot" "$cache/deb/nft-mipsel"
		(cd "$cache/deb/nft-mipsel" && apt-get download -q nftables:mipsel libnftables1:mipsel \
			libedit2:mipsel libbsd0:mipsel libmd0:mipsel libtinfo6:mipsel libxtables12:mipsel \
			libnftnl11:mipsel libmnl0:mipsel libjansson4:mipsel libgmp10:mipsel libc6:mipsel) ||
			die "apt-get download of mipsel nftables failed (dpkg --add-architecture mipsel; apt-get update)"
		for d in "$cache/deb/nft-mipsel"/*.deb; do dpkg -x "$d" "$nftroot"; done
		rm -rf "$nftroot/usr/share"
		touch "$nftroot/.unpacked"
	fi
	cp "$nftroot/usr/sbin/nft" "$root/usr/sbin/nft"
	cp -a "$nftroot/lib" "$root/"
	[ ! -d "$nftroot/usr/lib" ] || cp -a "$nftroot/usr/lib" "$root/usr/"
fi
(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 >"$out/initramfs.gz"

# In instruction-count mode the guest's clock advances by one nanosecond per
# guest instruction and skips idle time, so a round trip's "time" is the
# instructions the guest kernel and programs ran for it, whatever the load
# of this machine and however slowly the emulator runs them.
qemu=$QEMU
[ "${ICOUNT:-1}" = 1 ] && qemu="$qemu -icount shift=0,sleep=off"

echo "== VM: $count round trips x $rounds rounds x 4 configurations, $hosts LAN host(s)"
# shellcheck disable=SC2086
timeout --foreground "${VM_TIMEOUT:-600}" $qemu -no-reboot -nic none \
	-display none -monitor none \
	-serial "file:$out/console" -serial "file:$out/report" \
	-kernel "$KERNEL" -initrd "$out/initramfs.gz" \
	-append "console=$CONSOLE loglevel=5 panic=-1 qv.scenario=perf qv.count=$count qv.rounds=$rounds qv.hosts=$hosts" \
	</dev/null >"$out/qemu.log" 2>&1 || die "VM failed (see $out/console, $out/report)"

grep -a '^not ok' "$out/report" && die "a check failed (see $out/report)"
grep -aq '^qv-result perf pass' "$out/report" || {
	tail -n 20 "$out/report" "$out/console" >&2
	die "no result from the VM"
}

echo "== results ($NAME $REL, $(echo "$qemu" | grep -o 'accel [a-z]*\|icount [a-z0-9=,]*' | tr '\n' ' '))"
awk '
	$1 == "qv-perf" {
		cfg = $2
		if ($7 > 0) { print "lost replies in " cfg " round " $3 > "/dev/stderr" }
		v[cfg, ++n[cfg]] = $9 / $5 / 1000.0 # microseconds per round trip
		r[cfg, $3] = v[cfg, n[cfg]]
		if ($3 > rounds) rounds = $3
	}
	# Median of the differences within each round: the three runs of a round
	# follow each other, so drifts of the machine load mostly cancel.
	function paired(c,    i, k, a, j, t) {
		k = 0
		for (i = 1; i <= rounds; i++)
			if ((c, i) in r && ("none", i) in r)
				a[++k] = r[c, i] - r["none", i]
		for (i = 1; i <= k; i++)
			for (j = i + 1; j <= k; j++)
				if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
		return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
	}
	function median(c,    i, j, t, a, k) {
		k = n[c]
		for (i = 1; i <= k; i++) a[i] = v[c, i]
		for (i = 1; i <= k; i++)
			for (j = i + 1; j <= k; j++)
				if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
		return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
	}
	function least(c,    i, lo) {
		lo = v[c, 1]
		for (i = 2; i <= n[c]; i++) if (v[c, i] < lo) lo = v[c, i]
		return lo
	}
	function most(c,    i, hi) {
		hi = v[c, 1]
		for (i = 2; i <= n[c]; i++) if (v[c, i] > hi) hi = v[c, i]
		return hi
	}
	# Overheads against nothing loaded, by the median and by the fastest run
	# (the run least disturbed by other work on the machine).
	END {
		printf "%-8s %5s %10s %10s %10s %10s %10s\n", "config", "runs", "median_us", "min_us",
		       "max_us", "ovh_med", "ovh_min"
		for (i = 1; i <= 4; i++) {
			c = (i == 1) ? "none" : (i == 2) ? "floor" : (i == 3) ? "module" : "nft"
			med[c] = median(c); lo[c] = least(c)
			printf "%-8s %5d %10.2f %10.2f %10.2f %9.2f%% %9.2f%%\n", c, n[c], med[c], lo[c],
			       most(c), 100 * (med[c] - med["none"]) / med["none"],
			       100 * (lo[c] - lo["none"]) / lo["none"]
		}
		printf "\nper round trip (2 counted packets on br-lan, 2 WAN fast exits), module/nftables:\n"
		om = paired("module"); on = paired("nft"); of = paired("floor")
		printf "  by the median of differences within rounds: module %.2f us, nftables %.2f us", om, on
		if (on > 0) printf ", ratio %.2f\n", om / on; else printf "\n"
		printf "  the floor (empty hooks) %.2f us: module/floor %.2f, module less floor %.2f us," \
		       " its ratio to nftables %.2f\n", of, (of > 0 ? om / of : 0), om - of,
		       (on > 0 ? (om - of) / on : 0)
		om = med["module"] - med["none"]; on = med["nft"] - med["none"]
		printf "  by median: module %.2f us, nftables %.2f us", om, on
		if (on > 0) printf ", ratio %.2f\n", om / on; else printf "\n"
		om = lo["module"] - lo["none"]; on = lo["nft"] - lo["none"]
		printf "  by fastest run: module %.2f us, nftables %.2f us", om, on
		if (on > 0) printf ", ratio %.2f\n", om / on; else printf "\n"
	}
' "$out/report"
