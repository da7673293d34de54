# shellcheck shell=bash
# What the host side of the real port's checks and of the benches shares,
# sourced by bash scripts: the cache, a kernel's environment, the module
# built for it, the guest's initramfs, its boot and its report. The guest
# side is vm/lib.sh.
#
# A guest is a kernel of kernels.sh booted with an initramfs holding busybox,
# vm/init, vm/lib.sh and the scenarios; /init runs the scenario named on the
# command line, writes its report to the second serial port and powers off.
# Every file of one boot shares a PREFIX: PREFIX.console (the kernel's
# console), PREFIX.report (the scenario's lines), PREFIX.qemu (QEMU's own
# output).

# QV_LAB: this folder, the system-test lab; QV_PORT: the real port, whose
# Makefile builds quorvane.ko.
QV_LAB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
QV_REPO=$(cd "$QV_LAB/.." && pwd)
QV_PORT=$QV_REPO/platform/linux

# Downloads, unpacked kits and built kernels live outside the checkout:
# QUORVANE_CACHE, else /var/cache/quorvane as root (shared by every
# checkout of the machine), else the user's own cache.
if [ -z "${QUORVANE_CACHE:-}" ]; then
	if [ "$(id -u)" = 0 ]; then
		QUORVANE_CACHE=/var/cache/quorvane
	else
		QUORVANE_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/quorvane
	fi
fi
export QUORVANE_CACHE

# --- packages ------------------------------------------------------------
# qv_install_packages: as root, installs what host-packages.list names and
# this machine lacks (adding dpkg's mipsel architecture first), with apt's
# lists updated first when something is missing; does nothing when all is
# there. Not as root, only says what is missing. apt's output goes to
# stderr when it fails.
qv_install_packages() {
	local want=() missing=() p update=
	mapfile -t want < <(sed 's/#.*//; s/[[:space:]]//g; /^$/d' "$QV_LAB/host-packages.list")
	local have
	have=$(dpkg-query -W -f='${Package} ${Package}:${Architecture} ${db:Status-Status}\n' "${want[@]}" 2>/dev/null |
		awk '$3 == "installed" { print $1; print $2 }')
	for p in "${want[@]}"; do
		grep -qxF -- "$p" <<<"$have" || missing+=("$p")
	done
	# Debian's amd64 kernel is the candidate of linux-image-amd64: its
	# headers must be those (an older metapackage is upgraded)
	local img
	img=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends:/ { sub(/:.*/, "", $2); print $2; exit }')
	if [ -n "$img" ] && [ ! -d "/lib/modules/${img#linux-image-}/build" ]; then
		missing+=(linux-headers-amd64)
	fi
	if [ "$(id -u)" != 0 ]; then
		[ ${#missing[@]} = 0 ] || echo "not root: not installing ${missing[*]}" >&2
		return 0
	fi
	if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
		dpkg --add-architecture mipsel || return
		update=1
	fi
	# the lists of the mipsel packages kernels.sh and the benches fetch
	compgen -G '/var/lib/apt/lists/*_binary-mipsel_Packages*' >/dev/null || update=1
	[ ${#missing[@]} != 0 ] || [ -n "$update" ] || return 0
	local log rc=0
	log=$(mktemp)
	echo "installing: ${missing[*]:-(apt lists only)}" >&2
	{
		export DEBIAN_FRONTEND=noninteractive
		apt-get -o DPkg::Lock::Timeout=600 update -q &&
			{ [ ${#missing[@]} = 0 ] ||
				apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"; }
	} >"$log" 2>&1 || rc=$?
	[ $rc = 0 ] || tail -n 30 "$log" >&2
	rm -f "$log"
	return $rc
}

# --- kernels -------------------------------------------------------------
# qv_kernel_env NAME: the environment file of kernel NAME, prepared by
# kernels.sh (its output on stderr) when the cache has none; fails as
# kernels.sh does (3: a kit kernel whose kit is absent).
qv_kernel_env() {
	local env=$QUORVANE_CACHE/$1.env
	[ -f "$env" ] || "$QV_LAB/kernels.sh" "$1" >&2 || return
	echo "$env"
}

# qv_env_load ENVFILE: its variables in this shell (KDIR, ARCH,
# CROSS_COMPILE, KERNEL, MODDIR, BUSYBOX, QEMU, CONSOLE, NAME, REL and
# those some kernels add); fails when one every boot needs is missing.
qv_env_load() {
	# shellcheck disable=SC1090
	. "$1" || return
	local v
	for v in NAME REL KDIR ARCH KERNEL MODDIR BUSYBOX QEMU CONSOLE; do
		[ -n "${!v:-}" ] || { echo "$1: no $v" >&2; return 1; }
	done
	CROSS_COMPILE=${CROSS_COMPILE:-}
}

# --- modules -------------------------------------------------------------
# qv_module_build DIR LOG [MAKE-ARG...]: quorvane.ko for the loaded kernel,
# built in DIR (DIR/quorvane.ko), make's output in LOG; KCFLAGS carries a
# kit's assembler flags for its toolchain.
qv_module_build() {
	local dir=$1 log=$2
	shift 2
	make -C "$QV_PORT" KDIR="$KDIR" ARCH="$ARCH" CROSS_COMPILE="$CROSS_COMPILE" \
		KCFLAGS="${KCFLAGS:-}" BUILD="$dir" "$@" >"$log" 2>&1
}

# qv_kbuild_module SOURCE.c DIR LOG: a one-file module of the benches built
# against the loaded kernel in DIR (DIR/NAME.ko).
qv_kbuild_module() {
	local base
	base=$(basename "$1" .c)
	mkdir -p "$2"
	cp "$1" "$2/"
	echo "obj-m := $base.o" >"$2/Kbuild"
	make -s -C "$KDIR" ARCH="$ARCH" ${CROSS_COMPILE:+CROSS_COMPILE="$CROSS_COMPILE"} \
		KCFLAGS="${KCFLAGS:-}" M="$2" modules >"$3" 2>&1
}

# --- the initramfs -------------------------------------------------------
# qv_root_new ROOT: a new tree with busybox, /init, lib.sh and the
# listing's header line (lib/qv/header); the scenarios' files go to
# ROOT/lib/qv.
qv_root_new() {
	rm -rf "$1"
	mkdir -p "$1/bin" "$1/lib/qv"
	cp "$BUSYBOX" "$1/bin/busybox"
	cp "$QV_LAB/vm/init" "$1/init"
	cp "$QV_LAB/vm/lib.sh" "$1/lib/qv/"
	"$QV_LAB/listing-header.sh" >"$1/lib/qv/header"
}

# qv_root_modules ROOT NAME...: the kernel's modules NAME.ko into
# ROOT/lib/qv, uncompressed; a driver the kernel has built in (listed in
# its environment's BUILTIN) has nothing to load.
qv_root_modules() {
	local root=$1 m f
	shift
	for m in "$@"; do
		if [ -n "${BUILTIN:-}" ] && grep -Eq "(^|/)$m\.ko\$" "$BUILTIN"; then continue; fi
		f=$(find "$MODDIR" -name "$m.ko" -o -name "$m.ko.xz" | head -n1)
		[ -n "$f" ] || { echo "no $m module under $MODDIR" >&2; return 1; }
		case $f in
		*.xz) xz -dc "$f" >"$root/lib/qv/$m.ko" ;;
		*) cp "$f" "$root/lib/qv/$m.ko" ;;
		esac
	done
}

# qv_root_program ROOT SOURCE.c: a helper program of the scenarios, static
# for the kernel's architecture, as ROOT/lib/qv/NAME.
qv_root_program() {
	"${CROSS_COMPILE}gcc" -static -O2 -Wall -Wextra -Werror -o "$1/lib/qv/$(basename "$2" .c)" "$2"
}

# qv_root_nft ROOT: nft from Debian's packages and the shared libraries it
# loads, at their paths, for the loaded kernel's ARCH: this machine's own
# for x86_64; for mips, Debian's mipsel packages, fetched with apt-get
# download and unpacked into the cache once.
qv_root_nft() {
	local nft lib
	if [ "$ARCH" = mips ]; then
		local nftroot=$QUORVANE_CACHE/nft-mipsel d
		if [ ! -e "$nftroot/.unpacked" ]; then
			rm -rf "$nftroot"
			mkdir -p "$nftroot" "$QUORVANE_CACHE/deb/nft-mipsel"
			(cd "$QUORVANE_CACHE/deb/nft-mipsel" && apt-get download -q nftables:mipsel libnftables1:mipsel \
				libedit2:mipsel libbsd0:mipsel libmd0:mipsel libtinfo6:mipsel libxtables12:mipsel \
				libnftnl11:mipsel libmnl0:mipsel libjansson4:mipsel libgmp10:mipsel libc6:mipsel) || {
				echo "apt-get download of mipsel nftables failed (dpkg --add-architecture mipsel; apt-get update)" >&2
				return 1
			}
			for d in "$QUORVANE_CACHE/deb/nft-mipsel"/*.deb; do dpkg -x "$d" "$nftroot"; done
			rm -rf "${nftroot:?}/usr/share"
			touch "$nftroot/.unpacked"
		fi
		mkdir -p "$1/usr/sbin"
		cp "$nftroot/usr/sbin/nft" "$1/usr/sbin/nft"
		cp -a "$nftroot/lib" "$1/"
		[ ! -d "$nftroot/usr/lib" ] || cp -a "$nftroot/usr/lib" "$1/usr/"
		return 0
	fi
	nft=$(command -v nft) || { echo "nft not found (apt-get install nftables)" >&2; return 1; }
	mkdir -p "$1/usr/sbin"
	cp "$nft" "$1/usr/sbin/nft"
	for lib in $(ldd "$nft" | awk '/=> \// { print $3 } /^\t\/lib/ { print $1 }'); do
		mkdir -p "$1$(dirname "$lib")"
		cp -L "$lib" "$1$lib"
	done
}

# qv_root_pack ROOT FILE: the tree as a compressed initramfs.
qv_root_pack() {
	(cd "$1" && find . | cpio -o -H newc --quiet) | gzip -1 >"$2"
}

# --- boot ----------------------------------------------------------------
# qv_boot_command INITRAMFS PREFIX TIMEOUT APPEND [QEMU-ARG...]: sets the
# array qv_boot to the command that boots the loaded kernel with INITRAMFS
# and the kernel command line APPEND for at most TIMEOUT seconds (then
# SIGTERM, and SIGKILL 30 s later: a QEMU stuck in instruction-count mode
# ignores SIGTERM), its console and report in PREFIX.console and
# PREFIX.report. The caller runs
# it with its output in PREFIX.qemu, in the foreground or in the background.
#
# A kernel that cannot take QEMU's -initrd (3.10 MIPS) gets the initramfs
# from QEMU's generic loader at INITRD_ADDR (physical) and its place on the
# command line (INITRD_VBASE: the kernel's address of physical 0), when it
# fits (qv_initrd_fits).
qv_boot_command() {
	local initramfs=$1 prefix=$2 timeout=$3 append=$4 size
	shift 4
	local initrd=(-initrd "$initramfs")
	if [ -n "${INITRD_ADDR:-}" ]; then
		qv_initrd_fits "$initramfs" || return
		size=$(stat -c %s "$initramfs")
		initrd=(-device "loader,file=$initramfs,addr=$INITRD_ADDR,force-raw=on")
		append="$append rd_start=$(printf '0x%x' $((INITRD_ADDR + ${INITRD_VBASE:-0}))) rd_size=$size"
	fi
	# QEMU: the emulator and its machine's options, as words
	local emulator
	read -ra emulator <<<"$QEMU"
	# shellcheck disable=SC2034 # the caller runs it
	qv_boot=(timeout --foreground --kill-after=30 "$timeout" "${emulator[@]}" "$@" -no-reboot -nic none
		-display none -monitor none
		-serial "file:$prefix.console" -serial "file:$prefix.report"
		-kernel "$KERNEL" "${initrd[@]}"
		-append "console=$CONSOLE loglevel=5 panic=-1 $append")
}

# qv_initrd_fits INITRAMFS: whether the loader can put INITRAMFS at
# INITRD_ADDR with INITRD_HEADROOM to spare below the guest's memory (true
# without INITRD_ADDR); says why not.
qv_initrd_fits() {
	local size mem
	[ -n "${INITRD_ADDR:-}" ] || return 0
	size=$(stat -c %s "$1")
	mem=$(echo "$QEMU" | sed -n 's/.*-m \([0-9]*\).*/\1/p')
	[ $((INITRD_ADDR + size + ${INITRD_HEADROOM:-0})) -le $((mem * 1024 * 1024)) ] ||
		{ echo "the initramfs ($size bytes) does not fit below ${mem}M at $INITRD_ADDR" >&2; return 1; }
}

# --- the report ----------------------------------------------------------
# qv_passed PREFIX SCENARIO STATUS: whether the boot that ended with exit
# status STATUS ran SCENARIO to a pass: its report says so and the console
# shows no crash.
qv_passed() {
	[ "$3" = 0 ] && grep -aq "^qv-result $2 pass " "$1.report" 2>/dev/null &&
		! grep -aqE 'Kernel panic|Oops|BUG:|Call Trace' "$1.console" 2>/dev/null
}

# qv_result PREFIX SCENARIO: the scenario's result line without its
# "qv-result " (e.g. "NAME pass 12 checks"), or nothing when it ended
# without one.
qv_result() {
	sed -n "s/^qv-result \\($2 .*\\)/\\1/p" "$1.report" 2>/dev/null | head -n1
}

# qv_why PREFIX: what shows why a boot failed: the failed checks, a crash on
# the console, and the console's last lines when the scenario never ended.
qv_why() {
	local crash
	grep -a '^not ok\|^|\|^---' "$1.report" 2>/dev/null | head -n 40 | sed 's/^/    /' || true
	crash=$(grep -aE 'Kernel panic|Oops|BUG:|Call Trace' "$1.console" 2>/dev/null | head -n 5 || true)
	[ -z "$crash" ] || printf '    console: %s\n' "$crash"
	if ! grep -aq '^qv-result ' "$1.report" 2>/dev/null; then
		echo "    last console lines:"
		tail -n 15 "$1.console" 2>/dev/null | sed 's/^/    | /' || true
	fi
}
