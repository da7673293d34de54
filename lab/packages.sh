#!/bin/bash
# Builds the Debian packages (debian/) and proves them:
#
#   1. dpkg-buildpackage -us -uc -b in a copy of the source tree, in a
#      network namespace without a route (no build step fetches); lintian on
#      the result must report no error; the packages hold what they must
#      (dkms.conf with its version, the module's sources, the boot-time load
#      file, the tools) and no maintainer script unloads a module;
#   2. DKMS builds quorvane.ko from the quorvane-dkms package's /usr/src for
#      Debian's 6.1 and 6.12 amd64 kernels, against their headers as
#      kernels.sh prepared them (--kernelsourcedir, with DKMS's source and
#      build trees in the build directory: nothing is installed), and VM
#      scenarios run on the modules DKMS built;
#   3. the packages on Debian 12 with systemd as PID 1 (vm/systemd.sh), on
#      Debian's 6.1 kernel with the module DKMS built for it: the previous
#      version's package (built from the commit before the last version
#      change, cached) installs and is upgraded, keeping the history and
#      its schema and restarting the service once; the service runs
#      confined, reloads, keeps its history across a reboot and a
#      reinstall, and loses it on purge.
#
#   lab/packages.sh [OUTDIR]     (default: lab/build/packages)
#
# As root it first installs what it needs with apt-get. Environment:
# QUORVANE_CACHE (as kernels.sh), VM_JOBS (VMs at once).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
out=${1:-$here/build/packages}
kernels="amd64 amd64-6.12"
scenarios=(load_unload count)

# shellcheck source=host.sh
. "$here/host.sh"

failures=()
t0=$(date +%s)
took() { echo "== $1: $(( $(date +%s) - t0 ))s"; t0=$(date +%s); }
ok() { echo "PASS $*"; }
bad() { echo "FAIL $*"; failures+=("$*"); }

rm -rf "$out"
mkdir -p "$out"

# the lab's own packages (the kernels, QEMU), then those of the packaging
qv_install_packages || exit 1
if [ "$(id -u)" = 0 ]; then
	export DEBIAN_FRONTEND=noninteractive
	# debian/control's build dependencies, and what the checks use; the
	# package lists are fresh when ci.sh ran before, else update them
	need() {
		apt-get build-dep -y -q --no-install-recommends "$repo" &&
			apt-get install -y -q --no-install-recommends lintian dkms dwarves debootstrap
	}
	need >"$out/apt-install.log" 2>&1 || { apt-get update -q && need; } >>"$out/apt-install.log" 2>&1 ||
		{ tail -n 30 "$out/apt-install.log"; exit 1; }
fi

# --- packages ------------------------------------------------------------
echo "== packages"
src=$out/src/quorvane
mkdir -p "$src"
(cd "$repo" && tar -c --exclude='./build*' --exclude=./.git --exclude=./platform/linux/build --exclude=./lab/build .) |
	tar -x -C "$src"
# As a distribution's builders do: in a network namespace of its own, which
# has no route (its loopback is not even up), so that anything the build
# would fetch fails it. Without root, or where no namespace can be made,
# the build runs with the machine's network, and says so.
build_pkg() { cd "$src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b; }
if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
	export -f build_pkg
	export src
	# shellcheck disable=SC2016 # expanded by the bash in the namespace
	offline=(unshare --net bash -c '[ -z "$(ip route show 2>/dev/null)" ] || exit 97; build_pkg')
else
	offline=(build_pkg)
	echo "   built with the machine's network: no network namespace here"
fi
status=0
"${offline[@]}" >"$out/dpkg-buildpackage.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
	tail -n 40 "$out/dpkg-buildpackage.log"
	[ "$status" -ne 97 ] || echo "the build's network namespace has a route"
	echo "FAIL dpkg-buildpackage"
	exit 1
fi
if [ "${offline[0]}" = unshare ]; then ok "dpkg-buildpackage in a network namespace without a route"; fi
changes=$(ls "$out"/src/quorvane_*.changes)
for deb in "$out"/src/*.deb; do
	printf '   %-40s %8d bytes\n' "$(basename "$deb")" "$(stat -c %s "$deb")"
done
lintian "$changes" >"$out/lintian.log" 2>&1 || true
sed 's/^/   lintian: /' "$out/lintian.log"
if grep -q '^E: ' "$out/lintian.log"; then bad "lintian reports errors"; else ok "lintian: no error"; fi

dkms_deb=$(ls "$out"/src/quorvane-dkms_*_all.deb)
tools_deb=$(ls "$out"/src/quorvane_*.deb)
version=$(dpkg-deb -f "$dkms_deb" Version)
pkg=$out/quorvane-dkms
dpkg-deb -x "$dkms_deb" "$pkg"
dpkg-deb -e "$dkms_deb" "$pkg/DEBIAN"
usrsrc=$pkg/usr/src/quorvane-$version
conf_version=$(sed -n 's/^PACKAGE_VERSION="\(.*\)"/\1/p' "$usrsrc/dkms.conf" 2>/dev/null || true)
if [ "$conf_version" = "$version" ]; then
	ok "quorvane-dkms: dkms.conf for $version"
else
	bad "quorvane-dkms: dkms.conf's version is '$conf_version', not $version"
fi
if [ -f "$usrsrc/module/core/kernel.h" ] && [ -f "$usrsrc/platform/linux/Makefile" ] && [ -f "$usrsrc/platform/linux/glue.c" ]; then
	ok "quorvane-dkms: the module's sources under /usr/src/quorvane-$version"
else
	bad "quorvane-dkms: sources missing under /usr/src/quorvane-$version"
fi
if [ "$(grep -v '^#' "$pkg/usr/lib/modules-load.d/quorvane.conf" 2>/dev/null)" = quorvane ]; then
	ok "quorvane-dkms: loads quorvane at boot (modules-load.d)"
else
	bad "quorvane-dkms: no modules-load.d file"
fi
# Removing the package removes the built modules from /lib/modules (dkms
# remove) and nothing else: a loaded module stays loaded.
scripts=$(ls "$pkg/DEBIAN"/{preinst,postinst,prerm,postrm} 2>/dev/null || true)
[ -n "$scripts" ] || bad "quorvane-dkms: no maintainer scripts (dh_dkms adds them)"
# shellcheck disable=SC2086
if [ -n "$scripts" ] && grep -lE 'rmmod|modprobe +(-[a-z]+ +)*(-r|--remove)' $scripts; then
	bad "quorvane-dkms: a maintainer script unloads a module"
else
	ok "quorvane-dkms: no maintainer script unloads a module"
fi
# Each of the module's options is documented in modprobe.d, with its line
# commented out so the default holds.
conf=$pkg/etc/modprobe.d/quorvane.conf
module_options="max_hosts"
for opt in $module_options; do
	if grep -q "^# $opt: " "$conf" 2>/dev/null && grep -q "^#options quorvane $opt=" "$conf"; then
		ok "quorvane-dkms: /etc/modprobe.d documents $opt"
	else
		bad "quorvane-dkms: $opt not documented in modprobe.d"
	fi
done
# every line a comment or blank
if ! grep -qvE '^[[:space:]]*(#|$)' "$conf" 2>/dev/null; then
	ok "quorvane-dkms: modprobe.d sets no option"
else
	bad "quorvane-dkms: modprobe.d sets an option"
fi
dpkg-deb -c "$tools_deb" >"$out/tools.contents"
for f in lib/systemd/system/quorvane-serve.service usr/lib/sysusers.d/quorvane.conf etc/default/quorvane; do
	if grep -q " \./$f\$" "$out/tools.contents"; then ok "quorvane: holds /$f"; else bad "quorvane: no /$f"; fi
done
for cmd in quorvane quorvane-sim; do
	if grep -q " \./usr/bin/$cmd\$" "$out/tools.contents"; then
		ok "quorvane: holds /usr/bin/$cmd"
	else
		bad "quorvane: no /usr/bin/$cmd"
	fi
	if grep -q " \./usr/share/man/man1/$cmd\.1\.gz\$" "$out/tools.contents"; then
		ok "quorvane: holds $cmd(1)"
	else
		bad "quorvane: no manual page for $cmd"
	fi
done
if grep -q 'no-manual-page' "$out/lintian.log"; then bad "lintian: a command without a manual page"; fi
# The page's chart library is in the binary, from the source tree.
dpkg-deb -x "$tools_deb" "$out/tools"
if grep -aq 'uPlot (v' "$out/tools/usr/bin/quorvane"; then
	ok "quorvane: the page's chart library is embedded"
else
	bad "quorvane: built without the page's chart library"
fi
took "apt, packages, lintian and checks"

# --- the previous version ------------------------------------------------
# The quorvane package of the version before this one, for the upgrade
# under systemd: built from the commit before debian/changelog last changed
# its version line (with the machine's network: an older tree may fetch),
# and kept in the cache under that commit.
echo "== the previous version's package"
previous=
bump=$(git -C "$repo" log -1 --format=%H -G '^quorvane \(' -- debian/changelog 2>/dev/null || true)
if [ -z "$bump" ] || ! prev_commit=$(git -C "$repo" rev-parse -q --verify "$bump^" 2>/dev/null); then
	echo "   none: not a git checkout with the commit before the version's"
else
	previous=$QUORVANE_CACHE/debs/previous-$prev_commit
	if ! ls "$previous"/quorvane_*.deb >/dev/null 2>&1; then
		rm -rf "$out/previous" "$previous.new"
		mkdir -p "$out/previous/quorvane" "$previous.new"
		git -C "$repo" archive "$prev_commit" | tar -x -C "$out/previous/quorvane"
		if (cd "$out/previous/quorvane" &&
			DEB_BUILD_OPTIONS="parallel=$(nproc) nocheck" dpkg-buildpackage -us -uc -B) \
			>"$out/previous.log" 2>&1; then
			cp "$out"/previous/quorvane_*.deb "$previous.new/"
			rm -rf "$previous"
			mv "$previous.new" "$previous"
		else
			tail -n 20 "$out/previous.log"
			bad "the previous version's package (from $prev_commit)"
			previous=
		fi
	fi
fi
if [ -n "$previous" ]; then
	prev_version=$(dpkg-deb -f "$(ls "$previous"/quorvane_*.deb)" Version)
	if dpkg --compare-versions "$prev_version" lt "$version"; then
		ok "the previous version's package: $prev_version (from ${prev_commit:0:12})"
	else
		bad "the previous version's package is $prev_version, not older than $version"
		previous=
	fi
fi
took "the previous version's package"

# --- DKMS ----------------------------------------------------------------
for k in $kernels; do
	echo "== DKMS build for $k"
	if ! "$here/kernels.sh" "$k" >"$out/kernel-$k.log" 2>&1; then
		tail -n 20 "$out/kernel-$k.log"
		bad "$k: kernel"
		continue
	fi
	env=$QUORVANE_CACHE/$k.env
	tree=$out/dkms-$k
	mkdir -p "$tree"
	# The module is signed with a key made for this build (DKMS makes one
	# when the headers have sign-file), kept in the build directory.
	# shellcheck disable=SC1090
	if ! (. "$env"
		sign_file=$KDIR/scripts/sign-file mok_signing_key=$tree/mok.key mok_certificate=$tree/mok.pub \
			dkms build -m quorvane -v "$version" -k "$REL" --kernelsourcedir "$KDIR" \
			--sourcetree "$pkg/usr/src" --dkmstree "$tree") >"$out/dkms-$k.log" 2>&1; then
		tail -n 30 "$out/dkms-$k.log"
		tail -n 30 "$tree/quorvane/$version/build/make.log" 2>/dev/null || true
		bad "$k: dkms build"
		continue
	fi
	# shellcheck disable=SC1090
	rel=$(. "$env"; echo "$REL")
	ko=$(find "$tree/quorvane/$version/$rel" -name 'quorvane.ko*' | head -n 1)
	case $ko in *.xz) xz -dk "$ko"; ko=${ko%.xz} ;; esac
	vermagic=$(modinfo -F vermagic "$ko" 2>/dev/null | cut -d' ' -f1)
	if [ "$vermagic" = "$rel" ]; then
		ok "$k: DKMS built quorvane.ko for $rel"
	else
		bad "$k: DKMS's module has vermagic '$vermagic', not $rel"
	fi
	"$here/vm/run.sh" "$env" "$ko" "$out/vm-$k" "${scenarios[@]}" | sed 's/^/   /' || bad "$k: scenarios on the DKMS module"
	took "DKMS build and scenarios for $k"
	[ "$k" != amd64 ] || systemd_env=$env systemd_ko=$ko
done

# --- under systemd -------------------------------------------------------
echo "== the packages under systemd"
if [ -z "${systemd_ko:-}" ]; then
	bad "systemd: no DKMS module for amd64"
elif [ "$(id -u)" != 0 ]; then
	echo "   skipped: needs root"
else
	"$here/vm/systemd.sh" "$systemd_env" "$systemd_ko" "$out/src" "$out/systemd" ${previous:+"$previous"} ||
		bad "the packages under systemd"
	took "the packages under systemd"
fi

[ ${#failures[@]} = 0 ] || { echo "failed: ${failures[*]}"; exit 1; }
echo "packages: all passed"
