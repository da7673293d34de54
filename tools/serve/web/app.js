// The page of quorvane serve: the host table, the rate charts and the usage
// view, refreshed from the server's JSON every 2 s. Everything a host can
// choose (its name) goes into the page as text, never as HTML.
'use strict';

const period = 2000;
const state = {
	hosts: [],
	sortKey: 'rate',
	reverse: false, // the column's other order: text descending, numbers smallest first
	selected: null, // MAC of the host whose chart is shown
	open: new Set(), // the groups whose members are shown
	lastTime: 0,
	total: { time: [], down: [], up: [] },
	host: { time: [], down: [], up: [] },
	window: 150,
};
const charts = { total: null, host: null };

function $(id) { return document.getElementById(id); }

// Rates in bit/s with decimal prefixes, volumes in bytes with binary ones,
// as the command line shows them.
function humanRate(bytesPerSecond) {
	let v = bytesPerSecond * 8;
	if (v < 1000) return v + ' bit/s';
	for (const p of ['k', 'M', 'G', 'T']) {
		v /= 1000;
		if (v < 1000 || p === 'T') return sig3(v) + ' ' + p + 'bit/s';
	}
}
function humanBytes(n) {
	if (n < 1024) return n + ' B';
	let v = n;
	for (const p of ['KiB', 'MiB', 'GiB', 'TiB', 'PiB']) {
		v /= 1024;
		if (v < 1024 || p === 'PiB') return sig3(v) + ' ' + p;
	}
}
function sig3(v) { return v >= 100 ? v.toFixed(0) : v >= 10 ? v.toFixed(1) : v.toFixed(2); }
function humanDuration(s) {
	const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24;
	const m = Math.floor(s / 60) % 60, sec = s % 60;
	if (d) return d + 'd ' + h + 'h';
	if (h) return h + 'h ' + m + 'm';
	if (m) return m + 'm ' + sec + 's';
	return sec + 's';
}

function clock(t) {
	const d = new Date(t * 1000);
	return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
}

function sortValue(h, key) {
	if (key === 'rate') return h.rx_rate + h.tx_rate;
	return h[key];
}
function compareHosts(a, b) {
	const k = state.sortKey;
	let va = sortValue(a, k), vb = sortValue(b, k), r = 0;
	if (va === null || va === undefined) r = vb === null || vb === undefined ? 0 : 1;
	else if (vb === null || vb === undefined) r = -1;
	else if (typeof va === 'string') r = va.localeCompare(vb, undefined, { numeric: true });
	else r = vb - va; // numbers: largest first
	if (state.reverse && r) r = -r;
	if (!r && k === 'rate') r = (b.rx_bytes + b.tx_bytes) - (a.rx_bytes + a.tx_bytes);
	return r || (a.group || a.mac).localeCompare(b.group || b.mac);
}

function cell(tr, text, cls) {
	const td = document.createElement('td');
	td.textContent = text;
	if (cls) td.className = cls;
	tr.appendChild(td);
	return td;
}

// A host's row, or a member's under its group's.
function hostRow(h, member) {
	const tr = document.createElement('tr');
	tr.dataset.mac = h.mac;
	if (member) {
		tr.className = 'member';
		tr.dataset.member = h.group;
		tr.hidden = !state.open.has(h.group);
	}
	if (h.mac === state.selected) tr.classList.add('selected');
	const name = cell(tr, h.name === null ? '-' : h.name, 'name');
	name.title = h.name === null ? '' : h.name;
	const address = cell(tr, h.ipv4 === null ? '-' : h.ipv4, 'address');
	// IPv6 addresses under the IPv4 one, as text; the server caps them.
	for (const a of Array.isArray(h.ipv6) ? h.ipv6 : []) {
		const line = document.createElement('div');
		line.className = 'ipv6';
		line.textContent = a;
		address.appendChild(line);
	}
	const mac = cell(tr, h.mac, 'mac');
	if (h.private) {
		const mark = document.createElement('span');
		mark.className = 'private';
		mark.textContent = 'private';
		mark.title = 'a locally administered MAC: most often a phone\'s private, randomised address';
		mac.append(mark);
	}
	figures(tr, h);
	return tr;
}
function figures(tr, h) {
	cell(tr, humanRate(h.rx_rate), 'num');
	cell(tr, humanRate(h.tx_rate), 'num');
	cell(tr, humanRate(h.max_rx_rate), 'num');
	cell(tr, humanRate(h.max_tx_rate), 'num');
	cell(tr, humanBytes(h.rx_bytes), 'num');
	cell(tr, humanBytes(h.tx_bytes), 'num');
	cell(tr, humanDuration(h.online_timer), 'num');
	cell(tr, humanDuration(h.idle_seconds), 'num');
}

// The hosts by group, as 'quorvane list --by-group' shows them: a group's
// rates and bytes its members' added up, its peaks and online time the
// highest member's, its idle time the lowest; hosts in no group alone.
function groupTops() {
	const groups = new Map(), tops = [];
	for (const h of state.hosts) {
		if (h.group === null || h.group === undefined) { tops.push(h); continue; }
		let g = groups.get(h.group);
		if (!g) {
			g = { group: h.group, name: h.group, mac: '', ipv4: null, members: [], rx_rate: 0, tx_rate: 0,
				max_rx_rate: 0, max_tx_rate: 0, rx_bytes: 0, tx_bytes: 0, online_timer: 0, idle_seconds: Infinity };
			groups.set(h.group, g);
			tops.push(g);
		}
		g.members.push(h);
		for (const k of ['rx_rate', 'tx_rate', 'rx_bytes', 'tx_bytes']) g[k] += h[k];
		for (const k of ['max_rx_rate', 'max_tx_rate', 'online_timer']) g[k] = Math.max(g[k], h[k]);
		g.idle_seconds = Math.min(g.idle_seconds, h.idle_seconds);
	}
	return tops;
}

function renderHosts() {
	const body = $('hosts').tBodies[0];
	const rows = [];
	for (const top of groupTops().sort(compareHosts)) {
		if (!top.members) { rows.push(hostRow(top, false)); continue; }
		const tr = document.createElement('tr');
		tr.className = 'group';
		tr.dataset.group = top.group;
		const open = state.open.has(top.group);
		tr.setAttribute('aria-expanded', String(open));
		const name = document.createElement('td');
		name.className = 'name';
		const toggle = document.createElement('span');
		toggle.className = 'toggle';
		toggle.textContent = open ? '\u25BE' : '\u25B8';
		const label = document.createElement('span');
		label.className = 'label';
		label.textContent = top.group;
		name.append(toggle, label);
		name.title = top.group;
		tr.append(name);
		cell(tr, '');
		cell(tr, top.members.length + (top.members.length === 1 ? ' host' : ' hosts'));
		figures(tr, top);
		rows.push(tr);
		for (const h of top.members.sort(compareHosts)) rows.push(hostRow(h, true));
	}
	body.replaceChildren(...rows);
	for (const th of $('hosts').tHead.rows[0].cells) {
		const on = th.dataset.key === state.sortKey;
		th.classList.toggle('sorted', on);
		th.classList.toggle('asc', on && state.reverse);
	}
	let down = 0, up = 0;
	for (const h of state.hosts) { down += h.rx_rate; up += h.tx_rate; }
	$('summary').textContent = state.hosts.length + (state.hosts.length === 1 ? ' host' : ' hosts') +
		', down ' + humanRate(down) + ', up ' + humanRate(up);
}

// The module learns no new host while its table is full: say so, with what
// it turned away.
function renderTable(t) {
	const el = $('table-full');
	const full = t !== null && t !== undefined && t.max_hosts > 0 && t.hosts >= t.max_hosts;
	el.hidden = !full;
	if (!full) { el.textContent = ''; return; }
	el.textContent = 'The host table is full (' + t.hosts + ' of ' + t.max_hosts + ' hosts): ' +
		'new hosts are not counted while it is. ' +
		t.refused + (t.refused === 1 ? ' frame' : ' frames') + ' from new hosts refused so far.';
}

// A host's name and MAC in el, the name in a <bdi> of its own: a name in a
// right-to-left script cannot reorder the brackets and the MAC beside it.
function showHostName(el, mac) {
	const h = state.hosts.find((x) => x.mac === mac);
	if (!h || h.name === null) {
		el.textContent = mac;
		return;
	}
	const name = document.createElement('bdi');
	name.textContent = h.name;
	el.replaceChildren(name, ' (' + mac + ')');
}

// Charts: down and up in bit/s against time.
function makeChart(el) {
	if (typeof uPlot === 'undefined') {
		$('chart-note').textContent = 'The chart library was not built into this server.';
		return null;
	}
	const opts = {
		width: Math.max(200, el.clientWidth - 2),
		height: 180,
		series: [
			{},
			{ label: 'down', stroke: getComputedStyle(document.documentElement).getPropertyValue('--down').trim(), width: 2, value: (u, v) => v === null ? '-' : humanRate(v / 8) },
			{ label: 'up', stroke: getComputedStyle(document.documentElement).getPropertyValue('--up').trim(), width: 2, value: (u, v) => v === null ? '-' : humanRate(v / 8) },
		],
		axes: [
			{ space: 70, values: (u, vals) => vals.map((v) => clock(v)) },
			{ size: 90, values: (u, vals) => vals.map((v) => humanRate(v / 8)) },
		],
		legend: { live: false },
		scales: { y: { range: (u, min, max) => [0, Math.max(8000, max * 1.1)] } },
	};
	return new uPlot(opts, [[], [], []], el);
}
function chartData(s) {
	return [s.time, s.down.map((v) => v * 8), s.up.map((v) => v * 8)];
}
function trim(s) {
	while (s.time.length > state.window) { s.time.shift(); s.down.shift(); s.up.shift(); }
}
function drawCharts() {
	if (!charts.total) charts.total = makeChart($('chart-total'));
	if (charts.total) charts.total.setData(chartData(state.total));
	if (state.selected) {
		$('chart-host').hidden = false;
		$('host-title').hidden = false;
		showHostName($('host-title'), state.selected);
		if (!charts.host) charts.host = makeChart($('chart-host'));
		if (charts.host) charts.host.setData(chartData(state.host));
	}
}
function resizeCharts() {
	for (const [k, c] of Object.entries(charts)) {
		if (c) c.setSize({ width: Math.max(200, $(k === 'total' ? 'chart-total' : 'chart-host').clientWidth - 2), height: 180 });
	}
}

async function getJSON(url) {
	const r = await fetch(url, { cache: 'no-store' });
	const j = await r.json();
	if (!r.ok) throw new Error(j.error || r.statusText);
	return j;
}

async function poll() {
	try {
		const j = await getJSON('/api/hosts');
		state.hosts = j.hosts;
		$('status').textContent = 'reading of ' + new Date(j.time * 1000).toLocaleTimeString();
		$('status').classList.remove('stale');
		if (j.time !== state.lastTime) {
			state.lastTime = j.time;
			let down = 0, up = 0;
			for (const h of j.hosts) { down += h.rx_rate; up += h.tx_rate; }
			if (state.total.time[state.total.time.length - 1] !== j.time) {
				state.total.time.push(j.time); state.total.down.push(down); state.total.up.push(up);
				trim(state.total);
			}
			if (state.selected) {
				const h = j.hosts.find((x) => x.mac === state.selected);
				if (state.host.time[state.host.time.length - 1] !== j.time) {
					state.host.time.push(j.time);
					state.host.down.push(h ? h.rx_rate : 0);
					state.host.up.push(h ? h.tx_rate : 0);
					trim(state.host);
				}
			}
		}
		renderHosts();
		renderTable(j.table);
		drawCharts();
	} catch (e) {
		$('status').textContent = 'no reading: ' + e.message;
		$('status').classList.add('stale');
	}
	setTimeout(poll, period);
}

async function selectHost(mac) {
	state.selected = mac;
	try {
		const j = await getJSON('/api/recent?mac=' + encodeURIComponent(mac));
		state.host = j.host;
	} catch (e) {
		state.host = { time: [], down: [], up: [] };
	}
	renderHosts();
	drawCharts();
}

// The usage view shows one page of the history at a time: the newest, then
// older ones on request, each as the server bounds it.
const usagePage = { to: null, newer: [], earlier: null };
// Rows per request: each answer is made while the server does nothing
// else, so the page asks for a few small ones rather than one large one.
const usageRows = 1000;

async function loadUsage() {
	const by = $('usage-by').value;
	const start = Math.min(31, Math.max(1, parseInt($('usage-start').value, 10) || 1));
	const body = $('usage').tBodies[0];
	try {
		const j = await getJSON('/api/usage?by=' + by + '&month_start=' + start + '&limit=' + usageRows +
			(usagePage.to ? '&to=' + usagePage.to : ''));
		const rows = [];
		for (const r of [...j.rows].reverse()) {
			const tr = document.createElement('tr');
			cell(tr, r.period);
			cell(tr, r.name === null ? '-' : r.name, 'name');
			cell(tr, r.mac);
			cell(tr, humanBytes(r.down), 'num');
			cell(tr, humanBytes(r.up), 'num');
			rows.push(tr);
		}
		body.replaceChildren(...rows);
		usagePage.earlier = j.earlier;
		$('usage-older').disabled = !j.earlier;
		$('usage-newer').disabled = !usagePage.to;
		$('usage-note').textContent = rows.length ? (by === 'month' ? 'Periods begin on day ' + start + ' of the month.' : '') : 'No usage recorded yet.';
	} catch (e) {
		body.replaceChildren();
		$('usage-note').textContent = e.message;
	}
}
function usageFromStart() {
	usagePage.to = null;
	usagePage.newer = [];
	loadUsage();
}
function usageOlder() {
	if (!usagePage.earlier) return;
	usagePage.newer.push(usagePage.to);
	usagePage.to = usagePage.earlier;
	loadUsage();
}
function usageNewer() {
	if (!usagePage.newer.length) return;
	usagePage.to = usagePage.newer.pop();
	loadUsage();
}

// Colours of the hosts in the stacked bars, by their place in MAC order.
const palette = ['#1f77b4', '#e4572e', '#2ca02c', '#9467bd', '#8c564b', '#e377c2', '#7f7f7f',
	'#bcbd22', '#17becf', '#ff7f0e'];

// Dates are the gateway's, as the server names them (YYYY-MM-DD): counted
// on as dates, never read in the browser's zone.
function nextDate(day) {
	const d = new Date(day + 'T00:00:00Z');
	d.setUTCDate(d.getUTCDate() + 1);
	return d.toISOString().slice(0, 10);
}

// The period's days by date, each a list of rows: the days before the
// newest one fetched do not change, so a refresh asks for that day on.
const periodDays = { first: null, byDay: new Map() };

async function fetchDays(from, to) {
	const got = [];
	for (let end = to; end && end >= from;) {
		const j = await getJSON('/api/usage?by=day&limit=' + usageRows + '&from=' + from + '&to=' + end);
		got.push(...j.rows);
		end = j.earlier;
	}
	return got;
}

// A host's share of its quota, in percent: any use is over a quota of 0.
// A group's quota is judged by the group's use.
function quotaPercent(r) {
	const used = r.group ? r.group_used : r.used;
	if (r.quota === 0) return used > 0 ? Infinity : 0;
	return 100 * used / r.quota;
}

// The actions of a host's quota line ("throttle to 1.00 Mbit/s at 100 %"),
// or the one in force under serve --enforce ("throttled to 1.00 Mbit/s",
// "blocked").
function actionText(r) {
	const held = r.enforced;
	if (held) return held.action === 'block' ? 'blocked' : 'throttled to ' + humanRate(held.rate / 8);
	return (r.actions || []).map((a) => (a.action === 'block' ? 'block' : 'throttle to ' +
		humanRate(a.rate / 8)) + ' at ' + a.percent + ' %').join(', ');
}

async function loadQuotas() {
	let rows;
	try {
		rows = await getJSON('/api/quotas');
	} catch (e) {
		rows = [];
	}
	$('quotas').hidden = rows.length === 0;
	if (!rows.length) return;
	const first = rows[0].first_day, last = rows[0].last_day;
	$('quota-note').textContent = 'From ' + first + ' to ' + last +
		'; a bar is amber from 90 % of the quota and red from 100 %.';
	const trs = [];
	for (const r of rows) {
		const tr = document.createElement('tr');
		tr.dataset.mac = r.mac;
		cell(tr, r.name === null ? '-' : r.name, 'name');
		cell(tr, r.mac);
		cell(tr, humanBytes(r.used), 'num');
		const quota = cell(tr, r.quota === null ? 'none' : humanBytes(r.quota), 'num');
		if (r.group) quota.textContent += ' (' + r.group + ')';
		const td = document.createElement('td');
		if (r.quota !== null) {
			const pct = quotaPercent(r);
			const bar = document.createElement('div');
			bar.className = 'bar';
			bar.title = isFinite(pct) ? pct.toFixed(1) + ' %' : 'over';
			const fill = document.createElement('div');
			fill.className = 'fill' + (pct >= 100 ? ' over' : pct >= 90 ? ' near' : '');
			fill.style.width = Math.min(100, pct) + '%';
			bar.append(fill);
			const pctText = document.createElement('span');
			pctText.className = 'pct';
			pctText.textContent = isFinite(pct) ? pct.toFixed(1) + ' %' : 'over';
			const wrap = document.createElement('div');
			wrap.className = 'bar-cell';
			wrap.append(bar, pctText);
			td.append(wrap);
		}
		tr.append(td);
		cell(tr, actionText(r), r.enforced ? 'action held' : 'action');
		trs.push(tr);
	}
	$('quota-table').tBodies[0].replaceChildren(...trs);

	// Usage by day: one column per day of the period, a segment per host.
	if (periodDays.first !== first) {
		periodDays.first = first;
		periodDays.byDay = new Map();
	}
	const byDay = periodDays.byDay;
	let from = first;
	for (const day of byDay.keys()) if (day > from) from = day;
	try {
		const got = await fetchDays(from, last);
		for (const day of [...byDay.keys()]) if (day >= from) byDay.delete(day);
		for (const u of got) {
			if (!byDay.has(u.period)) byDay.set(u.period, []);
			byDay.get(u.period).push(u);
		}
	} catch (e) { /* no history */ }
	const colour = new Map(rows.map((r, i) => [r.mac, palette[i % palette.length]]));
	const names = new Map(rows.map((r) => [r.mac, r.name === null ? '-' : r.name]));
	const cols = [];
	for (let d = first; d <= last && cols.length < 31; d = nextDate(d)) {
		const segs = [];
		for (const u of byDay.get(d) || [])
			if (colour.has(u.mac))
				segs.push({ id: u.mac, bytes: u.down + u.up, colour: colour.get(u.mac), name: names.get(u.mac) });
		cols.push({ key: d, title: longDate(d), label: dayLabel(d, cols.length === 0), segs });
	}
	stackChart($('days'), cols);
	legend($('days-legend'), rows.map((r) => ({ colour: colour.get(r.mac), name: names.get(r.mac), mac: r.mac })));
}

const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
// "Mon 5 Jan 2026" of a gateway's date, YYYY-MM-DD, read as a date.
function longDate(day) {
	const d = new Date(day + 'T00:00:00Z');
	return ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'][d.getUTCDay()] + ' ' + d.getUTCDate() + ' ' +
		months[d.getUTCMonth()] + ' ' + d.getUTCFullYear();
}
// The day of the month under each column, with the month under the first
// column and under the 1st.
function dayLabel(day, first) {
	const n = Number(day.slice(8, 10)), m = months[Number(day.slice(5, 7)) - 1];
	return first || n === 1 ? n + '\n' + m : String(n);
}

// A stacked bar chart of bytes: one column per cols[i] ({key, title,
// label, segs: [{id, bytes, colour, name}]}), a byte axis with units on the
// left, the labels under the columns, and a column's figures on hover.
function stackChart(el, cols) {
	let max = 0;
	for (const c of cols) max = Math.max(max, c.segs.reduce((n, s) => n + s.bytes, 0));
	const top = niceCeiling(max);
	const yaxis = document.createElement('div');
	yaxis.className = 'yaxis';
	const plot = document.createElement('div');
	plot.className = 'plot';
	for (let i = 0; i <= 4; i++) {
		const at = i / 4;
		const label = document.createElement('span');
		label.style.bottom = (100 * at) + '%';
		label.textContent = humanBytes(Math.round(top * at));
		yaxis.append(label);
		if (i) {
			const line = document.createElement('div');
			line.className = 'grid';
			line.style.bottom = (100 * at) + '%';
			plot.append(line);
		}
	}
	const xaxis = document.createElement('div');
	xaxis.className = 'xaxis';
	const tip = document.createElement('div');
	tip.className = 'tip';
	tip.hidden = true;
	for (const c of cols) {
		const col = document.createElement('div');
		col.className = 'day';
		col.dataset.day = c.key;
		let sum = 0;
		for (const s of c.segs) {
			const seg = document.createElement('div');
			seg.className = 'seg';
			seg.dataset.mac = s.id;
			seg.dataset.bytes = String(s.bytes);
			seg.style.height = (top ? 100 * s.bytes / top : 0) + '%';
			seg.style.background = s.colour;
			col.append(seg);
			sum += s.bytes;
		}
		col.dataset.total = String(sum);
		col.addEventListener('mouseenter', () => showTip(tip, el, col, c, sum));
		col.addEventListener('mouseleave', () => { tip.hidden = true; });
		plot.append(col);
		const x = document.createElement('span');
		x.textContent = c.label;
		x.style.whiteSpace = 'pre';
		xaxis.append(x);
	}
	el.replaceChildren(yaxis, plot, xaxis, tip);
}
function showTip(tip, el, col, c, sum) {
	const lines = [];
	const head = document.createElement('strong');
	head.textContent = c.title;
	lines.push(head);
	for (const s of [...c.segs].sort((a, b) => b.bytes - a.bytes)) {
		const line = document.createElement('div');
		const who = document.createElement('bdi');
		who.textContent = s.name;
		const n = document.createElement('span');
		n.textContent = humanBytes(s.bytes);
		line.append(who, n);
		lines.push(line);
	}
	const total = document.createElement('div');
	const t1 = document.createElement('span'), t2 = document.createElement('span');
	t1.textContent = 'all';
	t2.textContent = humanBytes(sum);
	total.append(t1, t2);
	lines.push(total);
	tip.replaceChildren(...lines);
	tip.hidden = false;
	const box = el.getBoundingClientRect(), at = col.getBoundingClientRect();
	const left = Math.min(at.left - box.left + at.width + 4, box.width - tip.offsetWidth - 4);
	tip.style.left = Math.max(4, left) + 'px';
	tip.style.top = '4px';
}
// The smallest of 1, 2 and 5 times a power of ten (in bytes, of 1024 where
// the unit is) at or above n: the byte axis's top.
function niceCeiling(n) {
	if (n <= 0) return 1024;
	let unit = 1;
	while (n / unit >= 1024 && unit < 2 ** 50) unit *= 1024;
	const v = n / unit, p = 10 ** Math.floor(Math.log10(v));
	for (const f of [1, 2, 2.5, 5, 10]) if (v <= f * p) return f * p * unit;
	return 10 * p * unit;
}
// Legend items: a swatch, the name as the tables give it, and the MAC.
function legend(el, items) {
	el.replaceChildren(...items.map((it) => {
		const item = document.createElement('span');
		const sw = document.createElement('span');
		sw.className = 'swatch';
		sw.style.background = it.colour;
		const name = document.createElement('bdi');
		name.className = 'who';
		name.textContent = it.name;
		item.append(sw, name);
		if (it.mac) {
			const mac = document.createElement('span');
			mac.className = 'mac';
			mac.textContent = it.mac;
			item.append(mac);
		}
		return item;
	}));
}

// The last 48 hours by hour, stacked by host or by group, in the gateway's
// hours (the server names them).
async function loadHours() {
	const byGroup = $('hours-by').value === 'group';
	const since = Math.floor(Date.now() / 1000) - 47 * 3600;
	let j;
	try {
		// In pages of whole hours, as small as the usage view's.
		const rows = [];
		for (let from = since; from !== null;) {
			j = await getJSON('/api/usage?by=hour&limit=' + usageRows + '&since=' + from +
				(byGroup ? '&group=1' : ''));
			rows.push(...j.rows);
			from = j.later;
		}
		j.rows = rows;
	} catch (e) {
		$('hours-section').hidden = true;
		return;
	}
	$('hours-section').hidden = false;
	// The gateway's offset from UTC, from an hour it named: the labels of the
	// hours without a row.
	let offset = null;
	for (const r of j.rows) {
		const [d, t] = r.period.split(' ');
		offset = Date.parse(d + 'T' + t + ':00Z') - r.hour * 1000;
		break;
	}
	const ids = [], names = new Map(), byHour = new Map();
	for (const r of j.rows) {
		const id = byGroup ? (r.group === null ? '' : r.group) : r.mac;
		if (!names.has(id)) {
			ids.push(id);
			if (byGroup) names.set(id, r.group === null ? 'in no group' : r.group);
			else {
				const h = state.hosts.find((x) => x.mac === r.mac);
				const n = h ? h.name : r.name;
				names.set(id, n === null || n === undefined ? '-' : n);
			}
		}
		if (!byHour.has(r.hour)) byHour.set(r.hour, []);
		byHour.get(r.hour).push({ id, bytes: r.down + r.up });
	}
	ids.sort();
	const colour = new Map(ids.map((id, i) => [id, palette[i % palette.length]]));
	const cols = [];
	const first = j.since, now = Math.floor(Date.now() / 1000);
	for (let t = first; t <= now + 1 && cols.length < 49; t += 3600) {
		const local = new Date(t * 1000 + (offset === null ? 0 : offset));
		const hh = local.getUTCHours();
		const day = local.toISOString().slice(0, 10);
		const label = hh === 0 ? '00\n' + day.slice(8, 10) + ' ' + months[local.getUTCMonth()] : hh % 6 === 0 ? String(hh).padStart(2, '0') : '';
		const segs = (byHour.get(t) || []).map((s) => ({ ...s, colour: colour.get(s.id), name: names.get(s.id) }));
		cols.push({ key: String(t), title: longDate(day) + ', ' + String(hh).padStart(2, '0') + ':00', label, segs });
	}
	stackChart($('hours'), cols);
	legend($('hours-legend'), ids.map((id) => ({ colour: colour.get(id), name: names.get(id), mac: byGroup ? '' : id })));
	$('hours-note').textContent = j.rows.length ? '' : 'No usage recorded in the last 48 hours.';
}

function start() {
	for (const th of $('hosts').tHead.rows[0].cells) {
		th.addEventListener('click', () => {
			const k = th.dataset.key;
			if (state.sortKey === k) state.reverse = !state.reverse;
			else { state.sortKey = k; state.reverse = false; }
			renderHosts();
		});
	}
	$('hosts').tBodies[0].addEventListener('click', (ev) => {
		const tr = ev.target.closest('tr');
		if (tr && tr.dataset.group !== undefined) {
			const g = tr.dataset.group;
			if (state.open.has(g)) state.open.delete(g); else state.open.add(g);
			renderHosts();
		} else if (tr && tr.dataset.mac) {
			selectHost(tr.dataset.mac);
		}
	});
	$('usage-by').addEventListener('change', usageFromStart);
	$('usage-start').addEventListener('change', usageFromStart);
	$('usage-older').addEventListener('click', usageOlder);
	$('usage-newer').addEventListener('click', usageNewer);
	$('hours-by').addEventListener('change', loadHours);
	window.addEventListener('resize', resizeCharts);
	getJSON('/api/recent').then((j) => {
		state.total = j.total;
		state.window = Math.max(state.window, j.total.time.length);
	}).catch(() => {}).finally(() => {
		if (state.total.time.length) state.lastTime = state.total.time[state.total.time.length - 1];
		poll();
		loadUsage();
		// Only the newest page changes.
		setInterval(() => { if (!usagePage.to) loadUsage(); }, 60000);
		loadQuotas();
		setInterval(loadQuotas, 10000);
		loadHours();
		setInterval(loadHours, 60000);
	});
}

start();
