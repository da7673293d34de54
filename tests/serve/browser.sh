#!/usr/bin/env bash
# The page of quorvane serve in headless Chromium, over a simulated gateway's
# files rewritten every 2 s. Usage: browser.sh QUORVANE BUILD-DIR
# Exit 77 (skipped) without chromium, node or npm.
set -euo pipefail
quorvane=$1
build=$2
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

work=$(mktemp -d)
pids=()
cleanup() {
	for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
	wait 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT
python3 "$here/gateway.py" "$work/gw" &
pids+=($!)
while [ ! -f "$work/gw/aliases" ]; do sleep 0.1; done
port=$((20000 + RANDOM % 20000))
"$quorvane" serve --listen 127.0.0.1:$port --db "$work/history.db" --proc "$work/gw/quorvane" \
	--arp "$work/gw/arp" --leases "$work/gw/dhcp.leases" --aliases "$work/gw/aliases" \
	--ethers /dev/null 2>"$work/serve.err" &
pids+=($!)
for _ in $(seq 50); do
	grep -q listening "$work/serve.err" && break
	sleep 0.1
done
# Some samples in the server's window first, as on a gateway that has run a while.
sleep 5
CHROMIUM=$chromium node "$npm_dir/page-test.js" "http://127.0.0.1:$port" "$build"
echo "screenshots: $build/serve-page.png, $build/serve-page-phone.png"
