#!/usr/bin/env bash
# A real Prometheus scrapes quorvane serve over the demo gateway of
# quorvane-sim, and PromQL's rate() of the desktop's download counter must
# give the rate the demo's traffic makes over the query's window, within
# what the scrape interval allows; the host is also found by name through
# quorvane_host_info, and the rate gauge must be the server's reading.
# Usage: prometheus.sh QUORVANE BUILD-DIR QUORVANE-SIM.
# Exit 77 (skipped) without prometheus or python3.
set -euo pipefail
quorvane=$1
sim=$3
here=$(cd "$(dirname "$0")" && pwd)
command -v prometheus >/dev/null || { echo "skipped: prometheus is not installed (apt install prometheus)"; exit 77; }
. "$here/lib.sh"

start_gateway
# The phone gets a name with HTML in it, as its label value must carry it.
printf '%s\n' '02:00:00:00:00:50 <img src=x onerror=alert(1)>' >"$work/aliases"
start_serve --no-history --aliases "$work/aliases"

scrape_ms=500
range=30
for _ in 1 2 3 4 5; do
	prom_port=$(free_port)
	cat >"$work/prometheus.yml" <<YML
global:
  scrape_interval: ${scrape_ms}ms
  scrape_timeout: ${scrape_ms}ms
  evaluation_interval: 1s
scrape_configs:
  - job_name: quorvane
    static_configs:
      - targets: ['127.0.0.1:$port']
YML
	prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
		--web.listen-address="127.0.0.1:$prom_port" >"$work/prometheus.log" 2>&1 &
	prom_pid=$!
	pids+=("$prom_pid")
	ready=
	for _ in $(seq 100); do
		python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=1)' \
			"http://127.0.0.1:$prom_port/-/ready" 2>/dev/null && { ready=1; break; }
		kill -0 $prom_pid 2>/dev/null || break
		sleep 0.1
	done
	[ -n "$ready" ] && break
	kill $prom_pid 2>/dev/null || true
	wait $prom_pid 2>/dev/null || true
	rm -rf "$work/tsdb"
done
[ -n "$ready" ] || { echo "prometheus did not start:"; tail "$work/prometheus.log"; exit 1; }

# The truth is taken from the server itself, independently of Prometheus:
# the checker reads /api/hosts every 50 ms for a window and more, and notes
# when the desktop's reading changes. Each reading is a listing of the demo,
# whose sim time is the desktop's online_timer (it is online from the first
# step); its counter must be what the demo's schedule gives for that time.
#
# The demo sends the desktop download_wave[s % 10] packets of 1500 bytes
# every 100 ms of second s (tools/quorvane-sim/demo.cpp), so its counter at
# sim time t is C(t) = sum of wave[k / 10 % 10] * 1500 over the steps k < 10 t,
# 682500 bytes/s over every whole wave of 10 s.
#
# The query is evaluated at a time T 1 s after one of the server's readings,
# so that both T and T - range (range is a multiple of the 2 s period) lie
# 1 s from the server's changes. With a sample every scrape_ms ms (scrape s), Prometheus's
# first and last samples in the window are within `scrape` of its edges,
# where the counter stands still: it sees the whole increase
# D = C(t at T) - C(t at T - range) over a span between range - 2 scrape and
# range, and extrapolates it to the window. So rate() lies in
# [D / range, D / (range - 2 scrape)]: the expected value is D / range (the
# desktop's true mean rate over the window) and may be over by the factor
# range / (range - 2 scrape), about 3.4% here, and by nothing under.
python3 - "$port" "$prom_port" "$range" "$scrape_ms" <<'PY'
import json, sys, time, urllib.parse, urllib.request
serve, prom, rng, scrape = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]) / 1000
desktop = "02:00:00:00:00:10"
wave = [10, 25, 50, 80, 80, 80, 60, 40, 20, 10]

def model(t):
    """The desktop's download counter at sim time t s (whole seconds)."""
    return sum(wave[k // 10 % 10] * 1500 for k in range(int(t) * 10))

assert model(10) == 6825000

def get(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return json.load(r)

def query(q, at):
    j = get(f"http://127.0.0.1:{prom}/api/v1/query?" + urllib.parse.urlencode({"query": q, "time": f"{at:.3f}"}))
    assert j["status"] == "success", j
    return j["data"]["result"]

# Readings: [(wall time first seen, sim time, counter, rate)], one per change.
seen = []
last_poll = None
start = time.time()
while time.time() < start + rng + 6:
    before = time.time()
    h = next((x for x in get(f"http://127.0.0.1:{serve}/api/hosts")["hosts"] if x["mac"] == desktop), None)
    now = time.time()
    # The listing right after the load holds no host yet.
    assert h or not seen, "the desktop went missing"
    if not h:
        pass
    elif not seen or h["online_timer"] != seen[-1][1]:
        # The change happened between the poll before and this one.
        when = now if last_poll is None else (last_poll + now) / 2
        seen.append((when, h["online_timer"], h["rx_bytes"], h["rx_rate"]))
        assert h["rx_bytes"] == model(h["online_timer"]), f"desktop at t={h['online_timer']}: {h['rx_bytes']}, the schedule gives {model(h['online_timer'])}"
        assert h["rx_rate"] == (model(h["online_timer"]) - model(h["online_timer"] - 2)) // 2, h
    last_poll = before
    time.sleep(0.05)

def reading_at(w):
    r = [s for s in seen if s[0] <= w]
    assert r, f"no reading before {w}"
    return r[-1]

# The last change with a whole window of readings and scrapes before it.
changes = [s[0] for s in seen[1:]]
T = next(c + 1.0 for c in reversed(changes) if c + 1.0 <= time.time() - 0.5 and c + 1.0 - rng >= max(start + 2, seen[1][0] + 0.5))
for edge in (T, T - rng):
    gap = min(abs(edge - c) for c in changes)
    assert gap >= 0.6, f"the server's readings are not 2 s apart: a change {gap:.2f} s from the window's edge"
t_end, t_start = reading_at(T)[1], reading_at(T - rng)[1]
increase = model(t_end) - model(t_start)
expected = increase / rng
high = increase / (rng - 2 * scrape)
print(f"window: sim time {t_start} s to {t_end} s, desktop downloaded {increase} bytes")

up = query('up{job="quorvane"}', T)
assert up and up[0]["value"][1] == "1", f"target not up: {up}"
assert query("quorvane_up", T)[0]["value"][1] == "1"
assert query("quorvane_hosts", T)[0]["value"][1] == "5"
html = query('quorvane_host_info{mac="02:00:00:00:00:50"}', T)
assert html[0]["metric"]["name"] == "<img src=x onerror=alert(1)>", html

q = f'rate(quorvane_host_download_bytes_total{{mac="{desktop}"}}[{rng}s])'
got = float(query(q, T)[0]["value"][1])
print(f"{q} = {got:.0f} (expected {expected:.0f}, at most {high:.0f})")
assert expected * (1 - 1e-9) <= got <= high * (1 + 1e-9), f"rate {got} outside [{expected}, {high}]"

# By name, as a dashboard selects it.
info = query('quorvane_host_info{name="desktop"}', T)
assert len(info) == 1 and info[0]["metric"]["mac"] == desktop, info
joined = query(f'rate(quorvane_host_download_bytes_total[{rng}s]) * on(mac) group_left(name) quorvane_host_info{{name="desktop"}}', T)
assert len(joined) == 1 and float(joined[0]["value"][1]) == got, joined

# The gauge is the rate of the server's reading at T.
gauge = float(query(f'quorvane_host_download_rate_bytes_per_second{{mac="{desktop}"}}', T)[0]["value"][1])
assert gauge == reading_at(T)[3], (gauge, reading_at(T))
print(f"by name through quorvane_host_info: desktop {float(joined[0]['value'][1]):.0f} bytes/s; gauge {gauge:.0f}")
PY
