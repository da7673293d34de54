#!/usr/bin/env bash
# Instructions per packet (per record for the sampler run and the listing)
# for every case and table size, counted by callgrind, so the figures do not
# depend on the machine or its load.
#
#   bench/instructions.sh [build-dir] [case-filter]
#
# "own" counts the instructions of the code under test alone: the module's
# functions (all named quorvane_*), or for the alternative its own functions
# and the std::unordered_map code, or for the floor the empty hook. "total"
# adds everything the step runs: the hosted kernel's services, the C library
# and the driver's call of the hook. The hosted services do bookkeeping that a
# real kernel does not (fault checks, interleaving points, the lock's state,
# the allocator's account, the log kept as strings), so "total" overstates
# what the same services cost on the target.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
filter=${2:-}
driver=$build/bench/quorvane-count
if [[ ! -x $driver ]]; then
	echo "instructions.sh: $driver not built (cmake --build $build)" >&2
	exit 1
fi
command -v valgrind >/dev/null || { echo "instructions.sh: valgrind not installed" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

valgrind --tool=callgrind --collect-atstart=no --dump-instr=no \
	--callgrind-out-file="$out/cg.out" "$driver" ${filter:+"$filter"} >"$out/cases.txt" 2>"$out/valgrind.txt" || {
	cat "$out/valgrind.txt" >&2
	exit 1
}

# Self cost per function in each dump, summed into own / driver / total.
# one dump per case, in the order the driver ran them
mapfile -t dumps < <(printf '%s\n' "$out"/cg.out.* | sort -V)
for f in "${dumps[@]}"; do
	awk '
	function fname(s,   id, rest) {
		# "(12) name" defines id 12, "(12)" uses it
		if (match(s, /^\([0-9]+\)/)) {
			id = substr(s, 2, RLENGTH - 2)
			rest = substr(s, RLENGTH + 1)
			sub(/^ /, "", rest)
			if (rest != "")
				names[id] = rest
			return names[id]
		}
		return s
	}
	/^desc: Trigger: Client Request: / { sub(/^desc: Trigger: Client Request: /, ""); name = $0; next }
	/^fn=/ { cur = fname(substr($0, 4)); next }
	/^cfn=/ { fname(substr($0, 5)); next }
	/^calls=/ { skip = 1; next }
	/^[0-9+*-]/ {
		if (skip) { skip = 0; next }
		ir = $NF
		total += ir
		if (cur ~ /^quorvane_/)
			fn[cur] += ir
		if (cur ~ /^quorvane_/ || cur ~ /alt_/ || cur ~ /floor_hook/ ||
		    cur ~ /^std::_Hashtable/ || cur ~ /^std::__detail::/)
			own += ir
		else if (cur ~ /^bench::/ || cur ~ /\(anonymous namespace\)::run\(/)
			drv += ir
		next
	}
	END {
		if (name == "")
			exit
		printf "%s %d %d %d\n", name, own, drv, total
		for (f in fn) {
			short = f
			sub(/\(.*/, "", short)
			printf "fn %s %s %d\n", name, short, fn[f]
		}
	}
	' "$f"
done >"$out/counts.txt"

# Join with the iteration counts the driver printed and print the table.
awk '
	FNR == NR {
		if ($1 == "case") {
			key = $2 "/" $3 "/" $4
			div[key] = $6 * $8
			depth[key] = $10
		}
		next
	}
	$1 == "fn" {
		if ($2 in div)
			fns[$2] = fns[$2] sprintf("  %-28s %8.1f\n", $3, $4 / div[$2])
		next
	}
	{
		split($1, p, "/")
		k = $1
		if (!(k in div)) next
		own[k] = $2 / div[k]; drv[k] = $3 / div[k]; total[k] = $4 / div[k]
		cases[p[1]] = 1; n[k] = p[3]
		order[++rows] = k
	}
	END {
		printf "%-19s %5s %6s | %8s %8s %8s | %8s %8s | %8s | %9s %9s\n",
		       "case", "hosts", "depth", "mod_own", "mod_svc", "mod_tot", "alt_own", "alt_tot",
		       "tot/flr", "own/alt", "tot/alt"
		for (i = 1; i <= rows; i++) {
			k = order[i]
			split(k, p, "/")
			if (p[2] != "module") continue
			a = p[1] "/alternative/" p[3]
			per_record = (p[1] == "sampler_run" || p[1] == "listing")
			f = "floor/floor/" p[3]
			printf "%-19s %5s %6.2f | %8.1f %8.1f %8.1f | ", p[1], p[3], depth[k], own[k],
			       total[k] - own[k] - drv[k], total[k]
			if (a in own) printf "%8.1f %8.1f | ", own[a], total[a]; else printf "%8s %8s | ", "-", "-"
			if (!per_record && (f in total)) printf "%8.2f | ", total[k] / total[f]
			else printf "%8s | ", "-"
			if ((a in own) && own[a] > 0) printf "%9.2f %9.2f\n", own[k] / own[a], total[k] / total[a]
			else printf "%9s %9s\n", "-", "-"
		}
		if ("floor/floor/16" in own)
			printf "\nfloor (empty hook through a function pointer): own %.1f, total %.1f instructions per call,\n" \
			       "of which %.1f are the driver'"'"'s call (in every total)\n",
			       own["floor/floor/16"], total["floor/floor/16"], drv["floor/floor/16"]
		printf "\nThe module'"'"'s functions at 16 hosts (instructions per packet or record):\n"
		for (i = 1; i <= rows; i++) {
			k = order[i]
			split(k, p, "/")
			if (p[2] == "module" && p[3] == "16" && (k in fns))
				printf "%s\n%s", p[1], fns[k]
		}
		for (c in cases) {
			a = c "/module/16"; b = c "/module/256"
			if (c ~ /^(ingress_known|egress_known)$/ && (a in own) && own[a] > 0)
				printf "%s: at 256 hosts %.2f times the module code of 16 hosts (total %.2f times)\n",
				       c, own[b] / own[a], total[b] / total[a]
		}
	}
' "$out/cases.txt" "$out/counts.txt"
