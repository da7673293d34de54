#!/usr/bin/env bash
# Instructions executed on each hot path of the real module and of the floor
# (bench/vm/qvwork.c: the same work hand-written in C against the same
# kernel headers), counted by single-stepping the guest through QEMU's gdb
# stub (bench/vm/hotpath.py) from the hook's entry to its return while one
# packet passes:
#
#   ingress  a known host's packet entering through br-lan, its record the
#            first of its chain
#   other    an IPv4 packet entering through another interface
#   egress   a packet leaving through br-lan to a known host, its neighbour
#            entry resolved
#   ingress6 the known host's IPv6 packet entering through br-lan (the
#            module loaded with ipv6=1, its IPv6 hook; the floor's IPv6 hook)
#   egress6  an IPv6 packet from the gateway leaving through br-lan to the
#            host, its neighbour discovery entry confirmed
#
# "own" counts the instructions inside the module (the hook, the module's
# functions and the glue's wrappers it reaches), "total" adds the kernel
# functions they call (the lock, the neighbour lookup and release, memcpy,
# the softirq switch) and, on MIPS, the TLB refills the kernel's exception
# vectors run on the way. The count follows whatever the build made, so
# it needs no upkeep when the code changes.
#
#   bench/hotpath.sh [ARCH...]      ARCH: x86_64 (Debian's amd64 kernel) and
#                                   mips (the uniprocessor non-preemptive
#                                   MIPS kernel, the target's shape); both
#                                   by default; or a kit kernel of
#                                   lab/kernels.sh (mips-3.10,
#                                   the gateway's own, mips-4.14, mips-5.15,
#                                   amd64-5.15)
#
# Then the same module again with 1, 256, 4096 and 8192 hosts (SCALE, comma
# separated), the measured host learned first and the others after it, so
# that it is the last of its chain and of its index bucket: the worst placed
# for a lookup.
#
# Ends with one line per path and architecture:
#   hotpath PATH ARCH module N floor M ratio R        (own instructions)
# (ingress6 and egress6 among them), then the IPv4 paths of the module
# loaded with ipv6=1 against the same floor:
#   hotpath-ipv6on PATH ARCH module N floor M ratio R
# and the same with "hotpath-total" and "hotpath-ipv6on-total" for the
# totals; then for ingress (a
# known host) and egress:
#   hotpath-scale PATH ARCH hosts N instructions M own K     (M: total)
#   hotpath-scale-ratio PATH ARCH R       (R: M at 4096 hosts / M at 1 host)
#   hotpath-scale-ratio-own PATH ARCH R   (the same of the own instructions)
# Uses the real port's kernels (lab/kernels.sh); as root it first installs
# what the lab needs (lab/host-packages.list); the kernel downloads need
# root the first time. OUT (build/hotpath) keeps the logs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
lab=$repo/lab
out=${OUT:-$repo/build/hotpath}
arches=${*:-x86_64 mips}
scale=${SCALE:-1,256,4096,8192}

die() { echo "hotpath: $*" >&2; exit 1; }

# shellcheck source=../lab/host.sh
. "$lab/host.sh"
qv_install_packages || die "installing the lab's packages failed"
command -v python3 >/dev/null || die "python3 not installed"

# one VM per architecture, on a gdb port of its own
run_arch() {
	local arch=$1 kname port_no dir root env
	case $arch in
	x86_64) kname=amd64 port_no=${GDB_PORT:-21234} ;;
	mips) kname=mips-up port_no=$((${GDB_PORT:-21234} + 1)) ;;
	mips-3.10 | mips-4.14 | mips-5.15) kname=$arch port_no=$((${GDB_PORT:-21234} + 2)) ;;
	amd64-5.15) kname=$arch port_no=$((${GDB_PORT:-21234} + 3)) ;;
	*) die "unknown architecture $arch (x86_64, mips)" ;;
	esac
	env=$(qv_kernel_env "$kname") || die "kernels.sh $kname failed"
	dir=$out/$arch
	rm -rf "$dir"
	mkdir -p "$dir"
	root=$dir/root
	(
		qv_env_load "$env" || die "bad environment $env"
		qv_module_build "$dir/module" "$dir/module.log" MODULE_SRC="$repo/module" ||
			{ tail -n 30 "$dir/module.log" >&2; die "$arch: module build failed"; }
		qv_kbuild_module "$here/vm/qvwork.c" "$dir/floor" "$dir/floor.log" ||
			{ tail -n 30 "$dir/floor.log" >&2; die "$arch: floor build failed"; }
		qv_root_new "$root"
		cp "$here/vm/hotpath.sh" "$root/lib/qv/scenarios.sh"
		cp "$dir/module/quorvane.ko" "$root/lib/qv/quorvane.ko"
		cp "$dir/floor/qvwork.ko" "$root/lib/qv/qvwork.ko"
		qv_root_program "$root" "$lab/vm/qvframes.c"
		qv_root_modules "$root" llc stp bridge veth || die "$arch: kernel modules"
		qv_root_pack "$root" "$dir/initramfs.gz"
		vm=$dir/vm
		qv_boot_command "$dir/initramfs.gz" "$vm" "${VM_TIMEOUT:-2400}" \
			"nokaslr qv.scenario=hotpath qv.wait=${WAIT:-15} qv.scale=$scale" \
			-gdb "tcp:127.0.0.1:$port_no" || die "$arch: boot"
		"${qv_boot[@]}" </dev/null >"$vm.qemu" 2>&1 &
		qemu_pid=$!
		trap 'kill $qemu_pid 2>/dev/null || true' EXIT
		for mod in quorvane qvwork quorvane6 qvwork6 quorvane-v6on $(echo "$scale" | tr ',' '\n' | sed 's/^/scale-/'); do
			local i=0 line
			until line=$(grep -a "^qv-hot-ready $mod " "$vm.report" 2>/dev/null); do
				kill -0 "$qemu_pid" 2>/dev/null || die "$arch: the VM ended before $mod was ready (see $vm.console)"
				i=$((i + 1))
				[ $i -lt 1200 ] || die "$arch: $mod never ready"
				sleep 0.5
			done
			# qv-hot-ready TAG PRE POST BASE SIZE STEXT ETEXT
			read -ra ready <<<"$line"
			[ ${#ready[@]} = 8 ] || die "$arch: bad ready line: $line"
			# the module has entries of the hook-state prototype where the
			# kernel has it; before, the hooks get the devices as arguments
			proto=args
			[ ! -e "$dir/module/hook_entry.o" ] || proto=state
			# the IPv6 hooks' runs: their paths are ingress6 and egress6 of
			# the module and of the floor
			local v6='' tag=$mod
			case $mod in quorvane6 | qvwork6) v6=6 tag=${mod%6} ;; esac
			timeout 1800 python3 "$here/vm/hotpath.py" "$port_no" "$ARCH" "${ready[@]:2}" "$proto" ${v6:+"$v6"} \
				>"$dir/gdb-$mod.log" 2>&1 ||
				{ cat "$dir/gdb-$mod.log" >&2; die "$arch: gdb failed for $mod"; }
			grep '^path ' "$dir/gdb-$mod.log" | sed "s/^/$tag /" >>"$dir/counts"
		done
		rc=0
		wait "$qemu_pid" || rc=$?
		trap - EXIT
		qv_passed "$vm" hotpath "$rc" || { qv_why "$vm" >&2; die "$arch: the VM failed (qemu exit $rc; see $vm.report, $vm.console)"; }
	)
}

mkdir -p "$out"
pids=()
for a in $arches; do
	run_arch "$a" >"$out/$a.log" 2>&1 &
	pids+=("$!")
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
for a in $arches; do
	[ -s "$out/$a/counts" ] || { cat "$out/$a.log" >&2; status=1; }
done
[ $status = 0 ] || die "a run failed (logs in $out)"

for a in $arches; do
	awk -v arch="$a" '
		{ own[$1, $3] = $5; tot[$1, $3] = $5 + $7; paths[$3] = 1 }
		END {
			printf "== %s: instructions from the hook entry to its return\n", arch
			printf "%-10s %10s %10s %10s %10s %8s %8s\n", "path", "mod_own", "mod_total",
			       "floor_own", "floor_total", "own/flr", "tot/flr"
			n = split("ingress other egress other_out ingress6 egress6", order, " ")
			for (i = 1; i <= n; i++) {
				p = order[i]
				if (!(p in paths)) continue
				printf "%-10s %10d %10d %10d %10d %8.2f %8.2f\n", p, own["quorvane", p],
				       tot["quorvane", p], own["qvwork", p], tot["qvwork", p],
				       own["quorvane", p] / own["qvwork", p], tot["quorvane", p] / tot["qvwork", p]
			}
		}' "$out/$a/counts"
	echo
done
for kind in own total; do
	for a in $arches; do
		awk -v arch="$a" -v kind="$kind" '
			{ v = (kind == "own") ? $5 : $5 + $7; c[$1, $3] = v }
			END {
				n = split("ingress other egress ingress6 egress6", order, " ")
				for (i = 1; i <= n; i++) {
					p = order[i]
					printf "hotpath%s %s %s module %d floor %d ratio %.2f\n",
					       (kind == "own") ? "" : "-total", p, arch, c["quorvane", p],
					       c["qvwork", p], c["quorvane", p] / c["qvwork", p]
				}
				# the IPv4 paths of the module loaded with ipv6=1
				for (i = 1; i <= 3; i++) {
					p = order[i]
					printf "hotpath-ipv6on%s %s %s module %d floor %d ratio %.2f\n",
					       (kind == "own") ? "" : "-total", p, arch, c["quorvane-v6on", p],
					       c["qvwork", p], c["quorvane-v6on", p] / c["qvwork", p]
				}
			}' "$out/$a/counts"
	done
done | sort -s -k1,1r
for a in $arches; do
	awk -v arch="$a" -v scale="$scale" '
		$1 ~ /^scale-/ { n = substr($1, 7); own[$3, n] = $5; tot[$3, n] = $5 + $7 }
		END {
			k = split(scale, hosts, ",")
			for (p = 1; p <= 2; p++) {
				path = (p == 1) ? "ingress" : "egress"
				for (i = 1; i <= k; i++)
					printf "hotpath-scale %s %s hosts %d instructions %d own %d\n", path, arch,
					       hosts[i], tot[path, hosts[i]], own[path, hosts[i]]
				if (tot[path, 1] && tot[path, 4096]) {
					printf "hotpath-scale-ratio %s %s %.2f\n", path, arch, tot[path, 4096] / tot[path, 1]
					printf "hotpath-scale-ratio-own %s %s %.2f\n", path, arch, own[path, 4096] / own[path, 1]
				}
			}
		}' "$out/$a/counts"
done
