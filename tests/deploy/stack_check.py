"""The checks of stack.sh against the running Prometheus, Alertmanager and
VictoriaMetrics (see there)."""
import argparse
import json
import os
import re
import signal
import sys
import time
import urllib.parse
import urllib.error
import urllib.request

p = argparse.ArgumentParser()
p.add_argument("--prometheus")
p.add_argument("--alertmanager")
p.add_argument("--victoria")
p.add_argument("--dashboard")
p.add_argument("--gateways")
p.add_argument("--down")
p.add_argument("--proxy", help="the proxy that reaches the gateways by name, as Prometheus does")
p.add_argument("--quotas", action="store_true")
p.add_argument("--freeze", type=int, help="pid of the demo gateway, stopped before the comparison")
a = p.parse_args()
gateways = a.gateways.split(",")
failures = []


def check(ok, what):
    print(("ok - " if ok else "not ok - ") + what)
    if not ok:
        failures.append(what)


direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
by_name = urllib.request.build_opener(urllib.request.ProxyHandler({"http": f"http://{a.proxy}"}))


def get(url, opener=direct):
    try:
        with opener.open(url, timeout=10) as r:
            return r.read().decode()
    except urllib.error.HTTPError as e:
        raise SystemExit(f"{url}: {e.code} {e.read().decode()}")


def query(q, at=None):
    args = {"query": q}
    if at is not None:
        args["time"] = f"{at:.3f}"
    j = json.loads(get(f"http://{a.prometheus}/api/v1/query?" + urllib.parse.urlencode(args)))
    assert j["status"] == "success", j
    return j["data"]["result"]


def until(seconds, what, fn):
    """fn() until it gives something true, for at most that long."""
    end = time.time() + seconds
    while True:
        v = fn()
        if v or time.time() > end:
            return v
        time.sleep(0.5)


SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def exposed(target):
    """serve's /metrics as {(name, frozenset(labels)): value}."""
    out = {}
    for line in get(f"http://{target}/metrics", by_name).splitlines():
        m = SAMPLE.match(line)
        if m:
            # an empty label is no label to Prometheus
            labels = frozenset((k, v.replace('\\"', '"').replace("\\\\", "\\")) for k, v in LABEL.findall(m.group(3) or "") if v)
            out[(m.group(1), labels)] = float(m.group(4))
    return out


# --- both gateways scraped, with 20 s of samples ------------------------
up = until(30, "up", lambda: len([r for r in query('up{job="quorvane"} == 1')
                                  if r["metric"]["instance"] in gateways]) == 2)
check(up, "Prometheus scrapes both gateways by name")
# What the names owe to --allow-host: a name serve was not given is refused.
try:
    by_name.open(f"http://elsewhere-gw:{gateways[0].rsplit(':', 1)[1]}/metrics", timeout=10)
    refused = None
except urllib.error.HTTPError as e:
    refused = e.code
check(refused == 421, f"serve refuses a name it was not given with 421 (got {refused})")
time.sleep(20)

# --- the dashboard's queries --------------------------------------------
names = {n for n, _ in exposed(gateways[0])}
dash = json.load(open(a.dashboard))
assert any(v["name"] == "instance" for v in dash["templating"]["list"]), "no instance variable"
var = dash["templating"]["list"][1]["query"]["query"]
m = re.match(r"label_values\((\w+), instance\)", var)
insts = {r["metric"]["instance"] for r in query(m.group(1))}
check(set(gateways) <= insts, f"the instance variable ({var}) offers both gateways: {sorted(insts)}")
waiting = []
# as Grafana puts a multi-value variable into a regex: escaped, in a
# PromQL string
regex = "|".join(re.escape(g).replace("\\", "\\\\") for g in gateways)
for panel in dash["panels"]:
    for t in panel["targets"]:
        expr = t["expr"].replace("$instance", regex).replace("$__rate_interval", "10s")
        used = set(re.findall(r"\bquorvane_[a-z_]+", expr))
        missing = used - names
        if missing:
            waiting.append(f"{panel['title']} ({', '.join(sorted(missing))})")
            continue
        result = query(expr)
        got = {r["metric"].get("instance") for r in result}
        check(set(gateways) <= got, f"dashboard '{panel['title']}' [{t['refId']}]: data for both gateways ({len(result)} series)")
for w in waiting:
    print(f"waiting for serve's metrics: dashboard '{w}'")

# --- alerts in Alertmanager ---------------------------------------------
def am_alerts():
    return json.loads(get(f"http://{a.alertmanager}/api/v2/alerts?active=true"))


def alert_of(name, **labels):
    return [x for x in am_alerts() if x["labels"].get("alertname") == name
            and all(x["labels"].get(k) == v for k, v in labels.items())]


got = until(60, "down", lambda: alert_of("QuorvaneGatewayDown", instance=a.down))
check(bool(got) and got[0]["labels"].get("severity") == "critical",
      f"QuorvaneGatewayDown for the gateway without a module reaches Alertmanager: {got[:1]}")
check(not any(x["labels"].get("instance") in gateways for x in alert_of("QuorvaneGatewayDown")),
      "no QuorvaneGatewayDown for the gateways that read their module")
got = until(30, "full", lambda: alert_of("QuorvaneTableFull", instance=gateways[1]))
check(bool(got) and got[0]["labels"].get("severity") == "warning",
      f"QuorvaneTableFull for the gateway whose table is full reaches Alertmanager: {got[:1]}")
check(not alert_of("QuorvaneTableFull", instance=gateways[0]), "no QuorvaneTableFull for the gateway with room")
if a.quotas:
    for g in gateways:
        got = until(60, "over", lambda: alert_of("QuorvaneHostOverQuota", instance=g, mac="02:00:00:00:00:10"))
        check(bool(got) and got[0]["annotations"].get("summary", "").startswith("desktop (02:00:00:00:00:10) on"),
              f"QuorvaneHostOverQuota for the desktop on {g} reaches Alertmanager, by name: {got[:1]}")
    check(all(x["labels"].get("mac") == "02:00:00:00:00:10" for x in alert_of("QuorvaneHostOverQuota")),
          "QuorvaneHostOverQuota only for the host with a quota")
else:
    print("waiting for serve's --quotas: QuorvaneHostOverQuota end to end")

# --- VictoriaMetrics holds what serve exposes ---------------------------
os.kill(a.freeze, signal.SIGTERM)
frozen = time.time()
time.sleep(5)  # two of serve's readings, and scrapes after them


def victoria(instance):
    match = '{__name__=~"quorvane_host_.*",instance="%s"}' % instance
    text = get(f"http://{a.victoria}/api/v1/export?" + urllib.parse.urlencode({"match[]": match}))
    out = {}
    for line in text.splitlines():
        s = json.loads(line)
        labels = dict(s["metric"])
        name = labels.pop("__name__")
        labels.pop("instance"), labels.pop("job")
        if s["timestamps"][-1] / 1000 > frozen:
            out[(name, frozenset(labels.items()))] = float(s["values"][-1])
    return out


for g in gateways:
    want = {k: v for k, v in exposed(g).items() if k[0].startswith("quorvane_host_")}
    have = until(30, "vm", lambda: victoria(g) == want and victoria(g))
    check(bool(want) and have == want,
          f"VictoriaMetrics holds each of the {len(want)} per-host series of {g} as serve exposes it")
    if have != want:
        v = victoria(g)
        for k in sorted(set(want) | set(v), key=str):
            if want.get(k) != v.get(k):
                print(f"   {k[0]}{dict(k[1])}: serve {want.get(k)}, VictoriaMetrics {v.get(k)}")

print(f"{len(failures) == 0 and 'all passed' or 'failed: ' + '; '.join(failures)}")
sys.exit(1 if failures else 0)
