#!/usr/bin/env bash
# Makes docs/serve-page.png, the README's picture of the page of quorvane
# serve: the demo gateway of quorvane-sim with two groups and quotas, its
# names those of the demo's leases, taken by headless Chromium.
# Usage: docs/serve-page.sh [BUILD-DIR]  (default build/; needs chromium,
# node, npm and python3, as the page's test does)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
quorvane=$build/tools/quorvane/quorvane
# shellcheck disable=SC2034 # lib.sh runs it
sim=$build/tools/quorvane-sim/quorvane-sim
chromium=${CHROMIUM:-/usr/bin/chromium}
for f in "$quorvane" "$sim" "$chromium"; do
	[ -x "$f" ] || { echo "no $f: build first (cmake --build $build), or set CHROMIUM"; exit 1; }
done
for tool in node npm python3; do
	command -v $tool >/dev/null || { echo "$tool is not installed (apt install nodejs npm python3)"; exit 1; }
done

# playwright-core from the page test's lock file, where that test puts it.
npm_dir=$build/browser-test
mkdir -p "$npm_dir"
lock=$src/tests/serve/browser/package-lock.json
if ! cmp -s "$lock" "$npm_dir/package-lock.json" || [ ! -d "$npm_dir/node_modules/playwright-core" ]; then
	cp "$src/tests/serve/browser/package.json" "$lock" "$npm_dir/"
	(cd "$npm_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error --cache "$npm_dir/.npm-cache")
fi

# shellcheck source=tests/serve/lib.sh
. "$src/tests/serve/lib.sh"
start_gateway
printf '%s\n' '# who uses the data' 'family desktop tablet phone' 'devices camera 02:00:00:00:00:30' >"$work/groups"
printf '%s\n' 'default 50G' '02:00:00:00:00:10 40M' 'camera 2G' >"$work/quotas"
export TZ=UTC
start_serve --db "$work/history.db" --neigh6 "$work/gw/neigh6" --aliases /dev/null \
	--quotas "$work/quotas" --groups "$work/groups" --commit-interval 5
# a while of the demo's traffic: a wave of the desktop's download, the
# phone deleted and back
sleep 30
NODE_PATH=$npm_dir/node_modules CHROMIUM=$chromium node - "http://127.0.0.1:$port" "$here/serve-page.png" <<'JS'
'use strict';
const { chromium } = require('playwright-core');
(async () => {
	const [base, out] = process.argv.slice(2);
	const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking'];
	if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
	const browser = await chromium.launch({ executablePath: process.env.CHROMIUM, args, headless: true });
	try {
		const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
		await page.goto(base + '/', { waitUntil: 'load' });
		await page.waitForFunction(() => document.querySelectorAll('#hosts tr.group').length === 2 &&
			document.querySelectorAll('#days .seg').length > 0 &&
			document.querySelectorAll('#hours .seg').length > 0, null, { timeout: 30000 });
		await page.click('#hosts tr.group[data-group="family"]');
		await page.click('#hosts tr[data-mac="02:00:00:00:00:10"]');
		await page.waitForSelector('#chart-host canvas');
		await page.waitForTimeout(2500);
		await page.hover('#hours .day:last-child');
		await page.screenshot({ path: out, fullPage: true });
	} finally {
		await browser.close();
	}
})().catch((e) => { console.error(e.message || e); process.exit(1); });
JS
echo "wrote $here/serve-page.png"
