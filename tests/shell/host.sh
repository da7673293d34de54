#!/usr/bin/env bash
# lab/host.sh without a VM: the verdict on a boot's files (a
# pass needs the scenario's pass line, a clean console and QEMU's exit 0),
# the result line, and the QEMU command, with the generic loader for a
# kernel that cannot take -initrd and its refusal of an initramfs that does
# not fit.
set -euo pipefail
# shellcheck source=../../lab/host.sh
. "$(dirname "$0")/../../lab/host.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() { # check DESC ACTUAL EXPECTED
	if [ "$2" = "$3" ]; then echo "ok - $1"; else echo "not ok - $1: got '$2', want '$3'"; failures=$((failures + 1)); fi
}

# --- the verdict: PREFIX.report, PREFIX.console and QEMU's status ----------
# case | report lines | console lines | status | passed | result
while IFS='|' read -r desc report console status want result; do
	printf '%b' "$report" >"$work/b.report"
	printf '%b' "$console" >"$work/b.console"
	got=no
	! qv_passed "$work/b" count "$status" || got=yes
	check "$desc: passed" "$got" "$want"
	check "$desc: result" "$(qv_result "$work/b" count)" "$result"
done <<'CASES'
a pass|qv-begin count 6.1\nok - a\nqv-result count pass 1 checks\n|booting\n|0|yes|count pass 1 checks
a failed check|not ok - a\nqv-result count fail 1 of 1 checks\n||0|no|count fail 1 of 1 checks
an Oops on the console|qv-result count pass 1 checks\n|Oops: 0000 [#1]\n|0|no|count pass 1 checks
QEMU killed by the timeout|qv-result count pass 1 checks\n||124|no|count pass 1 checks
no end|ok - a\n|Kernel panic - not syncing\n|0|no|
another scenario's line|qv-result count_more pass 3 checks\n||0|no|
CASES
printf 'not ok - a\n| detail\n' >"$work/b.report"
printf 'line %s\n' 1 2 3 >"$work/b.console"
why=$(qv_why "$work/b")
check "why: the failed check and its detail" "$(echo "$why" | grep -c '^    not ok - a$\|^    | detail$')" 2
check "why: the console's end when the scenario never ended" "$(echo "$why" | grep -c '^    | line 3$')" 1

# --- the QEMU command -------------------------------------------------------
QEMU='qemu-system-mipsel -M malta -m 256' KERNEL=/k CONSOLE=ttyS0
head -c 1000 /dev/zero >"$work/initramfs.gz"
unset INITRD_ADDR
qv_boot_command "$work/initramfs.gz" "$work/b" 60 "qv.scenario=count" -gdb tcp::1
check "plain: the command" "${qv_boot[*]}" "timeout --foreground --kill-after=30 60 qemu-system-mipsel -M malta -m 256 -gdb tcp::1 -no-reboot -nic none -display none -monitor none -serial file:$work/b.console -serial file:$work/b.report -kernel /k -initrd $work/initramfs.gz -append console=ttyS0 loglevel=5 panic=-1 qv.scenario=count"
INITRD_ADDR=0x01000000 INITRD_VBASE=0x80000000 INITRD_HEADROOM=0x04000000
qv_boot_command "$work/initramfs.gz" "$work/b" 60 "qv.scenario=count"
check "loader: the initramfs at INITRD_ADDR" "$(printf '%s\n' "${qv_boot[@]}" | grep -c "^loader,file=$work/initramfs.gz,addr=0x01000000,force-raw=on$")" 1
check "loader: its place on the command line" "${qv_boot[-1]}" "console=ttyS0 loglevel=5 panic=-1 qv.scenario=count rd_start=0x81000000 rd_size=1000"
# 16 MiB + 64 MiB of headroom leave 176 MiB below 256 MiB
truncate -s $((176 * 1024 * 1024)) "$work/initramfs.gz"
check "loader: an initramfs that just fits" "$(qv_initrd_fits "$work/initramfs.gz" 2>&1 && echo fits)" fits
truncate -s $((176 * 1024 * 1024 + 1)) "$work/initramfs.gz"
check "loader: one byte more is refused" "$(qv_boot_command "$work/initramfs.gz" "$work/b" 60 x 2>&1 || echo refused)" \
	"the initramfs ($((176 * 1024 * 1024 + 1)) bytes) does not fit below 256M at 0x01000000
refused"

[ "$failures" = 0 ]
