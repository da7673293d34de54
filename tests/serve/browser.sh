#!/usr/bin/env bash
# The page of quorvane serve in headless Chromium, over the demo gateway of
# quorvane-sim (its files rewritten every 2 s), one host named in HTML.
# Usage: browser.sh QUORVANE BUILD-DIR QUORVANE-SIM
# Exit 77 (skipped) without chromium, node, npm or python3.
set -euo pipefail
quorvane=$1
build=$2
sim=$3
here=$(cd "$(dirname "$0")" && pwd)
chromium=${CHROMIUM:-/usr/bin/chromium}
for tool in node npm python3; do
	command -v $tool >/dev/null || { echo "skipped: $tool is not installed (apt install nodejs npm python3)"; exit 77; }
done
[ -x "$chromium" ] || { echo "skipped: $chromium is not installed (apt install chromium)"; exit 77; }

# playwright-core from the lock file, into the build directory once.
npm_dir=$build/browser-test
mkdir -p "$npm_dir"
if ! cmp -s "$here/browser/package-lock.json" "$npm_dir/package-lock.json" ||
	[ ! -d "$npm_dir/node_modules/playwright-core" ]; then
	cp "$here/browser/package.json" "$here/browser/package-lock.json" "$npm_dir/"
	(cd "$npm_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error \
		--cache "$npm_dir/.npm-cache")
fi
cp "$here/browser/page-test.js" "$npm_dir/"

. "$here/lib.sh"
start_gateway
# The alias file names first: the phone's lease name gives way to HTML, the
# tablet's to a right-to-left override.
printf '%s\n' '02:00:00:00:00:50 <img src=x onerror=alert(1)>' >"$work/aliases"
printf '02:00:00:00:00:40 \342\200\256tablet\n' >>"$work/aliases"
# The table full, as the module would say: the page warns until it is not.
printf '%s\n' 'hosts 5' 'max_hosts 5' 'refused 1234' 'no_memory 0' 'arp_miss 0' 'log_suppressed 9' \
	>"$work/stats"
# Quotas: the desktop over its own, the camera far under, the phone none;
# actions on two.
printf '%s\n' 'default 100G' '02:00:00:00:00:10 1k throttle 1M' '02:00:00:00:00:20 1T throttle 2M at 80% block' \
	'02:00:00:00:00:50 none' \
	>"$work/quotas"
# A group of the camera (by its lease's name) and the idle host (by MAC).
printf 'family camera 02:00:00:00:00:30\n' >"$work/groups"
# The gateway in UTC; the page is also opened from browsers in other zones.
export TZ=UTC
# As root with nft and network namespaces the server enforces, its nft run
# in a namespace of its own (the machine's ruleset is never touched): the
# desktop, over its quota, is shown throttled.
enforce=()
enforced=0
if [ "$(id -u)" = 0 ] && command -v nft >/dev/null && unshare --net true 2>/dev/null; then
	unshare --net sleep 100000 &
	holder=$!
	pids+=("$holder")
	while [ "$(readlink "/proc/$holder/ns/net")" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.05; done
	printf '#!/bin/sh\nexec nsenter --net=/proc/%s/ns/net nft "$@"\n' "$holder" >"$work/nft"
	chmod +x "$work/nft"
	export QUORVANE_NFT=$work/nft
	enforce=(--enforce)
	enforced=1
fi
start_serve --db "$work/history.db" --neigh6 "$work/gw/neigh6" --aliases "$work/aliases" --stats "$work/stats" --quotas "$work/quotas" \
	--groups "$work/groups" "${enforce[@]}"
# Some samples in the server's window first, as on a gateway that has run a
# while: a whole wave of the desktop's download on the chart.
sleep 11
ENFORCED=$enforced CHROMIUM=$chromium node "$npm_dir/page-test.js" "http://127.0.0.1:$port" "$build" "$work/stats"
echo "screenshots: $build/serve-page.png, $build/serve-page-phone.png"
