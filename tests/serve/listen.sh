#!/usr/bin/env bash
# quorvane serve on several addresses at once (--listen given twice): both
# answer the same reading; a second address that cannot be bound stops the
# start with a message, and nothing is left listening on the first.
# Usage: listen.sh QUORVANE BUILD-DIR QUORVANE-SIM. Exit 77 (skipped) without python3.
set -euo pipefail
quorvane=$1
sim=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
command -v curl >/dev/null || { echo "skipped: curl is not installed"; exit 77; }

start_gateway
second=$(free_port)
start_serve --no-history --listen "127.0.0.2:$second"
grep -q "listening on http://127.0.0.2:$second/" "$work/serve.err" ||
	{ echo "FAIL: serve did not say it listens on the second address"; cat "$work/serve.err"; exit 1; }
a=$(curl -sf "http://127.0.0.1:$port/api/hosts" | head -c 30)
b=$(curl -sf "http://127.0.0.2:$second/api/hosts" | head -c 30)
if [ "${a:0:8}" != '{"time":' ] || [ "${b:0:8}" != '{"time":' ]; then
	echo "FAIL: both addresses answer /api/hosts: '$a' '$b'"; exit 1
fi
kill $serve_pid
wait $serve_pid 2>/dev/null || true

# The second address is taken: serve fails at once, the first is closed.
first=$(free_port)
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.2", int(sys.argv[1]))); s.listen(); time.sleep(30)' "$second" &
pids+=("$!")
for _ in $(seq 50); do
	python3 -c 'import socket, sys
s = socket.socket()
sys.exit(0 if s.connect_ex(("127.0.0.2", int(sys.argv[1]))) == 0 else 1)' "$second" && break
	sleep 0.1
done
rc=0
timeout 20 "$quorvane" serve --no-history --listen "127.0.0.1:$first" --listen "127.0.0.2:$second" \
	--proc "$work/gw/quorvane" --arp "$work/gw/arp" --ethers /dev/null 2>"$work/taken.err" || rc=$?
[ "$rc" = 1 ] || { echo "FAIL: serve with a taken address exits 1, not $rc"; cat "$work/taken.err"; exit 1; }
grep -q 'serve: cannot listen on 127.0.0.2:' "$work/taken.err" ||
	{ echo "FAIL: the message names the address taken:"; cat "$work/taken.err"; exit 1; }
! grep -q 'listening on' "$work/taken.err" ||
	{ echo "FAIL: serve said it listens although it did not start:"; cat "$work/taken.err"; exit 1; }

# A malformed second address is refused before anything is bound.
rc=0
"$quorvane" serve --no-history --listen "127.0.0.1:$first" --listen 127.0.0.2 2>"$work/bad.err" || rc=$?
if [ "$rc" != 2 ] || ! grep -q -- '--listen needs ADDR:PORT' "$work/bad.err"; then
	echo "FAIL: a second --listen without a port is refused (exit $rc):"; cat "$work/bad.err"; exit 1
fi
echo "serve listens on every --listen address: 1 passed, 0 failed"
