#!/usr/bin/env bash
# serve --on-event with the web hook of docs/events.md, as written there,
# run by busybox's sh and wget against a hook on loopback: the demo's
# desktop crosses 90 % and then 100 % of a quota of 30 MB (which takes it
# about 30 s: 10 % of it is more than it moves in one reading), and the hook gets
# each event's JSON. Usage: events.sh QUORVANE BUILD-DIR QUORVANE-SIM.
# Exit 77 (skipped) without python3 or busybox.
set -euo pipefail
quorvane=$1
# shellcheck disable=SC2034 # lib.sh runs it
sim=$3
here=$(cd "$(dirname "$0")" && pwd)
command -v busybox >/dev/null || { echo "skipped: busybox is not installed"; exit 77; }
# shellcheck source=tests/serve/lib.sh
. "$here/lib.sh"

# The hook's script from the docs, its first line busybox's sh, its URL ours.
hook_port=$(free_port)
awk '/^    # \/etc\/quorvane\/notify-hook/ { on = 1 } on && /^$/ { exit } on { sub(/^    /, ""); print }' \
	"$here/../../docs/events.md" >"$work/body"
grep -q 'wget' "$work/body" || { echo "no hook script in docs/events.md"; exit 1; }
{
	echo "#!$(command -v busybox) sh"
	echo 'wget() { busybox wget "$@"; }'
	sed "s|https://hooks.example.net/quorvane|http://127.0.0.1:$hook_port/hook|" "$work/body"
} >"$work/hook"
chmod +x "$work/hook"
python3 - "$hook_port" "$work/posted" <<'PY' &
import http.server, sys
port, out = int(sys.argv[1]), sys.argv[2]
class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(out, "ab") as f:
            f.write(self.headers.get("Content-Type", "").encode() + b" " + body + b"\n")
        self.send_response(204)
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", port), Hook).serve_forever()
PY
pids+=("$!")

start_gateway
printf '%s\n' 'default none' '02:00:00:00:00:10 30M' >"$work/quotas"
start_serve --db "$work/h.db" --quotas "$work/quotas" --on-event "$work/hook"
for _ in $(seq 900); do
	[ "$(grep -c '"threshold":100' "$work/posted" 2>/dev/null)" -ge 1 ] && break
	sleep 0.1
done
python3 - "$work/posted" <<'PY'
import json, sys
lines = open(sys.argv[1]).read().splitlines()
events = []
for l in lines:
    kind, body = l.split(" ", 1)
    assert kind == "application/json", l
    events.append(json.loads(body))
quota = [e for e in events if e["event"] == "quota"]
assert [e["threshold"] for e in quota] == [90, 100], events
assert all(e["mac"] == "02:00:00:00:00:10" and e["name"] == "desktop" and e["quota"] == 30000000 for e in quota), quota
print("the hook got", len(events), "events:", ", ".join(f'{e["event"]} {e.get("threshold", "")}' for e in events))
PY
if grep -q "event .*: " "$work/serve.err"; then echo "serve logged a failed run:"; cat "$work/serve.err"; exit 1; fi
