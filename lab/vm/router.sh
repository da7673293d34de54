#!/bin/bash
# router.sh ENVFILE BUNDLE OUTDIR [SCENARIO...]
#
# The router bundle (deploy/router/bundle.sh, built for ENVFILE's kernel) on
# the kernel of ENVFILE: boots it with an initramfs holding busybox, the
# bundle as /root/bundle.tar.gz and vm/router-init as the first program,
# which sets up what a vendor firmware has and hands over to busybox init;
# init's rcS runs the start scripts and vm/router-check the scenario
# (vm/router-scenarios.sh). Prints one PASS or FAIL line per scenario; exits
# non-zero when one failed.
#
# Default scenarios: router_kit; with DISK=yes, router_disk, router_reboot
# and router_powercut instead, booted in turn on one ext4 disk (virtio) that
# the guest mounts at /data, the last boot after QEMU was killed when the
# guest said qv-power-cut; the disk starts with a history of 44 days
# (router-history.py). DISK=yes needs the kernel's virtio and ext4
# modules and python3, and builds the guest's SQLite integrity check against the
# target's SQLite package (tools/serve/fetch-deps.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../host.sh
. "$here/../host.sh"
[ $# -ge 3 ] || { echo "usage: $0 ENVFILE BUNDLE OUTDIR [SCENARIO...]" >&2; exit 2; }
envfile=$1 bundle=$2 out=$3
shift 3
disk=${DISK:-no}
if [ $# -gt 0 ]; then scenarios=$*
elif [ "$disk" = yes ]; then scenarios="router_disk router_reboot router_powercut"
else scenarios=router_kit
fi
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
qv_root_program "$root" "$here/qvframes.c"
if [ "$disk" = yes ]; then
	# the disk's drivers in load order (vm/router-init loads them)
	modfile() { find "$MODDIR" -name "$1.ko" -o -name "$1.ko.xz" | head -n1; }
	add_mod() {
		local m=$1 f d
		grep -qx "$m" "$root/lib/qv/disk.order" 2>/dev/null && return
		f=$(modfile "$m")
		[ -n "$f" ] || { echo "no module $m under $MODDIR" >&2; exit 1; }
		for d in $(modinfo -F depends "$f" | tr , ' '); do add_mod "$d"; done
		case $f in *.xz) xz -dc "$f" >"$root/lib/qv/$m.ko" ;; *) cp "$f" "$root/lib/qv/$m.ko" ;; esac
		echo "$m" >>"$root/lib/qv/disk.order"
	}
	for m in virtio_pci virtio_blk crc32c_generic ext4; do add_mod $m; done
	deps=$QUORVANE_CACHE/deps-$ARCH
	[ -e "$deps/usr/include/sqlite3.h" ] || "$QV_REPO/tools/serve/fetch-deps.sh" "${CROSS_COMPILE%-linux-gnu-}" "$deps" >&2
	"${CROSS_COMPILE}gcc" -static -O2 -Wall -Wextra -Werror -I"$deps/usr/include" -o "$root/lib/qv/qvintegrity" \
		"$here/qvintegrity.c" "$(find "$deps" -name libsqlite3.a | head -n1)" -lm -ldl -lpthread 2>"$out/qvintegrity.log" ||
		{ cat "$out/qvintegrity.log" >&2; exit 1; }
	# the history as 44 days of 256 hosts leave it, so that a commit is
	# measured on a file of its steady size
	mkdir -p "$out/disk/quorvane"
	python3 "$here/router-history.py" "$out/disk/quorvane/history.db" 256 44 "$(sed -n 's/^M1=//p' "$here/router-scenarios.sh")"
	truncate -s 256M "$out/disk.img"
	mke2fs -q -t ext4 -d "$out/disk" -F "$out/disk.img"
	rm -rf "$out/disk"
fi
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
	drive=()
	[ "$disk" != yes ] || drive=(-drive "file=$out/disk.img,format=raw,if=virtio")
	qv_boot_command "$out/initramfs.gz" "$out/$s" "$vm_timeout" \
		"rdinit=/lib/qv/router-init qv.scenario=$s qv.slack=${SLACK:-1}" "${drive[@]}" || rc=$?
	if [ "$rc" = 0 ]; then
		"${qv_boot[@]}" </dev/null >"$out/$s.qemu" 2>&1 &
		vm=$!
		# the power cut: QEMU killed once the guest asks for it
		while kill -0 $vm 2>/dev/null; do
			if grep -aq '^qv-power-cut' "$out/$s.report" 2>/dev/null; then
				for q in $(pgrep -P $vm); do kill -KILL "$q"; done
				echo "qv-result $s pass $(grep -ac '^ok ' "$out/$s.report") checks" >>"$out/$s.report"
				grep -aq '^not ok' "$out/$s.report" && sed -i 's/^qv-result \(.*\) pass /qv-result \1 fail /' "$out/$s.report"
				break
			fi
			sleep 0.5
		done
		wait $vm 2>/dev/null || true
		rc=0
	fi
	secs=$(($(date +%s) - start))
	if qv_passed "$out/$s" "$s" "$rc"; then
		passed=$((passed + 1))
		echo "PASS $NAME $s (${secs}s, $(qv_result "$out/$s" "$s" | sed "s/^$s pass //"))"
		sed -n 's/^figure: /    /p' "$out/$s.report"
	else
		failed=$((failed + 1))
		echo "FAIL $NAME $s (${secs}s, qemu exit $rc)"
		qv_why "$out/$s"
	fi
done
echo "$NAME router: $passed passed, $failed failed"
[ "$failed" = 0 ]
