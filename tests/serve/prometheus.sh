#!/usr/bin/env bash
# A real Prometheus scrapes quorvane serve over a simulated gateway whose busy
# host downloads 250000 bytes/s, and PromQL's rate() of its counter must give
# that within what the scrape interval allows.
# Usage: prometheus.sh QUORVANE BUILD-DIR. Exit 77 (skipped) without prometheus.
set -euo pipefail
quorvane=$1
here=$(cd "$(dirname "$0")" && pwd)
command -v prometheus >/dev/null || { echo "skipped: prometheus is not installed (apt install prometheus)"; exit 77; }
command -v python3 >/dev/null || { echo "skipped: python3 is not installed"; exit 77; }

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
serve_port=$((20000 + RANDOM % 20000))
prom_port=$((serve_port + 1))
"$quorvane" serve --listen 127.0.0.1:$serve_port --no-history --proc "$work/gw/quorvane" \
	--arp "$work/gw/arp" --leases "$work/gw/dhcp.leases" --aliases "$work/gw/aliases" \
	--ethers /dev/null 2>"$work/serve.err" &
pids+=($!)

scrape=1
range=20
cat >"$work/prometheus.yml" <<YML
global:
  scrape_interval: ${scrape}s
  evaluation_interval: ${scrape}s
scrape_configs:
  - job_name: quorvane
    static_configs:
      - targets: ['127.0.0.1:$serve_port']
YML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
	--web.listen-address=127.0.0.1:$prom_port >"$work/prometheus.log" 2>&1 &
pids+=($!)
# A window of samples, and a little more for the first scrape.
sleep $((range + 6))

python3 - "$prom_port" "$range" "$scrape" <<'PY'
import json, sys, urllib.parse, urllib.request
port, rng, scrape = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])

def query(q):
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": q})
    with urllib.request.urlopen(url, timeout=10) as r:
        j = json.load(r)
    assert j["status"] == "success", j
    return j["data"]["result"]

up = query('up{job="quorvane"}')
assert up and up[0]["value"][1] == "1", f"target not up: {up}"
assert query("quorvane_up")[0]["value"][1] == "1"
assert query("quorvane_hosts")[0]["value"][1] == "5"
info = query('quorvane_host_info{name="busy-pc"}')
assert len(info) == 1 and info[0]["metric"]["mac"] == "02:00:00:00:00:01", info
html = query('quorvane_host_info{mac="02:00:00:00:00:05"}')
assert html[0]["metric"]["name"] == "<img src=x onerror=alert(1)>", html

expected = 250000.0
# The counter grows in steps of 500000 bytes every 2 s; over a window of
# `rng` seconds sampled every `scrape` the estimate is off by at most one
# step over the span the samples cover.
tolerance = 500000.0 / (rng - 2 * scrape)
q = f'rate(quorvane_host_download_bytes_total{{mac="02:00:00:00:00:01"}}[{rng}s])'
got = float(query(q)[0]["value"][1])
print(f"{q} = {got:.0f} (expected {expected:.0f} +- {tolerance:.0f})")
assert abs(got - expected) <= tolerance, f"rate {got} outside {expected} +- {tolerance}"
joined = query('rate(quorvane_host_download_bytes_total[20s]) * on(mac) group_left(name) quorvane_host_info{name="busy-pc"}')
assert abs(float(joined[0]["value"][1]) - expected) <= tolerance, joined
gauge = float(query('quorvane_host_download_rate_bytes_per_second{mac="02:00:00:00:00:01"}')[0]["value"][1])
assert gauge == expected, gauge
print("by name through quorvane_host_info: busy-pc", f"{float(joined[0]['value'][1]):.0f}", "bytes/s; gauge", gauge)
PY
