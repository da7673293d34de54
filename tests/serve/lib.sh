# shellcheck shell=bash
# What the serve scripts share: sourced after `set -euo pipefail` with
# $quorvane and $sim (quorvane-sim) set. It makes the work directory $work,
# kills what the script started on exit and removes $work, runs the demo
# gateway and starts servers on free loopback ports.
: "${quorvane:?the sourcing script sets it}" "${sim:?the sourcing script sets it}"
command -v python3 >/dev/null || { echo "skipped: python3 is not installed"; exit 77; }

work=$(mktemp -d)
pids=()
cleanup() {
	for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
	wait 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT

# The demo gateway in real time, its files in $work/gw, changed every 2 s,
# for longer than any of the scripts runs (cleanup ends it). The demo's
# hosts and their traffic are in tools/quorvane-sim/demo.cpp.
start_gateway() {
	mkdir "$work/gw"
	"$sim" demo --realtime --seconds 900 --export "$work/gw" >"$work/demo.log" &
	pids+=("$!")
	local _
	for _ in $(seq 100); do
		[ -f "$work/gw/quorvane" ] && [ -f "$work/gw/arp" ] && [ -f "$work/gw/dhcp.leases" ] && [ -f "$work/gw/neigh6" ] && return
		sleep 0.1
	done
	echo "the demo gateway wrote no files:"; cat "$work/demo.log"; exit 1
}

# A loopback port nobody listens on now, as the kernel picks it.
free_port() {
	python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_serve ARGS...: quorvane serve on a free port over the demo's files,
# ARGS added; sets $port and $serve_pid (also in $pids), its standard error
# goes to $work/serve.err. Another program may take the port between
# free_port and the bind: then it tries another.
start_serve() {
	local _ said
	touch "$work/serve.err"
	for _ in 1 2 3 4 5; do
		port=$(free_port)
		# Only what this server says counts: an earlier one may have had the port.
		said=$(($(wc -l <"$work/serve.err") + 1))
		"$quorvane" serve --listen "127.0.0.1:$port" --proc "$work/gw/quorvane" --arp "$work/gw/arp" \
			--leases "$work/gw/dhcp.leases" --ethers /dev/null "$@" 2>>"$work/serve.err" &
		serve_pid=$!
		pids+=("$serve_pid")
		for _ in $(seq 100); do
			grep -q "listening on http://127.0.0.1:$port/" < <(tail -n +$said "$work/serve.err") && return
			kill -0 $serve_pid 2>/dev/null || break
			sleep 0.1
		done
		kill $serve_pid 2>/dev/null || true
		wait $serve_pid 2>/dev/null || true
	done
	echo "quorvane serve did not start:"; cat "$work/serve.err"; exit 1
}
