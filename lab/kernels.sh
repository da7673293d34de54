#!/bin/bash
# Fetches or builds the kernels that quorvane.ko is tested on, and writes for
# each one an environment file (KDIR, ARCH, CROSS_COMPILE, KERNEL, MODDIR,
# BUSYBOX, QEMU) that the module build and the VM runner read.
#
#   kernels.sh amd64     Debian's current amd64 kernel and its headers
#   kernels.sh malta     Debian's current mipsel 4kc-malta kernel and headers
#   kernels.sh mips-up   uniprocessor, non-preemptive MIPS32r2 LE Malta kernel
#                        built from Debian's linux-source, cached by its config
#   kernels.sh debug     x86-64 debug kernel (kernels/build-debug-x86_64.sh)
#   kernels.sh amd64-6.12     Debian's current 6.12 amd64 kernel and its headers
#   kernels.sh amd64-6.12-rt  the same with PREEMPT_RT
#   kernels.sh mips-3.10 | mips-4.14 | mips-5.15 | amd64-5.15
#                        a prebuilt kernel kit (3.10.108, 4.14.67, 5.15.85
#                        uniprocessor MIPS32r2 LE Malta; 5.15.85 x86_64):
#                        its tree for module builds, boot image and QEMU
#                        settings, from QUORVANE_KITS (default: shared/kernels
#                        beside the checkout), checked against its SHA256SUMS
#                        and unpacked once into the cache; exits 3 when the
#                        kits are absent
#
# Package versions (ABI numbers) are looked up in apt at run time. Everything
# is kept under $QUORVANE_CACHE (default /var/cache/quorvane for root,
# ~/.cache/quorvane otherwise), outside the checkout.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=host.sh
. "$here/host.sh"
CACHE=$QUORVANE_CACHE
JOBS=${JOBS:-$(nproc)}
MIPS_CROSS=mipsel-linux-gnu-
mkdir -p "$CACHE/deb"

log() { echo "kernels: $*" >&2; }
die() { echo "kernels: error: $*" >&2; exit 1; }

# First package that $1 depends on, without an architecture suffix.
first_dep() {
	apt-cache depends "$1" | awk '/Depends:/ { sub(/:.*/, "", $2); print $2; exit }'
}

# Candidate version of package $1.
candidate() {
	apt-cache policy "$1" | awk '/Candidate:/ { print $2; exit }'
}

# Downloads package $1 (name[:arch][=version]) into the cache unless a
# .deb of it is already there; prints the .deb's path.
fetch_deb() {
	local pkg=$1 name arch ver pat
	name=${pkg%%=*}; ver=
	case $pkg in *=*) ver=${pkg#*=} ;; esac
	arch=
	case $name in *:*) arch=${name#*:}; name=${name%%:*} ;; esac
	[ -n "$ver" ] || ver=$(candidate "$name${arch:+:$arch}")
	case $ver in "" | "(none)") die "no candidate for $pkg (apt-get update? dpkg --add-architecture?)" ;; esac
	# dpkg encodes an epoch's colon as %3a in file names
	pat="$CACHE/deb/${name}_${ver//:/%3a}_*.deb"
	if ! compgen -G "$pat" >/dev/null; then
		(cd "$CACHE/deb" && apt-get download -q "$name${arch:+:$arch}=$ver" >&2)
	fi
	compgen -G "$pat" | head -n1
}

# Unpacks the .deb files given into directory $1 (once).
unpack() {
	local dest=$1; shift
	if [ ! -e "$dest/.unpacked" ]; then
		rm -rf "$dest"; mkdir -p "$dest"
		local d
		for d in "$@"; do dpkg -x "$d" "$dest"; done
		touch "$dest/.unpacked"
	fi
}

# Static busybox for an architecture: amd64 uses the installed one.
busybox_for() {
	if [ "$1" = amd64 ]; then
		command -v busybox >/dev/null || die "busybox-static is not installed"
		readlink -f "$(command -v busybox)"
	else
		local d=$CACHE/busybox-$1
		unpack "$d" "$(fetch_deb "busybox-static:$1")"
		echo "$d/bin/busybox"
	fi
}

write_env() {
	local f=$CACHE/$1.env; shift
	local kv
	for kv in "$@"; do printf '%s=%q\n' "${kv%%=*}" "${kv#*=}"; done >"$f"
	log "wrote $f"
	cat "$f" >&2
}

amd64() {
	local img rel deb root
	img=$(first_dep linux-image-amd64)
	rel=${img#linux-image-}
	# Headers are installed the ordinary way (ci.sh does that); the image is
	# only unpacked, so that no boot loader or initramfs hook runs here.
	[ -d "/lib/modules/$rel/build" ] || die "linux-headers-$rel is not installed"
	deb=$(fetch_deb "$img")
	root=$CACHE/amd64-$rel
	unpack "$root" "$deb"
	write_env amd64 \
		"NAME=amd64" "REL=$rel" "KDIR=/lib/modules/$rel/build" \
		"ARCH=x86_64" "CROSS_COMPILE=" \
		"KERNEL=$root/boot/vmlinuz-$rel" "MODDIR=$root/lib/modules/$rel" \
		"BUSYBOX=$(busybox_for amd64)" \
		"QEMU=qemu-system-x86_64 -accel tcg -cpu max -m 512" \
		"CONSOLE=ttyS0"
}

malta() {
	local hdr rel abi common_ver kbuild root kdir common
	hdr=$(first_dep linux-headers-4kc-malta:mipsel)
	rel=${hdr#linux-headers-}
	abi=${rel%-4kc-malta}
	common=linux-headers-$abi-common
	common_ver=$(candidate "$common")
	# The kbuild tools that match the headers: the version of their -common
	kbuild=$(apt-cache depends "$hdr:mipsel" | awk '/Depends: linux-kbuild/ { sub(/:.*/, "", $2); print $2; exit }')
	[ -n "$kbuild" ] || die "no kbuild package for $hdr"
	root=$CACHE/malta-$rel
	unpack "$root" \
		"$(fetch_deb "linux-image-$rel:mipsel")" \
		"$(fetch_deb "$hdr:mipsel")" \
		"$(fetch_deb "$common=$common_ver")" \
		"$(fetch_deb "$kbuild:amd64=$common_ver")"
	kdir=$root/usr/src/$hdr
	# The headers' Makefile includes the -common tree by an absolute path:
	# point it at the unpacked one.
	echo "include $root/usr/src/$common/Makefile" >"$kdir/Makefile"
	write_env malta \
		"NAME=malta" "REL=$rel" "KDIR=$kdir" \
		"ARCH=mips" "CROSS_COMPILE=$MIPS_CROSS" \
		"KERNEL=$root/boot/vmlinuz-$rel" "MODDIR=$root/lib/modules/$rel" \
		"BUSYBOX=$(busybox_for mipsel)" \
		"QEMU=qemu-system-mipsel -M malta -cpu 24Kc -m 256" \
		"CONSOLE=ttyS0"
}

# The newest 6.12 headers package of a flavour (amd64, rt-amd64) that apt
# has, as "VERSION PACKAGE". The security lists may carry the signed image
# at another version than the headers, so the image is the -unsigned one of
# the headers' own version, which is built from the same tree.
newest_612_headers() {
	local p v
	apt-cache pkgnames linux-headers-6.12. |
		grep -E "^linux-headers-6\.12\.[0-9]+\+deb[0-9]+-$1\$" |
		while read -r p; do
			v=$(candidate "$p")
			[ -z "$v" ] || [ "$v" = "(none)" ] || echo "$v $p"
		done | sort -V | tail -n 1
}

# Debian's 6.12 kernel of flavour $2 under the name $1: image, headers,
# their -common tree and kbuild tools, unpacked (nothing is installed).
debian_612() {
	local name=$1 flavour=$2 line ver hdr rel common kbuild root kdir
	line=$(newest_612_headers "$flavour")
	[ -n "$line" ] || die "no linux-headers-6.12.*-$flavour in apt (apt-get update?)"
	ver=${line%% *} hdr=${line#* }
	rel=${hdr#linux-headers-}
	common=$(apt-cache depends "$hdr" | awk '/Depends: linux-headers-.*-common/ { print $2; exit }')
	kbuild=$(apt-cache depends "$hdr" | awk '/Depends: linux-kbuild/ { print $2; exit }')
	{ [ -n "$common" ] && [ -n "$kbuild" ]; } || die "no -common or kbuild package for $hdr"
	root=$CACHE/$name-$rel
	unpack "$root" \
		"$(fetch_deb "linux-image-$rel-unsigned=$ver")" \
		"$(fetch_deb "$hdr=$ver")" \
		"$(fetch_deb "$common=$ver")" \
		"$(fetch_deb "$kbuild=$ver")"
	kdir=$root/usr/src/$hdr
	echo "include $root/usr/src/$common/Makefile" >"$kdir/Makefile"
	# Two CPUs, so that the table lock meets concurrency (on PREEMPT_RT
	# softirqs run in threads), emulated by one host thread: under
	# multi-threaded TCG these kernels sometimes Oops on int3 while
	# patching their own text (static keys, alternatives).
	write_env "$name" \
		"NAME=$name" "REL=$rel" "KDIR=$kdir" \
		"ARCH=x86_64" "CROSS_COMPILE=" \
		"KERNEL=$root/boot/vmlinuz-$rel" "MODDIR=$root/lib/modules/$rel" \
		"BUSYBOX=$(busybox_for amd64)" \
		"QEMU=qemu-system-x86_64 -accel tcg,thread=single -cpu max -smp 2 -m 512" \
		"CONSOLE=ttyS0"
}

mips_up() {
	local frag=$here/kernels/mips-up.config src_deb src_ver cc_ver key dir kdir rel
	src_deb=$(fetch_deb linux-source-6.1)
	src_ver=$(dpkg-deb -f "$src_deb" Version)
	cc_ver=$("${MIPS_CROSS}gcc" --version | head -n1)
	key=$( { cat "$frag"; echo "$src_ver"; echo "$cc_ver"; } | sha256sum | cut -c1-16)
	dir=$CACHE/mips-up-$key
	kdir=$dir/linux-source-6.1
	if [ ! -e "$dir/.built" ]; then
		log "building the uniprocessor MIPS kernel in $dir (linux-source $src_ver)"
		rm -rf "$dir"; mkdir -p "$dir"
		dpkg-deb --fsys-tarfile "$src_deb" | tar -xO --wildcards './usr/src/linux-source-*.tar.xz' | tar -xJ -C "$dir"
		local mk=(make -C "$kdir" ARCH=mips "CROSS_COMPILE=$MIPS_CROSS")
		"${mk[@]}" -s allnoconfig
		(cd "$kdir" && ARCH=mips CROSS_COMPILE=$MIPS_CROSS ./scripts/kconfig/merge_config.sh -m .config "$frag" >/dev/null)
		"${mk[@]}" -s olddefconfig
		# Every line of the fragment must have survived the dependency rules.
		local line bad=0
		while IFS= read -r line; do
			case $line in
			CONFIG_*=*) grep -qx -- "$line" "$kdir/.config" || { log "not applied: $line"; bad=1; } ;;
			"# CONFIG_"*" is not set")
				line=${line#\# }; line=${line%% *}
				! grep -q "^$line=" "$kdir/.config" || { log "not applied: $line off"; bad=1; } ;;
			esac
		done <"$frag"
		[ $bad = 0 ] || die "the kernel fragment does not apply"
		"${mk[@]}" -s -j"$JOBS" vmlinux modules
		"${mk[@]}" -s INSTALL_MOD_PATH="$dir/root" modules_install
		touch "$dir/.built"
	else
		log "reusing the uniprocessor MIPS kernel in $dir"
	fi
	rel=$(cat "$kdir/include/config/kernel.release")
	write_env mips-up \
		"NAME=mips-up" "REL=$rel" "KDIR=$kdir" \
		"ARCH=mips" "CROSS_COMPILE=$MIPS_CROSS" \
		"KERNEL=$kdir/vmlinux" "MODDIR=$dir/root/lib/modules/$rel" \
		"BUSYBOX=$(busybox_for mipsel)" \
		"QEMU=qemu-system-mipsel -M malta -cpu 24Kc -m 256" \
		"CONSOLE=ttyS0"
}

# A kernel kit: LINUX-VERSION-ARCH.tar.xz from $KITS, whose SHA256SUMS must
# list it, unpacked into the cache under its sum (a changed kit is unpacked
# anew), with its kit.env (QEMU settings, the 3.10 initrd loader address)
# carried into the environment file.
KITS=${QUORVANE_KITS:-$here/../../shared/kernels}
kit() {
	local name=$1 kit=$2 tarball sum dir k
	tarball=$KITS/$kit.tar.xz
	if [ ! -f "$tarball" ] || [ ! -f "$KITS/SHA256SUMS" ]; then
		log "no kernel kit $kit.tar.xz with SHA256SUMS in $KITS (set QUORVANE_KITS): skipped"
		exit 3
	fi
	sum=$(awk -v f="$kit.tar.xz" '$2 == f || $2 == "*" f { print $1; exit }' "$KITS/SHA256SUMS")
	[ -n "$sum" ] || die "$KITS/SHA256SUMS does not list $kit.tar.xz"
	dir=$CACHE/kits/$kit-${sum:0:16}
	k=$dir/$kit
	mkdir -p "$CACHE/kits"
	# one unpacking at a time; a second caller waits for the first
	exec 9>"$CACHE/kits/.lock"
	flock 9
	if [ ! -e "$dir/.unpacked" ]; then
		log "checking and unpacking $tarball"
		echo "$sum  $tarball" | sha256sum -c --quiet - || die "$tarball does not match SHA256SUMS"
		rm -rf "$dir"; mkdir -p "$dir"
		tar -xJf "$tarball" -C "$dir"
		if [ ! -f "$k/kit.env" ] || [ ! -d "$k/build" ]; then
			die "$tarball holds no $kit/kit.env and build/"
		fi
		touch "$dir/.unpacked"
	else
		log "reusing $k"
	fi
	flock -u 9
	local busybox_arch=amd64 qemu
	# shellcheck disable=SC1091
	. "$k/kit.env"
	[ "$ARCH" != mips ] || busybox_arch=mipsel
	# seconds a VM may run: the flood scenario on these kernels' emulated
	# CPUs takes several minutes, more on a busy machine
	local timeout=600
	qemu="$QEMU -M $QEMU_MACHINE ${QEMU_CPU:+-cpu $QEMU_CPU} -m ${QEMU_MEM%M}"
	# one CPU on an SMP x86_64 kit, as on the others
	[ "$SMP" != yes ] || qemu="$qemu -accel tcg -smp 1"
	write_env "$name" \
		"NAME=$name" "REL=$RELEASE" "KDIR=$k/build" \
		"ARCH=$ARCH" "CROSS_COMPILE=$CROSS_COMPILE" "KCFLAGS=$KCFLAGS" \
		"KERNEL=$k/$KERNEL_IMAGE" "MODDIR=$k/modules/lib/modules/$RELEASE" \
		"BUILTIN=$k/build/modules.builtin" \
		"BUSYBOX=$(busybox_for $busybox_arch)" \
		"QEMU=$qemu" "CONSOLE=$CONSOLE" \
		"INITRD_ADDR=${INITRD_ADDR:-}" "INITRD_VBASE=${INITRD_VBASE:-}" \
		"INITRD_HEADROOM=${INITRD_HEADROOM:-}" "TOOLS=no" \
		"VM_TIMEOUT=$timeout"
}

case ${1:-} in
amd64) amd64 ;;
mips-3.10) kit mips-3.10 linux-3.10.108-mips-up ;;
mips-4.14) kit mips-4.14 linux-4.14.67-mips-up ;;
mips-5.15) kit mips-5.15 linux-5.15.85-mips-up ;;
amd64-5.15) kit amd64-5.15 linux-5.15.85-x86_64 ;;
malta) malta ;;
mips-up) mips_up ;;
amd64-6.12) debian_612 amd64-6.12 amd64 ;;
amd64-6.12-rt) debian_612 amd64-6.12-rt rt-amd64 ;;
debug) QUORVANE_CACHE=$CACHE JOBS=$JOBS "$here/kernels/build-debug-x86_64.sh" ;;
*) echo "usage: $0 amd64|malta|mips-up|debug|amd64-6.12|amd64-6.12-rt|mips-3.10|mips-4.14|mips-5.15|amd64-5.15" >&2; exit 2 ;;
esac
