#!/bin/sh
# quorvane top in a real terminal (tmux): one frame drawn from a listing,
# the s and q keys, and the terminal's settings restored after q, Ctrl-C
# and SIGTERM. Exits 77 (skipped) without tmux.
set -u
bin=$1 golden=$2
command -v tmux >/dev/null 2>&1 || { echo "skipped: tmux is not installed"; exit 77; }
work=$(mktemp -d)
n=0
sock=$work/tmux.0
cleanup() {
	for s in "$work"/tmux.*; do tmux -S "$s" kill-server 2>/dev/null; done
	rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- screen:"; cat "$work/screen" 2>/dev/null; exit 1; }

# The pane runs a shell that records the terminal's settings, runs top in
# the foreground (its pid in $work/pid), then records them again.
start() {
	cat >"$work/pane.sh" <<PANE
trap : INT
stty -g >"$work/before"
sh -c 'echo \$\$ >"$work/pid"; exec "$bin" top --proc "$golden/demo.listing" --arp "$golden/demo.arp" --leases "$golden/demo.leases" --aliases "$golden/demo.aliases" --ethers "$golden/demo.ethers"'
echo "status \$?" >"$work/status"
# written aside and renamed: the test reads it as soon as it exists
stty -g >"$work/after.new" && mv "$work/after.new" "$work/after"
sleep 60
PANE
	rm -f "$work/status" "$work/pid"
	# A server of its own each time: one that is shutting down may still
	# hold the socket.
	tmux -S "$sock" kill-server 2>/dev/null
	n=$((n + 1))
	sock=$work/tmux.$n
	tmux -S "$sock" new-session -d -x 100 -y 12 "sh $work/pane.sh"
	wait_for "sorted by"
}
screen() { tmux -S "$sock" capture-pane -p >"$work/screen"; }
wait_for() {
	i=0
	while [ $i -lt 50 ]; do
		screen
		grep -q "$1" "$work/screen" && return 0
		sleep 0.1
		i=$((i + 1))
	done
	fail "the screen never showed '$1'"
}
finished() {
	i=0
	while [ $i -lt 50 ] && [ ! -f "$work/after" ]; do sleep 0.1; i=$((i + 1)); done
	[ -f "$work/after" ] || fail "top did not end ($1)"
	cmp -s "$work/before" "$work/after" || fail "terminal settings not restored after $1"
	grep -q "$2" "$work/status" || fail "after $1: $(cat "$work/status"), expected $2"
	rm -f "$work/after"
}

start
# One frame: the totals, the keys, the header and the five hosts, busiest first.
grep -q '^5 hosts   down 1.95 Mbit/s   up 964 kbit/s' "$work/screen" || fail "no totals line"
grep -q '^NAME' "$work/screen" || fail "no table header"
sed -n 5p "$work/screen" | grep -q '^laptop .*02:00:00:00:00:10' || fail "laptop is not first"
[ "$(grep -c '02:00:00:00:00:' "$work/screen")" = 5 ] || fail "not five host lines"
cp "$work/screen" "$work/frame"
tmux -S "$sock" send-keys s
wait_for "sorted by down"
tmux -S "$sock" send-keys q
finished "q" "status 0"

start
tmux -S "$sock" send-keys C-c
finished "Ctrl-C" "status 130"

start
kill -TERM "$(cat "$work/pid")"
finished "SIGTERM" "status 143"

echo "top: one frame, keys s and q, terminal restored after q, Ctrl-C and SIGTERM"
cat "$work/frame"
