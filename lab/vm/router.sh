#!/bin/bash
# router.sh ENVFILE BUNDLE OUTDIR [SCENARIO...]
#
# The router bundle (deploy/router/bundle.sh, built for ENVFILE's kernel) on
# the kernel of ENVFILE: boots it with an initramfs holding busybox, the
# bundle as /root/bundle.tar.gz and vm/router-init as the first program,
# which sets up what a vendor firmware has and hands over to busybox init;
# init's rcS runs the start scripts and vm/router-check the scenario
# (vm/router-scenarios.sh, default: router_kit). Prints one PASS or FAIL
# line per scenario; exits non-zero when one failed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../host.sh
. "$here/../host.sh"
[ $# -ge 3 ] || { echo "usage: $0 ENVFILE BUNDLE OUTDIR [SCENARIO...]" >&2; exit 2; }
envfile=$1 bundle=$2 out=$3
shift 3
scenarios=${*:-router_kit}
user_timeout=${VM_TIMEOUT:-}
qv_env_load "$envfile" || exit 2
[ -f "$bundle" ] || { echo "no bundle $bundle" >&2; exit 2; }
vm_timeout=${user_timeout:-${VM_TIMEOUT:-300}}

rm -rf "$out"
mkdir -p "$out"
root=$out/root
qv_root_new "$root"
cp "$here/router-init" "$here/router-check" "$here/router-scenarios.sh" "$root/lib/qv/"
mkdir -p "$root/root"
cp "$bundle" "$root/root/bundle.tar.gz"
qv_root_modules "$root" llc stp bridge veth
# The bundle's module as another kernel's: its vermagic names a release
# one digit off (the same length, so the module stays whole).
tar -xzf "$bundle" -C "$out" --wildcards '*/files/usr/lib/quorvane/*'
ko=$(echo "$out"/quorvane-*/files/usr/lib/quorvane/quorvane.ko)
built=$(cat "${ko%/*}/kernel")
rel=${built%% *}
case $rel in *8) other=${rel%?}9 ;; *) other=${rel%?}8 ;; esac
REL_FROM=$rel REL_TO=$other perl -0777 -pe 's/vermagic=\Q$ENV{REL_FROM}\E /vermagic=$ENV{REL_TO} /' "$ko" >"$root/lib/qv/other-kernel.ko"
echo "$other ${built#* }" >"$root/lib/qv/other-kernel"
cmp -s "$ko" "$root/lib/qv/other-kernel.ko" && { echo "no vermagic=$rel in $ko" >&2; exit 1; }
qv_root_pack "$root" "$out/initramfs.gz"
qv_initrd_fits "$out/initramfs.gz" || exit 1

failed=0 passed=0
for s in $scenarios; do
	start=$(date +%s)
	rc=0
	qv_boot_command "$out/initramfs.gz" "$out/$s" "$vm_timeout" \
		"rdinit=/lib/qv/router-init qv.scenario=$s qv.slack=${SLACK:-1}" || rc=$?
	[ "$rc" != 0 ] || "${qv_boot[@]}" </dev/null >"$out/$s.qemu" 2>&1 || rc=$?
	secs=$(($(date +%s) - start))
	if qv_passed "$out/$s" "$s" "$rc"; then
		passed=$((passed + 1))
		echo "PASS $NAME $s (${secs}s, $(qv_result "$out/$s" "$s" | sed "s/^$s pass //"))"
	else
		failed=$((failed + 1))
		echo "FAIL $NAME $s (${secs}s, qemu exit $rc)"
		qv_why "$out/$s"
	fi
done
echo "$NAME router: $passed passed, $failed failed"
[ "$failed" = 0 ]
