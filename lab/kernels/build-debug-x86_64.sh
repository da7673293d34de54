#!/bin/bash
# Builds the x86-64 debug kernel (KASAN, kmemleak, lockdep, UBSAN, debug
# objects, failslab) from Debian's linux-source-6.1, once: the result is kept
# in a cache directory named for the config fragment, the source version and
# the compiler, so a machine that keeps the cache does not build again.
#
#   build-debug-x86_64.sh            build (or reuse) and print KDIR=... etc.
#
# Environment:
#   QUORVANE_CACHE  cache directory (default /var/cache/quorvane as root,
#                   ~/.cache/quorvane otherwise)
#   JOBS            parallel make jobs (default: the number of cores)
#
# Output: the lines NAME, REL, KDIR, ARCH, CROSS_COMPILE, KERNEL, MODDIR,
# BUSYBOX, QEMU, CONSOLE, VM_JOBS_MAX, SLACK, VM_TIMEOUT and TOOLS on stdout, also written to $QUORVANE_CACHE/debug.env
# (shell syntax, for `. debug.env`). KDIR is a prepared tree with
# Module.symvers for out-of-tree modules; KERNEL boots with qemu -kernel.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
frag=$here/debug-x86_64.config
# shellcheck source=../host.sh
. "$here/../host.sh"
CACHE=$QUORVANE_CACHE
JOBS=${JOBS:-$(nproc)}

log() { echo "debug-kernel: $*" >&2; }
die() { echo "debug-kernel: error: $*" >&2; exit 1; }

# The source tarball: from the installed linux-source-6.1 package, or else
# from its .deb fetched into the cache (no root needed for that).
source_tarball() {
	local ver deb
	if [ "$(dpkg-query -W -f='${Status}' linux-source-6.1 2>/dev/null)" = "install ok installed" ]; then
		ver=$(dpkg-query -W -f='${Version}' linux-source-6.1)
		echo "$ver $(dpkg-query -L linux-source-6.1 | grep -m1 '^/usr/src/linux-source-.*\.tar\.xz$')"
		return
	fi
	ver=$(apt-cache policy linux-source-6.1 | awk '/Candidate:/ { print $2; exit }')
	case $ver in "" | "(none)") die "no linux-source-6.1 in apt (apt-get update?)" ;; esac
	mkdir -p "$CACHE/deb"
	deb=$CACHE/deb/linux-source-6.1_${ver//:/%3a}_all.deb
	[ -f "$deb" ] || (cd "$CACHE/deb" && apt-get download -q "linux-source-6.1=$ver" >&2)
	[ -f "$deb" ] || die "apt-get download did not give $deb"
	echo "$ver deb:$deb"
}

# Checks that every line of the fragment holds in the final .config.
verify_config() {
	local config=$1 line name bad=0
	while IFS= read -r line; do
		case $line in
		CONFIG_*=*)
			grep -qx -- "$line" "$config" || {
				name=${line%%=*}
				log "not applied: $line (got: $(grep -E "^(# )?${name}[= ]" "$config" || echo unset))"
				bad=1
			} ;;
		"# CONFIG_"*" is not set")
			name=${line#\# }; name=${name%% *}
			! grep -q "^$name=" "$config" || { log "not applied: $name off"; bad=1; } ;;
		esac
	done <"$frag"
	return $bad
}

build() {
	local dir=$1 src=$2 kdir=$1/linux t0
	t0=$(date +%s)
	rm -rf "$dir"
	mkdir -p "$dir"
	log "building in $dir"
	case $src in
	deb:*) dpkg-deb --fsys-tarfile "${src#deb:}" | tar -xO --wildcards './usr/src/linux-source-*.tar.xz' | tar -xJ -C "$dir" ;;
	*) tar -xJf "$src" -C "$dir" ;;
	esac
	mv "$dir"/linux-source-* "$kdir"
	local mk=(make -C "$kdir" -s ARCH=x86_64)
	# allnoconfig with the fragment as the values to keep (merge_config -n)
	: >"$dir/base.config"
	(cd "$kdir" && ARCH=x86_64 ./scripts/kconfig/merge_config.sh -n "$dir/base.config" "$frag" >"$dir/merge.log" 2>&1) ||
		{ cat "$dir/merge.log" >&2; die "merge_config failed"; }
	"${mk[@]}" olddefconfig
	verify_config "$kdir/.config" || die "the config fragment does not apply (see above)"
	"${mk[@]}" -j"$JOBS" bzImage vmlinux modules
	# modules_prepare is part of the build above; Module.symvers is what an
	# out-of-tree module links against
	[ -s "$kdir/Module.symvers" ] || die "no Module.symvers"
	"${mk[@]}" INSTALL_MOD_PATH="$dir/root" modules_install
	log "built in $(( $(date +%s) - t0 ))s with $JOBS jobs"
	touch "$dir/.built"
}

main() {
	local src_line ver src cc key dir kdir rel bb
	src_line=$(source_tarball)
	ver=${src_line%% *}
	src=${src_line#* }
	cc=$(gcc --version | head -n1)
	key=$( { cat "$frag"; echo "$ver"; echo "$cc"; } | sha256sum | cut -c1-16)
	dir=$CACHE/debug-$key
	kdir=$dir/linux
	if [ -e "$dir/.built" ]; then
		log "reusing $dir (linux-source $ver)"
	else
		build "$dir" "$src"
	fi
	rel=$(cat "$kdir/include/config/kernel.release")
	bb=$(command -v busybox || true)
	[ -n "$bb" ] && bb=$(readlink -f "$bb")
	{
		printf '%s=%q\n' NAME debug REL "$rel" KDIR "$kdir" ARCH x86_64 CROSS_COMPILE ''
		printf '%s=%q\n' KERNEL "$kdir/arch/x86/boot/bzImage" KERNEL_IMAGE "$kdir/arch/x86/boot/bzImage"
		printf '%s=%q\n' MODDIR "$dir/root/lib/modules/$rel" BUSYBOX "$bb"
		printf '%s=%q\n' QEMU "qemu-system-x86_64 -accel tcg -cpu max -smp 2 -m 512" CONSOLE ttyS0
		# the checkers make it several times slower: fewer VMs at once,
		# three times the timing slack of the scenarios that need real
		# time (two VMs on two cores need it), and time for the sweep of
		# the load's allocations
		printf '%s=%q\n' VM_JOBS_MAX 2 SLACK 3 VM_TIMEOUT 600
		# the tools and serve scenarios run on Debian's kernels; here the
		# module alone, under the checkers
		printf '%s=%q\n' TOOLS no
	} >"$CACHE/debug.env.tmp"
	mv "$CACHE/debug.env.tmp" "$CACHE/debug.env"
	log "wrote $CACHE/debug.env"
	cat "$CACHE/debug.env"
}

main "$@"
