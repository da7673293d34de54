#!/usr/bin/env bash
# Regenerates the performance figures of docs/performance.md: runs each
# measurement, keeps its output under build/figures/, and rewrites the
# blocks between "<!-- figures:NAME -->" and "<!-- /figures:NAME -->" with
# it, so no figure is typed by hand. FIGURES names another file to write
# (default docs/performance.md); the README holds no figures.
#
#   bench/figures.sh [PART...]
#
# PART: instructions (bench/instructions.sh, hosted, about a minute), sizes
# (bench/sizes.sh), hotpath (bench/hotpath.sh, the real module on x86-64 and
# MIPS, a few minutes), readside (bench/readside.sh on the 3.10 kit and on
# READSIDE_KERNELS, e.g. "mips mips-4.14 mips-5.15", one after the other:
# about a quarter of an hour each), vm-amd64 and vm-malta (bench/vm-compare.sh on each
# kernel, several minutes each), serve-page (bench/serve-page.sh: serve's
# requests at 256 hosts with two years of history, a minute), serve-tick
# (bench/serve-tick.sh: one reading of serve at 8192 hosts under callgrind,
# without names and with a lease for every host, a minute), goals (the
# goals table, from the saved
# outputs of the others). Without PART, all of them. BUILD (build) is the
# CMake build directory; the real-kernel parts need root the first time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${BUILD:-$repo/build}
out=$build/figures
doc=${FIGURES:-$repo/docs/performance.md}
parts=${*:-instructions sizes hotpath readside vm-amd64 vm-malta serve-page serve-tick goals}
mkdir -p "$out"
# the kernels bench/readside.sh measures besides the 3.10 kit
read -ra rs_kernels <<<"${READSIDE_KERNELS-}"

die() { echo "figures: $*" >&2; exit 1; }

measure() {
	case $1 in
	instructions) "$here/instructions.sh" "$build" ;;
	sizes) "$here/sizes.sh" "$build" ;;
	hotpath) OUT=$build/hotpath "$here/hotpath.sh" ;;
	readside) OUT=$build/readside "$here/readside.sh" mips-3.10 "${rs_kernels[@]}" |
		grep -E '^(listing-cost|sampler-cost|record-memory|bh-off|serve-cost|serve-request) ' ;;
	vm-amd64) QV_KERNEL=amd64 COUNT=4000 ROUNDS=8 HOSTS=1,4096 "$here/vm-compare.sh" "$build/vm-compare-amd64" |
		sed -n '/^== results/,$p' ;;
	vm-malta) QV_KERNEL=malta COUNT=2000 ROUNDS=6 VM_TIMEOUT=2400 \
		"$here/vm-compare.sh" "$build/vm-compare-malta" | sed -n '/^== results/,$p' ;;
	serve-page) "$here/serve-page.sh" "$build/tools/quorvane/quorvane" 30 ;;
	serve-tick) NAMES=0 "$here/serve-tick.sh" "$build" && NAMES=1 "$here/serve-tick.sh" "$build" ;;
	goals) goals ;;
	*) die "unknown part $1" ;;
	esac
}

# value FILE AWK-PROGRAM: one figure from a saved output
value() { [ -f "$out/$1.txt" ] && awk "$2" "$out/$1.txt" || echo "?"; }

# met VALUE LIMIT: "met" or "missed"; "not measured" when the part that
# gives VALUE did not run into this build's figures
met() { awk -v v="$1" -v lim="$2" 'BEGIN { print v == "?" ? "not measured" : v + 0 <= lim + 0 ? "met" : "missed" }'; }

# the awk programs in single quotes are awk's own, with awk's fields
# shellcheck disable=SC2016
goals() {
	local path arch line n f r
	printf '| goal | measured | |\n| --- | --- | --- |\n'
	local paths kind what
	# the IPv4 paths, then the IPv6 ones and the IPv4 ones with ipv6=1
	for paths in "ingress other egress" "ingress6 egress6 ipv6on:ingress ipv6on:other ipv6on:egress"; do
		for arch in x86_64 mips; do
			for path in $paths; do
				kind=hotpath what=$path
				case $path in ipv6on:*) kind=hotpath-ipv6on path=${path#*:} what="${path#*:} with ipv6=1" ;; esac
				line=$(value hotpath "\$1 == \"$kind\" && \$2 == \"$path\" && \$3 == \"$arch\"")
				n=$(echo "$line" | awk '{ print $5 }') f=$(echo "$line" | awk '{ print $7 }')
				r=$(echo "$line" | awk '{ print $9 }')
				printf '| %s, %s: module at most 1.15 times the floor | %s against %s, %s | %s |\n' \
					"$what" "$arch" "${n:-?}" "${f:-?}" "${r:-?}" "$(met "${r:-?}" 1.15)"
			done
		done
	done
	for arch in x86_64 mips; do
		for path in ingress egress; do
			r=$(value hotpath "\$1 == \"hotpath-scale-ratio\" && \$2 == \"$path\" && \$3 == \"$arch\" { print \$4 }")
			n=$(value hotpath "\$1 == \"hotpath-scale\" && \$2 == \"$path\" && \$3 == \"$arch\" { printf \"%s%s at %s\", (k++ ? \", \" : \"\"), \$7, \$5 }")
			printf '| %s, %s, worst-placed host: at 4096 hosts at most 1.25 times the instructions at 1 host | %s (%s) | %s |\n' \
				"$path" "$arch" "${r:-?}" "$n" "$(met "${r:-?}" 1.25)"
		done
	done
	for path in ingress:110 other:25; do
		n=$(value hotpath "\$1 == \"hotpath-total\" && \$2 == \"${path%%:*}\" && \$3 == \"x86_64\" { print \$5 }")
		printf '| %s, x86_64, with the kernel functions it calls: at most %s | %s | %s |\n' \
			"${path%%:*}" "${path#*:}" "$n" "$(met "$n" "${path#*:}")"
	done
	for k in amd64 malta; do
		for n in 1 4096; do
			# module and nftables overheads by the median of differences within rounds
			r=$(value "vm-$k" "\$1 == \"vm-compare\" && \$4 == $n {
				printf \"%s (module %s, nftables %s thousand guest instructions per round trip)\", \$10, \$6, \$8 }")
			printf '| real kernel (%s), %s LAN host(s): module overhead at most a third of the nftables counter'"'"'s | %s | %s |\n' \
				"$k" "$n" "${r:-?}" "$(met "${r:-?}" 0.3333333334)"
		done
	done
	r=$(value sizes '
		/^quorvane_entry:/ { bytes[++n] = $2 }
		/^quorvane_entry:.*-> kmalloc-/ { x86 = $NF; if (x86 ~ /\)$/) x86 = $(NF - 3) }
		/of 128 bytes: record ->/ { sub(/,$/, "", $11); mips = $11 }
		END { printf "MIPS %s bytes, %s; x86-64 %s bytes, %s", bytes[2], mips, bytes[1], x86 }')
	printf '| the record fills its kmalloc object on MIPS, whose kernels have no kmalloc-192 | %s | %s |\n' "$r" \
		"$(echo "$r" | awk '{ c = $4; sub(/^kmalloc-/, "", c); sub(/;$/, "", c); print (c == $2) ? "met" : "missed" }')"
	r=$(value instructions '$1 == "sampler_run" && $2 >= 64 { printf "%s%s at %s hosts", (n++ ? ", " : ""), $5, $2 }')
	printf '| sampler run, hosted (x86-64): at most 30 per record | %s | %s |\n' "$r" \
		"$(value instructions '$1 == "sampler_run" && $2 >= 64 && $5 > 30 { bad = 1 } END { print bad ? "missed" : "met" }')"
	# the read side on the gateway's own kernel (and the MIPS kernels measured)
	r=$(value readside '$1 == "sampler-cost" && $2 == "mips-3.10" { printf "%s%s at %s hosts", (n++ ? ", " : ""), $6, $4 }')
	printf '| sampler run, 3.10 MIPS kit: at most 30 own instructions per record at 1024 and 8192 hosts | %s | %s |\n' "$r" \
		"$(value readside '$1 == "sampler-cost" && $2 == "mips-3.10" && ($4 == 1024 || $4 == 8192) { n++; if ($6 > 30) bad = 1 } END { print n < 2 ? "not measured" : bad ? "missed" : "met" }')"
	r=$(value readside '$1 == "record-memory" && $2 ~ /^mips/ && $4 == 8192 { printf "%s%s %.2f MiB", (n++ ? ", " : ""), $2, $6 / 1048576 }')
	printf '| 8192 hosts take at most 1.5 MiB on MIPS, index included | %s | %s |\n' "$r" \
		"$(value readside '$1 == "record-memory" && $2 ~ /^mips/ && $4 == 8192 { n++; if ($6 > 1572864) bad = 1 } END { print !n ? "not measured" : bad ? "missed" : "met" }')"
	for f in 'instructions_per_record:6:1500:at most 1500 instructions per record' 'copy_ratio:8:10:at most 10 times cat of a copy'; do
		IFS=: read -r _ col lim what <<<"$f"
		r=$(value readside "\$1 == \"listing-cost\" && \$2 == \"mips-3.10\" && \$4 == 8192 { print \$$col }")
		printf '| listing, 3.10 MIPS kit, 8192 hosts: %s | %s | %s |\n' "$what" "$r" "$(met "${r:-?}" "$lim")"
	done
	r=$(value readside '$1 == "bh-off" { if ($6 > m) m = $6; n++ } END { if (n) print m }')
	printf '| a listing read holds software interrupts off for at most 64 records at a time | %s | %s |\n' \
		"${r:-?}" "$(met "${r:-?}" 64)"
	r=$(value readside '$1 == "serve-cost" && $2 == "mips-3.10" { print $8 }')
	printf '| serve at 8192 hosts, 3.10 MIPS kit: reading and booking at most 2 %% of the core | %s %% | %s |\n' \
		"${r:-?}" "$(met "${r:-?}" 2)"
	# serve with two years of history (x86-64, this machine)
	r=$(value serve-page '$2 == "request" && $3 == "worst_head_ms" { print $4 }')
	printf '| serve, 256 hosts and two years of history: no request holds the event loop over 20 ms | %s ms | %s |\n' \
		"${r:-?}" "$(met "${r:-?}" 20)"
	r=$(value serve-page '$2 == "metrics" { print $8 }')
	printf '| serve: the slowest /metrics with the page open at most 2 times the slowest without | %s | %s |\n' \
		"${r:-?}" "$(met "${r:-?}" 2)"
}

# replace NAME FILE: the document's block NAME becomes FILE, indented as code
# (the goals table as it is)
replace() {
	local name=$1 file=$2 tmp
	grep -q "^<!-- figures:$name -->" "$doc" || die "$doc has no block figures:$name"
	tmp=$(mktemp)
	awk -v name="$name" -v file="$file" '
		$0 == "<!-- figures:" name " -->" {
			print; print ""
			while ((getline line < file) > 0)
				print (name == "goals" ? line : (line == "" ? "" : "    " line))
			print ""; skip = 1; next
		}
		$0 == "<!-- /figures:" name " -->" { skip = 0 }
		!skip
	' "$doc" >"$tmp"
	cat "$tmp" >"$doc"
	rm -f "$tmp"
}

for p in $parts; do
	echo "== $p" >&2
	measure "$p" >"$out/$p.txt.new" || die "$p failed"
	mv "$out/$p.txt.new" "$out/$p.txt"
	replace "$p" "$out/$p.txt"
done
echo "$doc: figures of $parts rewritten" >&2
