#!/usr/bin/env bash
# The monitoring stack of deploy/ end to end, with real parts: two quorvane
# serve instances over the demo gateway of quorvane-sim stand for two
# gateways; a real Prometheus scrapes them with deploy/prometheus's rules
# loaded, sends its alerts to a real Alertmanager and remote-writes to a real
# VictoriaMetrics.
#
#   - every query of deploy/grafana/quorvane.json returns data for both
#     gateways (a query over metrics that serve does not expose is listed as
#     waiting for them, and fails the test once serve has them);
#   - alerts of the rules reach Alertmanager (its API): where serve has
#     --quotas, QuorvaneHostOverQuota for a host with a quota set low; and
#     QuorvaneGatewayDown for a third serve that has no listing, and
#     QuorvaneTableFull for the gateway whose table is full, with the
#     rules' `for:` cut to seconds (promtool's tests check the durations);
#   - once the gateway stands still, each per-host series read back from
#     VictoriaMetrics equals what each serve exposes.
# Prometheus scrapes the gateways by name (home-gw, office-gw, cabin-gw),
# as a user's does, through name_proxy.py, which stands for the DNS: each
# serve answers its name because it is given --allow-host, and refuses one
# it is not given.
# Usage: stack.sh QUORVANE BUILD-DIR QUORVANE-SIM.
# Exit 77 (skipped) without prometheus, prometheus-alertmanager,
# victoria-metrics or python3.
set -euo pipefail
quorvane=$1
sim=$3 # quorvane-sim, for lib.sh
here=$(cd "$(dirname "$0")" && pwd)
deploy=$(cd "$here/../../deploy" && pwd)
for tool in prometheus prometheus-alertmanager victoria-metrics; do
	command -v $tool >/dev/null || { echo "skipped: $tool is not installed (apt install $tool)"; exit 77; }
done
# shellcheck source=tests/serve/lib.sh
. "$here/../serve/lib.sh"

# wait_ready URL PID LOG: the server answers URL, or the test ends.
wait_ready() {
	local _
	for _ in $(seq 300); do
		python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=1)' "$1" 2>/dev/null &&
			return
		kill -0 "$2" 2>/dev/null || break
		sleep 0.1
	done
	echo "$1 did not answer:"; tail -n 20 "$3"; exit 1
}

start_gateway
quotas=
if "$quorvane" serve --help 2>&1 | grep -q -- '--quotas'; then
	# the desktop's quota is over within seconds; the others have none
	printf '%s\n' '02:00:00:00:00:10 1k' >"$work/quotas"
	quotas=1
fi
printf '%s\n' '02:00:00:00:00:20 laptop-anna' >"$work/aliases"
# The table's figures as the module writes them (the demo writes none): the
# first gateway's table has room, the second's is full and refusing hosts.
printf '%s\n' 'hosts 5' 'max_hosts 8192' 'refused 0' 'no_memory 0' 'arp_miss 0' 'log_suppressed 0' >"$work/stats1"
printf '%s\n' 'hosts 5' 'max_hosts 5' 'refused 3' 'no_memory 0' 'arp_miss 2' 'log_suppressed 0' >"$work/stats2"
targets=()
names=(home-gw office-gw)
for gw in 1 2; do
	name=${names[gw - 1]}
	if [ -n "$quotas" ]; then
		start_serve --allow-host "$name" --db "$work/history$gw.db" --aliases "$work/aliases" --quotas "$work/quotas" --stats "$work/stats$gw"
	else
		start_serve --allow-host "$name" --no-history --aliases "$work/aliases" --stats "$work/stats$gw"
	fi
	targets+=("$name:$port")
done
# A gateway whose module is not loaded: quorvane_up 0.
: >"$work/down.err"
"$quorvane" serve --no-history --listen 127.0.0.1:"$(free_port)" --allow-host cabin-gw --proc "$work/absent" \
	--arp /dev/null --ethers /dev/null --leases /dev/null 2>"$work/down.err" &
pids+=($!)
for _ in $(seq 100); do grep -q 'listening on' "$work/down.err" && break; sleep 0.1; done
down=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\)/$|cabin-gw:\1|p' "$work/down.err")
[ -n "$down" ] || { echo "the third serve did not start:"; cat "$work/down.err"; exit 1; }

proxy_port=$(free_port)
python3 "$here/name_proxy.py" "$proxy_port" &
pids+=($!)
wait_ready "http://127.0.0.1:$proxy_port/" $! /dev/null

am_port=$(free_port)
cat >"$work/alertmanager.yml" <<YML
route:
  receiver: gateways
  group_by: [alertname, instance]
  group_wait: 1s
receivers:
  - name: gateways
YML
prometheus-alertmanager --config.file="$work/alertmanager.yml" --storage.path="$work/am" \
	--web.listen-address=127.0.0.1:"$am_port" --cluster.listen-address= >"$work/alertmanager.log" 2>&1 &
pids+=($!)
wait_ready "http://127.0.0.1:$am_port/-/ready" $! "$work/alertmanager.log"

vm_port=$(free_port)
victoria-metrics -storageDataPath="$work/vm" -httpListenAddr=127.0.0.1:"$vm_port" -retentionPeriod=1d \
	-search.disableCache -search.latencyOffset=0s >"$work/vm.log" 2>&1 &
pids+=($!)
wait_ready "http://127.0.0.1:$vm_port/health" $! "$work/vm.log"

sed 's/^\( *for:\) .*/\1 2s/' "$deploy/prometheus/quorvane.rules.yml" >"$work/rules.yml"
prom_port=$(free_port)
cat >"$work/prometheus.yml" <<YML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files: ['$work/rules.yml']
alerting:
  alertmanagers:
    - static_configs:
        - targets: ['127.0.0.1:$am_port']
remote_write:
  - url: http://127.0.0.1:$vm_port/api/v1/write
    queue_config: {batch_send_deadline: 1s}
scrape_configs:
  - job_name: quorvane
    proxy_url: http://127.0.0.1:$proxy_port
    static_configs:
      - targets: ['${targets[0]}', '${targets[1]}', '$down']
YML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
	--web.listen-address=127.0.0.1:"$prom_port" >"$work/prometheus.log" 2>&1 &
prom_pid=$!
# Prometheus ends first: with VictoriaMetrics gone it would try to send
# what it has left for a minute.
stop_prometheus() {
	kill $prom_pid 2>/dev/null || true
	wait $prom_pid 2>/dev/null || true
}
trap 'stop_prometheus; cleanup' EXIT
wait_ready "http://127.0.0.1:$prom_port/-/ready" $prom_pid "$work/prometheus.log"

python3 "$here/stack_check.py" --prometheus "127.0.0.1:$prom_port" --alertmanager "127.0.0.1:$am_port" \
	--victoria "127.0.0.1:$vm_port" --dashboard "$deploy/grafana/quorvane.json" \
	--gateways "${targets[0]},${targets[1]}" --down "$down" --proxy "127.0.0.1:$proxy_port" ${quotas:+--quotas} \
	--freeze "${pids[0]}"
