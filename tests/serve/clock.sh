#!/usr/bin/env bash
# quorvane serve while its wall clock is stepped forward, back and forward
# again (libfaketime, re-reading its offset at every call; the monotonic
# clock left alone), in a zone of +5:45: the bytes of a listing written here
# must be in the history once each, on the local day the clock showed when
# they were read. The expected days come from Python's own zone data.
# Usage: clock.sh QUORVANE BUILD-DIR QUORVANE-SIM. Exit 77 (skipped) without libfaketime
# or python3.
set -euo pipefail
quorvane=$1
command -v python3 >/dev/null || { echo "skipped: python3 is not installed"; exit 77; }
faketime_lib=
for f in /usr/lib/*/faketime/libfaketime.so.1 /usr/lib/faketime/libfaketime.so.1; do
	[ -f "$f" ] && faketime_lib=$f && break
done
[ -n "$faketime_lib" ] || { echo "skipped: libfaketime is not installed (apt install libfaketime)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The header line the module writes, from the module itself.
header=$(printf 'load\ncat /proc/quorvane\n' | "$3" run -)

python3 - "$quorvane" "$faketime_lib" "$work" "$header" <<'PY'
import datetime, json, os, signal, socket, subprocess, sys, time, urllib.request, zoneinfo
quorvane, lib, work, header = sys.argv[1:]
header += "\n"
zone = "Asia/Kathmandu"
tz = zoneinfo.ZoneInfo(zone)
listing, clock = f"{work}/quorvane", f"{work}/clock"

def write(path, text):
    with open(path + ".new", "w") as f:
        f.write(text)
    os.rename(path + ".new", path)

stepped = None  # (the clock's time, ours) at the last step
def set_clock(local):
    """Steps serve's wall clock so that it shows `local` (naive, in the zone) now."""
    global stepped
    target = local.replace(tzinfo=tz).timestamp()
    write(clock, "%+d\n" % round(target - time.time()))
    stepped = (target, time.time())

def read_since_step(j):
    """Whether /api/hosts comes from a reading under the clock of the last step."""
    target, at = stepped
    return j["ok"] and target - 2 <= j["time"] <= target + (time.time() - at) + 2

def until(what, ok, bound=60):
    """Polls /api/hosts until ok(its JSON): serve reads every 2 s, the bound is for a slow machine."""
    end = time.monotonic() + bound
    while time.monotonic() < end:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/hosts", timeout=10) as r:
                if ok(json.load(r)):
                    return
        except OSError:
            pass
        time.sleep(0.1)
    raise AssertionError(f"serve did not {what} in {bound} s: " + open(f"{work}/serve.err").read())

learned = None
def set_counters(rx, tx):
    online = 2 * int((time.monotonic() - learned) / 2)
    write(listing, header + f"02:00:00:00:00:0A  br-lan  0  1  {online}  0  {rx}  {tx}  0  0  0  0  \n")

s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
phases = [  # where the clock is stepped to, local time
    datetime.datetime(2026, 3, 1, 0, 0, 30),
    datetime.datetime(2026, 3, 1, 2, 0, 30),    # forward 2 h
    datetime.datetime(2026, 2, 28, 0, 0, 30),   # back a day
    datetime.datetime(2026, 4, 10, 0, 0, 30),   # forward 40 days
    datetime.datetime(2026, 4, 9, 23, 58, 0),   # back 2.5 minutes, across midnight
    datetime.datetime(2027, 4, 10, 0, 0, 30),   # forward a year
]
set_clock(phases[0])
write(listing, header)
env = dict(os.environ, TZ=zone, LD_PRELOAD=lib, FAKETIME_TIMESTAMP_FILE=clock,
           FAKETIME_NO_CACHE="1", FAKETIME_DONT_FAKE_MONOTONIC="1",
           ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
err = open(f"{work}/serve.err", "w")
serve = subprocess.Popen([quorvane, "serve", "--listen", f"127.0.0.1:{port}", "--db", f"{work}/h.db",
                          "--commit-interval", "1", "--proc", listing, "--arp", "/dev/null",
                          "--ethers", "/dev/null", "--leases", "/dev/null", "--aliases", "/dev/null"],
                         env=env, stderr=err)
until("read the listing without hosts", read_since_step)  # a history with no host yet
want, rx, tx = {}, 0, 0
learned = time.monotonic()
for k, local in enumerate(phases):
    set_clock(local)
    until(f"read under the clock of {local}", read_since_step)
    down, up = 1000 * (k + 1) + k, 100 * (k + 1)
    rx, tx = rx + down, tx + up
    set_counters(rx, tx)
    # read before the next step
    until(f"read {rx} bytes at {local}", lambda j: read_since_step(j) and
          [h["rx_bytes"] for h in j["hosts"]] == [rx])
    day = local.date().isoformat()
    d = want.setdefault(day, [0, 0])
    d[0] += down; d[1] += up
serve.send_signal(signal.SIGTERM)
rc = serve.wait(timeout=20)
err.close()
said = open(f"{work}/serve.err").read()
assert rc == 0, f"serve exited {rc}: {said}"
out = subprocess.run([quorvane, "usage", "--db", f"{work}/h.db", "--json", "--aliases", "/dev/null",
                      "--arp", "/dev/null", "--ethers", "/dev/null", "--leases", "/dev/null"],
                     env=dict(os.environ, TZ=zone), check=True, capture_output=True, text=True).stdout
got = {r["period"]: [r["down"], r["up"]] for r in json.loads(out)}
print("booked:", got)
assert got == want, f"the history booked {got}, the listing moved {want}"
PY
