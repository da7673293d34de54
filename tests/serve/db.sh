#!/usr/bin/env bash
# The history file of quorvane serve, shared and full: a second server on
# the same --db refuses to start and says why while a reader goes on
# reading; a server whose last commit fails at exit (its file system full)
# exits non-zero and says what was not saved.
# Usage: db.sh QUORVANE BUILD-DIR QUORVANE-SIM. Exit 77 (skipped) without
# python3; the full file system is skipped where no mount namespace can be
# made.
set -euo pipefail
quorvane=$1
# shellcheck disable=SC2034 # lib.sh runs it
sim=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/serve/lib.sh
. "$here/lib.sh"

start_gateway
start_serve --db "$work/history.db"
first=$serve_pid
# The first server commits once it has read; the reader needs a history.
kill -0 "$first"
status=0
timeout 10 "$quorvane" serve --listen 127.0.0.1:"$(free_port)" --db "$work/history.db" --proc "$work/gw/quorvane" \
	--aliases /dev/null 2>"$work/second.err" || status=$?
[ "$status" -eq 1 ] || { echo "the second server exited $status:"; cat "$work/second.err"; exit 1; }
grep -q "history $work/history.db is in use by another quorvane serve" "$work/second.err" ||
	{ echo "the second server did not say why:"; cat "$work/second.err"; exit 1; }
kill -0 "$first" || { echo "the first server is gone"; exit 1; }
kill -TERM "$first"
wait "$first"
"$quorvane" usage --db "$work/history.db" --json >/dev/null
# The lock went with the first server.
start_serve --db "$work/history.db"
kill -TERM "$serve_pid"
wait "$serve_pid"

# A tmpfs of its own in a mount namespace (as root, or as a user mapped to
# root where user namespaces are allowed), filled up while serve runs.
if [ "$(id -u)" -eq 0 ]; then ns=(unshare --mount); else ns=(unshare --mount --map-root-user); fi
if ! "${ns[@]}" true 2>/dev/null; then
	echo "skipped the full file system: no mount namespace here"
	exit 0
fi
mkdir "$work/small"
port=$(free_port)
status=0
# shellcheck disable=SC2016 # expanded by the inner shell
"${ns[@]}" bash -euo pipefail -c '
	quorvane=$1 work=$2 port=$3
	mount -t tmpfs -o size=2m tmpfs "$work/small"
	"$quorvane" serve --listen 127.0.0.1:$port --db "$work/small/history.db" --proc "$work/gw/quorvane" \
		--aliases /dev/null --commit-interval 3600 2>"$work/full.err" &
	pid=$!
	for _ in $(seq 100); do grep -q listening "$work/full.err" && break; sleep 0.1; done
	sleep 5 # readings of the demo'"'"'s traffic, not yet written
	dd if=/dev/zero of="$work/small/filler" bs=4k 2>/dev/null || true
	kill -TERM $pid
	wait $pid' _ "$quorvane" "$work" "$port" || status=$?
cat "$work/full.err"
[ "$status" -eq 1 ] || { echo "serve exited $status after its last commit failed"; exit 1; }
grep -Eq "not saved: [0-9]+ bytes down and [0-9]+ up of [0-9]+ hosts? since " "$work/full.err" ||
	{ echo "serve did not say what was not saved"; exit 1; }
