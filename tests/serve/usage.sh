#!/usr/bin/env bash
# /api/usage over a history of 40 days and 3 hosts, and 10 hours of the
# last 48 (a listing that does not change, so the server's answer is the
# file's): pages of whole periods that add up to what quorvane usage reads,
# ranges of days, pages of whole hours, and refused ranges and bounds.
# Usage: usage.sh QUORVANE BUILD-DIR QUORVANE-SIM. Exit 77 (skipped)
# without python3.
set -euo pipefail
quorvane=$1
# shellcheck disable=SC2034 # lib.sh runs it
sim=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/serve/lib.sh
. "$here/lib.sh"

export TZ=UTC
PYTHONPATH="$here/../support" python3 - "$work" <<'PY'
import sys
import history_schema
work = sys.argv[1]
with open(f"{work}/listing", "w") as f:
    f.write("mac:  ifname  is_ap  assoc  online_timer  ageing_timer  rx_bytes  tx_bytes  "
            "rx_rate  tx_rate  max_rx_rate  max_tx_rate  \n")
db = history_schema.create(f"{work}/history.db")
for d in range(40):
    day = f"2025-{11 + d // 30:02d}-{d % 30 + 1:02d}"
    for i, mac in enumerate(["02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03"]):
        if (d + i) % 4:
            db.execute("INSERT INTO daily VALUES (?, ?, ?, ?)", (mac, day, 1000 * d + i, d))
import time
hour0 = int(time.time()) // 3600 * 3600
for k in range(1, 11):
    for i, mac in enumerate(["02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03"]):
        if (k + i) % 3:
            db.execute("INSERT INTO hourly VALUES (?, ?, ?, ?)", (mac, hour0 - 3600 * k, 100 * k + i, k))
db.commit()
PY
start_serve --db "$work/history.db" --proc "$work/listing" --leases /dev/null --arp /dev/null
"$quorvane" usage --db "$work/history.db" --json >"$work/day.json"
"$quorvane" usage --db "$work/history.db" --by month --month-start 20 --json >"$work/month.json"
python3 - "$port" "$work" <<'PY'
import json, sys, urllib.error, urllib.request
port, work = sys.argv[1], sys.argv[2]
def get(query):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/usage?{query}") as r:
            return r.status, json.load(r)
    except urllib.error.HTTPError as e:
        return e.code, json.load(e)
strip = lambda rows: [(r["period"], r["mac"], r["down"], r["up"]) for r in rows]
for query, whole in (("by=day", "day.json"), ("by=month&month_start=20", "month.json")):
    want = strip(json.load(open(f"{work}/{whole}")))
    for limit in (1, 4, 7, 1000):
        joined, to, pages = [], None, 0
        while True:
            status, j = get(f"{query}&limit={limit}" + (f"&to={to}" if to else ""))
            assert status == 200, (query, status, j)
            periods = {r["period"] for r in j["rows"]}
            assert len(j["rows"]) <= limit or len(periods) == 1, (query, limit, j)
            assert not joined or j["rows"][-1]["period"] < joined[0][0], (query, limit)
            joined = strip(j["rows"]) + joined
            pages += 1
            if j["earlier"] is None:
                break
            assert j["earlier"] < min(periods), j
            to = j["earlier"]
        assert joined == want, (query, limit, joined, want)
    # No range, no limit: the newest page, bounded as any other.
    status, j = get(query)
    assert status == 200 and j["earlier"] is None and strip(j["rows"]) == want, j
status, j = get("by=day&from=2025-11-28&to=2025-12-02&mac=02:00:00:00:00:02")
assert status == 200 and j["from"] == "2025-11-28" and j["to"] == "2025-12-02", j
days = json.load(open(f"{work}/day.json"))
assert strip(j["rows"]) == strip(r for r in days if "2025-11-28" <= r["period"] <= "2025-12-02"
                                 and r["mac"] == "02:00:00:00:00:02"), j
assert len(j["rows"]) == 3, j
# By month over a range: its days alone, in the months they belong to.
status, j = get("by=month&from=2025-11-28&to=2025-12-02")
want = {}
for r in days:
    if "2025-11-28" <= r["period"] <= "2025-12-02":
        key = (r["period"][:8] + "01", r["mac"])
        want[key] = want.get(key, 0) + r["down"]
assert {(r["period"], r["mac"]): r["down"] for r in j["rows"]} == want and len(want) == 6, (j, want)
for query in ("from=2025-02-29", "to=2025-13-01", "from=2025-1-05", "from=%202025-01-05", "to=9999-99-99",
              "from=2025-12-02&to=2025-11-30", "limit=0", "limit=8193", "limit=-1", "limit=1e3", "from="):
    status, j = get(query)
    assert status == 400 and j["error"], (query, status, j)
# The last hours in pages of whole hours, oldest first, that add up to them all.
status, whole = get("by=hour")
assert status == 200 and whole["later"] is None and len(whole["rows"]) > 10, whole
for limit in (1, 2, 5):
    joined, since = [], whole["since"]
    while since is not None:
        status, j = get(f"by=hour&limit={limit}&since={since}")
        assert status == 200, j
        hours = {r["hour"] for r in j["rows"]}
        assert j["rows"] and (len(j["rows"]) <= limit or len(hours) == 1), (limit, j)
        assert j["later"] is None or j["later"] > max(hours), j
        joined += j["rows"]
        since = j["later"]
    assert joined == whole["rows"], (limit, joined, whole["rows"])
for query in ("by=hour&limit=0", "by=hour&from=2025-11-01"):
    status, j = get(query)
    assert status == 400 and j["error"], (query, status, j)
print("usage api: pages, ranges and refusals as documented")
PY
