// Loads the page of quorvane serve in headless Chromium and checks what a
// person would see. Usage: node page-test.js BASE-URL SCREENSHOT-DIR STATS-FILE
// (the server's --stats, which says the table is full: the test rewrites it).
'use strict';
const { chromium } = require('playwright-core');
const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');

const base = process.argv[2].replace(/\/$/, '');
const shots = process.argv[3];
const statsFile = process.argv[4];
const htmlName = '<img src=x onerror=alert(1)>';
// A right-to-left override, shown as its bytes rather than obeyed.
const bidiName = '\\xe2\\x80\\xaetablet';
// The demo's hosts as the page must name them: from the leases, '-' for the
// host that sent no name, the alias file's names (HTML, a bidirectional
// control) over the phone's and the tablet's leases.
const desktop = '02:00:00:00:00:10';
const names = {
	[desktop]: 'desktop',
	'02:00:00:00:00:20': 'camera',
	'02:00:00:00:00:30': '-',
	'02:00:00:00:00:40': bidiName,
	'02:00:00:00:00:50': htmlName,
};

async function main() {
	const args = ['--headless', '--disable-gpu', '--disable-background-networking',
		'--disable-component-update', '--disable-sync', '--no-first-run'];
	if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
	const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvane-chromium-'));
	const context = await chromium.launchPersistentContext(profile, {
		executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
		args, headless: true, viewport: { width: 1280, height: 900 },
	});
	const problems = [];
	const requests = [];
	try {
		const page = context.pages()[0] || await context.newPage();
		page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
		page.on('pageerror', (e) => problems.push('page error: ' + e.message));
		page.on('dialog', (d) => { problems.push('dialog opened: ' + d.message()); d.dismiss(); });
		page.on('request', (r) => requests.push(r.url()));

		await page.goto(base + '/', { waitUntil: 'load' });
		// Every host with its name, the HTML one as its literal text.
		await page.waitForFunction((n) => document.querySelectorAll('#hosts tbody tr[data-mac]').length === n,
			Object.keys(names).length, { timeout: 10000 });
		const shown = Object.fromEntries(await page.$$eval('#hosts tbody tr[data-mac]',
			(trs) => trs.map((tr) => [tr.dataset.mac, tr.querySelector('td.name').textContent])));
		assert.deepStrictEqual(shown, names, 'names in the table, by MAC');
		const cellNames = Object.values(shown);
		// The IPv6 addresses of the demo's neighbour table under the IPv4
		// address, globals first; hosts without an entry show none.
		const addresses = Object.fromEntries(await page.$$eval('#hosts tbody tr[data-mac]', (trs) => trs.map((tr) => {
			const td = tr.querySelector('td.address');
			return [tr.dataset.mac, [td.firstChild.textContent,
				...[...td.querySelectorAll('.ipv6')].map((d) => d.textContent)]];
		})));
		assert.deepStrictEqual(addresses, {
			[desktop]: ['192.168.1.10', '2001:db8:1::10', 'fe80::10'],
			'02:00:00:00:00:20': ['192.168.1.20'],
			'02:00:00:00:00:30': ['192.168.1.30'],
			'02:00:00:00:00:40': ['192.168.1.40', '2001:db8:1::40', 'fe80::40'],
			'02:00:00:00:00:50': ['192.168.1.50'],
		}, 'addresses in the table, by MAC');
		assert.strictEqual(await page.$$eval('img', (x) => x.length), 0, 'an <img> element was made from a name');

		// The table is full: the warning says so, with what was refused.
		const warning = () => page.$eval('#table-full', (p) => p.hidden ? null : p.textContent);
		await page.waitForFunction(() => !document.getElementById('table-full').hidden, null, { timeout: 5000 });
		const said = await warning();
		assert.ok(said.includes('full (5 of 5 hosts)') && said.includes('1234 frames from new hosts refused'),
			'the full table\'s warning: ' + said);

		// Sorted by current rate: the heavy downloader first.
		const first = await page.$eval('#hosts tbody tr', (tr) => tr.cells[0].textContent);
		assert.strictEqual(first, 'desktop', 'first row');

		// The group: one row with its members' figures added up, its members
		// under it once it is opened; every demo MAC is private (02:...).
		const group = '#hosts tbody tr.group[data-group="family"]';
		const groupRow = () => page.$eval(group, (tr) => ({
			label: tr.querySelector('.label').textContent, hosts: tr.cells[2].textContent,
			open: tr.getAttribute('aria-expanded'),
			members: [...document.querySelectorAll('#hosts tr.member[data-member="family"]')]
				.map((m) => [m.dataset.mac, m.hidden]) }));
		let g = await groupRow();
		assert.deepStrictEqual(g, { label: 'family', hosts: '2 hosts', open: 'false',
			members: [['02:00:00:00:00:20', true], ['02:00:00:00:00:30', true]] }, 'the group, closed');
		await page.click(group);
		g = await groupRow();
		assert.deepStrictEqual([g.open, g.members.map((m) => m[1])], ['true', [false, false]], 'the group, open');
		const sums = await page.evaluate(async () => {
			const j = await (await fetch('/api/hosts')).json();
			const tr = document.querySelector('#hosts tr.group[data-group="family"]');
			return { want: j.hosts.filter((h) => h.group === 'family').map((h) => h.tx_bytes),
				shown: tr.cells[8].textContent };
		});
		assert.ok(sums.want.length === 2 && /[0-9.]+ (B|KiB|MiB|GiB)$/.test(sums.shown), JSON.stringify(sums));
		assert.strictEqual(await page.$$eval('#hosts tbody tr[data-mac] td.mac .private', (x) => x.length), 5,
			'the private mark on each demo host');

		// The total chart is drawn at once from the server's window.
		const drawn = () => page.$eval('#chart-total canvas', (c) => {
			const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
			let n = 0;
			for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
			return n;
		});
		await page.waitForSelector('#chart-total canvas', { timeout: 5000 });
		assert.ok((await drawn()) > 500, 'the total chart has drawing on it');

		// A row changes after the next sample.
		const row = `#hosts tbody tr[data-mac="${desktop}"]`;
		const downloaded = () => page.$eval(row, (tr) => tr.cells[7].textContent);
		const before = await downloaded();
		await page.waitForFunction(([r, b]) => {
			const tr = document.querySelector(r);
			return tr && tr.cells[7].textContent !== b;
		}, [row, before], { timeout: 7000 });
		const after = await downloaded();
		console.log(`desktop downloaded: ${before} -> ${after}`);

		// Sorting by name puts the names that begin with '\\' and '<' first
		// and the host without a name last.
		await page.click('#hosts th[data-key="name"]');
		// The group sorts by its name among the hosts, its members under it.
		const byName = await page.$$eval('#hosts tbody tr[data-mac] td.name', (tds) => tds.map((td) => td.textContent));
		assert.deepStrictEqual(byName, [bidiName, htmlName, 'desktop', 'camera', '-'], 'sorted by name');

		// A host's own chart.
		await page.click(row);
		await page.waitForSelector('#chart-host canvas', { timeout: 5000 });
		assert.strictEqual(await page.$eval('#host-title', (h) => h.textContent), `desktop (${desktop})`);
		// The name isolated from the MAC beside it: a right-to-left name
		// cannot reorder the brackets and the MAC.
		assert.strictEqual(await page.$eval('#host-title bdi', (b) => b.textContent), 'desktop');

		// Room again (the cap raised): the warning goes with the next reading;
		// a cap of 0 is no cap, however many hosts.
		for (const max of ['8192', '0']) {
			fs.writeFileSync(statsFile, `hosts 5\nmax_hosts ${max}\nrefused 1234\nno_memory 0\narp_miss 0\nlog_suppressed 9\n`);
			await page.waitForFunction(() => document.getElementById('table-full').hidden, null, { timeout: 7000 });
			assert.strictEqual(await warning(), null, 'a warning with max_hosts ' + max);
			fs.writeFileSync(statsFile, 'hosts 5\nmax_hosts 5\nrefused 1\nno_memory 0\narp_miss 0\nlog_suppressed 0\n');
			await page.waitForFunction(() => !document.getElementById('table-full').hidden, null, { timeout: 7000 });
		}
		assert.ok((await warning()).includes('1 frame from new hosts'), 'one frame, singular');
		fs.writeFileSync(statsFile, 'hosts 5\nmax_hosts 8192\nrefused 1\nno_memory 0\narp_miss 0\nlog_suppressed 0\n');
		await page.waitForFunction(() => document.getElementById('table-full').hidden, null, { timeout: 7000 });

		// The usage view lists the hosts' bytes.
		await page.waitForFunction(() => document.querySelectorAll('#usage tbody tr').length > 0,
			null, { timeout: 10000 });
		// This period: a bar per host with a quota, red over it, green far
		// under it, none without one; usage by day stacked per host, a
		// column for each day of the period.
		await page.waitForFunction(() => !document.getElementById('quotas').hidden &&
			document.querySelectorAll('#days .seg').length > 0, null, { timeout: 15000 });
		const bars = Object.fromEntries(await page.$$eval('#quota-table tbody tr', (trs) => trs.map((tr) => {
			const fill = tr.querySelector('.bar .fill');
			return [tr.dataset.mac, fill ? { cls: fill.className, width: fill.style.width,
				colour: getComputedStyle(fill).backgroundColor } : null];
		})));
		assert.strictEqual(bars[desktop].cls, 'fill over', 'the desktop is over its quota of 1 kB');
		assert.strictEqual(bars[desktop].width, '100%');
		assert.strictEqual(bars['02:00:00:00:00:20'].cls, 'fill', 'the camera is far under 1 TB');
		assert.notStrictEqual(bars['02:00:00:00:00:20'].colour, bars[desktop].colour, 'over and under in one colour');
		assert.strictEqual(bars['02:00:00:00:00:50'], null, 'a bar for the phone, which has no quota');
		assert.strictEqual(bars['02:00:00:00:00:40'].cls, 'fill', 'the tablet under the default 100G');
		// The lines' actions; under --enforce (browser.sh, as root) the
		// desktop's, over its quota, in force.
		const actions = Object.fromEntries(await page.$$eval('#quota-table tbody tr', (trs) => trs.map((tr) =>
			[tr.dataset.mac, [tr.querySelector('td.action').textContent, tr.querySelector('td.action').className]])));
		assert.deepStrictEqual(actions[desktop], process.env.ENFORCED === '1' ?
			['throttled to 1.00 Mbit/s', 'action held'] : ['throttle to 1.00 Mbit/s at 100 %', 'action']);
		assert.deepStrictEqual(actions['02:00:00:00:00:20'],
			['throttle to 2.00 Mbit/s at 80 %, block at 100 %', 'action']);
		assert.deepStrictEqual(actions['02:00:00:00:00:50'], ['', 'action']);
		const period = await page.evaluate(async () => (await (await fetch('/api/quotas')).json())[0]);
		const days = await page.$$eval('#days .day', (cols) => cols.map((c) => c.dataset.day));
		const periodDays = Math.round((period.period_end - period.period_start) / 86400);
		assert.ok(Math.abs(days.length - periodDays) <= 0, `${days.length} columns for a period of ${periodDays} days`);
		assert.deepStrictEqual([days[0], days[days.length - 1]], [period.first_day, period.last_day],
			'the columns are the period\'s days');
		// The server runs in UTC (browser.sh): its today.
		const today = new Date().toISOString().slice(0, 10);
		const segs = await page.$$eval(`#days .day[data-day="${today}"] .seg`, (ss) => ss.map((s) =>
			[s.dataset.mac, Number(s.dataset.bytes), s.getBoundingClientRect().height]));
		assert.ok(segs.some(([mac]) => mac === desktop), 'today\'s column holds the desktop');
		// Heights in proportion to the bytes.
		const [, b0, h0] = segs[0];
		for (const [mac, b, h] of segs)
			assert.ok(Math.abs(h / h0 - b / b0) < 0.05 * (b / b0) + 2 / h0, `${mac}: ${h} px for ${b} bytes`);
		// Each bar says its percentage; the desktop's quota of 1 kB is far
		// behind it.
		const pcts = Object.fromEntries(await page.$$eval('#quota-table tbody tr', (trs) => trs.map((tr) =>
			[tr.dataset.mac, (tr.querySelector('.pct') || {}).textContent || null])));
		assert.ok(/^\d+\.\d %$/.test(pcts[desktop]) && parseFloat(pcts[desktop]) > 100, 'desktop: ' + pcts[desktop]);
		assert.ok(/^\d\.\d %$/.test(pcts['02:00:00:00:00:20']), 'camera: ' + pcts['02:00:00:00:00:20']);
		// The chart's axes: bytes with units on the left, rising from 0; the
		// day of the month under each column, the month under the first.
		const axes = await page.evaluate(() => ({
			y: [...document.querySelectorAll('#days .yaxis span')].map((s) => s.textContent),
			x: [...document.querySelectorAll('#days .xaxis span')].map((s) => s.textContent),
		}));
		assert.strictEqual(axes.y[0], '0 B', 'the byte axis begins at 0');
		assert.ok(axes.y.slice(1).every((t) => /^[0-9.]+ (B|KiB|MiB|GiB|TiB)$/.test(t)), 'byte axis: ' + axes.y);
		const monthsShort = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
		const [fy, fm, fd] = period.first_day.split('-').map(Number);
		assert.strictEqual(axes.x[0], fd + '\n' + monthsShort[fm - 1], 'the first column\'s date: ' + axes.x[0]);
		assert.strictEqual(axes.x.length, days.length);
		assert.ok(fy > 2000);
		// Hovering a column shows its day and each host's figure.
		await page.hover(`#days .day[data-day="${today}"]`);
		const tip = await page.$eval('#days .tip', (t) => t.hidden ? null : t.innerText);
		assert.ok(tip && tip.includes('desktop') && /\d (B|KiB|MiB|GiB)/.test(tip), 'hover: ' + tip);
		// The legend names the hosts as the quota table does, '-' for the one
		// without a name, and gives each MAC.
		const legendNames = await page.$$eval('#days-legend .who', (x) => x.map((e) => e.textContent));
		const tableNames = await page.$$eval('#quota-table tbody td.name', (x) => x.map((e) => e.textContent));
		assert.deepStrictEqual(legendNames, tableNames, 'legend against the quota table');
		assert.ok(legendNames.includes('-'), 'the unnamed host in the legend: ' + legendNames);

		// The last 48 hours, stacked by host, then by group.
		await page.waitForFunction(() => document.querySelectorAll('#hours .seg').length > 0, null, { timeout: 10000 });
		const hourCols = await page.$$eval('#hours .day', (cs) => cs.map((c) => Number(c.dataset.day)));
		assert.ok(hourCols.length >= 47 && hourCols.length <= 49, hourCols.length + ' hours');
		assert.ok(hourCols.every((t, i) => i === 0 || t - hourCols[i - 1] === 3600), 'an hour a column');
		const hourHosts = await page.$$eval('#hours .seg', (ss) => [...new Set(ss.map((s) => s.dataset.mac))]);
		assert.ok(hourHosts.includes(desktop), 'the desktop in the last hours: ' + hourHosts);
		await page.selectOption('#hours-by', 'group');
		await page.waitForFunction(() => [...document.querySelectorAll('#hours-legend .who')]
			.some((e) => e.textContent === 'family'), null, { timeout: 5000 });
		const groupLegend = await page.$$eval('#hours-legend .who', (x) => x.map((e) => e.textContent));
		assert.deepStrictEqual(groupLegend.sort(), ['family', 'in no group'], 'by group: ' + groupLegend);
		await page.selectOption('#hours-by', 'host');

		await page.waitForTimeout(2500);
		await page.screenshot({ path: path.join(shots, 'serve-page.png'), fullPage: true });

		// A phone's width: nothing wider than the screen but the tables' own scrolling.
		await page.setViewportSize({ width: 390, height: 844 });
		await page.waitForTimeout(500);
		const wide = await page.evaluate(() => document.documentElement.scrollWidth);
		assert.ok(wide <= 390, `page is ${wide} px wide on a 390 px screen`);
		await page.screenshot({ path: path.join(shots, 'serve-page-phone.png'), fullPage: true });

		// The period in the gateway's zone, wherever the browser is: its
		// dates, and a column for each of its days, no more.
		for (const timezoneId of ['America/New_York', 'Asia/Tokyo', 'Pacific/Kiritimati']) {
			const zoned = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
				args, headless: true });
			try {
				const zc = await zoned.newContext({ timezoneId });
				const zp = await zc.newPage();
				zp.on('pageerror', (e) => problems.push(timezoneId + ': page error: ' + e.message));
				await zp.goto(base + '/', { waitUntil: 'load' });
				await zp.waitForFunction(() => document.querySelectorAll('#days .day').length > 0, null, { timeout: 15000 });
				const note = await zp.$eval('#quota-note', (p) => p.textContent);
				assert.ok(note.startsWith(`From ${period.first_day} to ${period.last_day};`), `${timezoneId}: ${note}`);
				const zdays = await zp.$$eval('#days .day', (cols) => cols.map((c) => c.dataset.day));
				assert.deepStrictEqual(zdays, days, `${timezoneId}: the period's days`);
				assert.strictEqual(await zp.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone), timezoneId);
			} finally {
				await zoned.close();
			}
		}

		// The page asks for the days it shows, or a bounded page of them:
		// never the whole history.
		const usageAsked = requests.filter((u) => u.startsWith(base + '/api/usage'));
		assert.ok(usageAsked.length > 0, 'no usage asked for');
		for (const u of usageAsked) {
			const q = new URL(u).searchParams;
			assert.ok(q.has('limit') || (q.has('from') && q.has('to')) || (q.get('by') === 'hour' && q.has('since')),
				`unbounded: ${u}`);
		}
		assert.strictEqual(await page.$eval('#usage-older', (b) => b.disabled), true, 'older pages of a history of today alone');

		const outside = requests.filter((u) => !u.startsWith(base + '/'));
		assert.deepStrictEqual(outside, [], 'requests outside the server');
		assert.deepStrictEqual(problems, [], 'console errors, page errors or dialogs');
		console.log(`hosts: ${cellNames.join(', ')}; ${requests.length} requests, all to ${base}`);
	} finally {
		await context.close();
		fs.rmSync(profile, { recursive: true, force: true });
	}
}

main().catch((e) => { console.error(e.message || e); process.exit(1); });
