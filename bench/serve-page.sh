#!/usr/bin/env bash
# What the page costs quorvane serve with two years of history: 256 hosts
# with quotas, an hour row for each of the 45 days the history keeps hours
# and a day row for each day of the two years before (276 480 hourly and
# 175 360 daily rows).
#
#   bench/serve-page.sh QUORVANE [SECONDS]
#
# Prints, for each request the page makes (and the unranged /api/usage of an
# older client), the slowest time to the answer's head over ROUNDS (9)
# requests: the time the request held the event loop, as the answer is made
# whole before its first byte is sent. Then the slowest /metrics of one
# request every 50 ms for SECONDS (30) without the page and with a page that
# makes its first load (hosts, quotas, the period's days, the newest usage
# page, in its pages of 1000 rows, the last 48 hours) once a second, ten times as often as a
# page refreshes its quotas. Billing periods begin tomorrow's day of the
# month, so that the period so far is a whole month of days.
#
# Goals: no request over 20 ms; the slowest /metrics with the page at most
# 2 x the slowest without.
set -euo pipefail
quorvane=$1
seconds=${2:-30}
rounds=${ROUNDS:-9}
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

PYTHONPATH="$(dirname "$0")/../tests/support" python3 - "$work" <<'PY'
import sys, time
import history_schema
work = sys.argv[1]
n = 256
header = ("mac:  ifname  is_ap  assoc  online_timer  ageing_timer  rx_bytes  tx_bytes  "
          "rx_rate  tx_rate  max_rx_rate  max_tx_rate  \n")
macs = ["02:00:00:00:%02X:%02X" % (i >> 8, i & 255) for i in range(1, n + 1)]
with open(f"{work}/listing", "w") as f:
    f.write(header)
    for i, m in enumerate(macs):
        f.write(f"{m}  br-lan  0  1  {86400 + i}  0  {1000000 + i}  {1000 + i}  10  1  20  2  \n")
now = int(time.time())
hour0 = now - now % 3600
db = history_schema.create(f"{work}/history.db")
hours = [hour0 - 3600 * k for k in range(1, 45 * 24 + 1)]
db.executemany("INSERT INTO hourly VALUES (?, ?, 5000, 500)", ((m, h) for m in macs for h in hours))
oldest = min(hours)
days = [time.strftime("%Y-%m-%d", time.localtime(oldest - 86400 * k)) for k in range(1, 686)]
db.executemany("INSERT INTO daily VALUES (?, ?, 120000, 12000)", ((m, d) for m in macs for d in days))
db.commit()
db.close()
with open(f"{work}/quotas", "w") as f:
    f.write("default 100G\n")
    for m in macs[::4]:
        f.write(f"{m} 20G\n")
PY

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$quorvane" serve --listen 127.0.0.1:"$port" --db "$work/history.db" --proc "$work/listing" \
	--arp /dev/null --ethers /dev/null --leases /dev/null --aliases /dev/null \
	--quotas "$work/quotas" --month-start "$(date -d tomorrow +%-d)" 2>"$work/serve.err" &
pid=$!
for _ in $(seq 300); do grep -q listening "$work/serve.err" && break; sleep 0.1; done
python3 - "$port" "$rounds" "$seconds" <<'PY'
import http.client, json, sys, threading, time
port, rounds, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])

def get(path):
    """(seconds to the answer's head, seconds to its end, body)"""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    t = time.perf_counter()
    c.request("GET", path)
    r = c.getresponse()
    head = time.perf_counter() - t
    body = r.read()
    end = time.perf_counter() - t
    c.close()
    if r.status != 200:
        sys.exit(f"{path}: {r.status} {body[:200]!r}")
    return head, end, body

quotas = json.loads(get("/api/quotas")[2])
first, last = quotas[0]["first_day"], quotas[0]["last_day"]
usage = json.loads(get("/api/usage?by=day")[2])
newest = max(r["period"] for r in usage["rows"])
page = ["/", "/app.js", "/api/hosts", "/api/recent", "/api/quotas",
        f"/api/usage?by=day&from={first}&to={last}",
        f"/api/usage?by=day&limit=1000&from={first}&to={last}",
        f"/api/usage?by=day&limit=1000&from={newest}&to={last}",
        "/api/usage?by=day&month_start=1", "/api/usage?by=month&month_start=1",
        f"/api/usage?by=day&to={usage['earlier']}",
        "/api/usage?by=month&to=" + time.strftime("%Y-%m-%d", time.localtime(time.time() - 400 * 86400)),
        "/api/usage?mac=02:00:00:00:00:01&by=month",
        "/api/usage", f"/api/usage?by=hour&since={int(time.time()) - 47 * 3600}",
        f"/api/usage?by=hour&limit=1000&since={int(time.time()) - 47 * 3600}", "/metrics"]
worst = 0
for path in page:
    times, size = [], 0
    for _ in range(rounds):
        head, end, body = get(path)
        times.append(head)
        size = len(body)
    worst = max(worst, max(times))
    print(f"bench request {path} bytes {size} max_head_ms {max(times) * 1e3:.2f}")
print(f"bench request worst_head_ms {worst * 1e3:.2f}")

def page_load(stop):
    while not stop.is_set():
        t = time.perf_counter()
        get("/api/hosts")
        get("/api/quotas")
        to = last
        while to and to >= first:
            to = json.loads(get(f"/api/usage?by=day&limit=1000&from={first}&to={to}")[2])["earlier"]
        get("/api/usage?by=day&month_start=1&limit=1000")
        since = int(time.time()) - 47 * 3600
        while since is not None:
            since = json.loads(get(f"/api/usage?by=hour&limit=1000&since={since}")[2])["later"]
        stop.wait(max(0, 1 - (time.perf_counter() - t)))

def worst_metrics(with_page):
    stop = threading.Event()
    th = threading.Thread(target=page_load, args=(stop,)) if with_page else None
    if th:
        th.start()
    end = time.monotonic() + seconds
    worst = 0
    while time.monotonic() < end:
        worst = max(worst, get("/metrics")[1])
        time.sleep(0.05)
    stop.set()
    if th:
        th.join()
    return worst

without = worst_metrics(False)
with_page = worst_metrics(True)
print(f"bench metrics worst_ms_without_page {without * 1e3:.2f} worst_ms_with_page {with_page * 1e3:.2f} "
      f"ratio {with_page / without:.2f}")
PY
kill -TERM "$pid"
wait "$pid" || true
pid=
