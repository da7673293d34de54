#!/bin/sh
# Installs what the tests need beyond g++, CMake and GoogleTest, from Debian's
# packages: the tools' JSON library, serve's SQLite and libevent (and what
# makes SQLite from Debian's source for the static build), tmux for the
# test of quorvane top, what serve's tests drive (Prometheus and promtool,
# Chromium, npm for the page's chart library and the browser driver, python3
# for the simulated gateway's files), the monitoring stack of deploy/
# (Alertmanager, VictoriaMetrics), nft for serve --enforce in a network
# namespace, busybox for the --on-event examples, man for the manual pages, the
# checker of the shell scripts, and libfaketime and the zone data for the history's
# clock and time-zone tests. Runs apt-get as root, else through sudo; does
# nothing when everything is there.
set -eu
packages="nlohmann-json3-dev libsqlite3-dev libevent-dev dpkg-dev tcl nftables tmux prometheus prometheus-alertmanager victoria-metrics chromium python3 busybox-static man-db bsdextrautils shellcheck libfaketime tzdata"
missing=
for p in $packages; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing="$missing $p"
done
# npm only when missing: a Node.js from elsewhere brings its own
command -v npm >/dev/null || missing="$missing npm"
[ -n "$missing" ] || exit 0
sudo=
[ "$(id -u)" = 0 ] || sudo=sudo
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q >/dev/null
# shellcheck disable=SC2086
$sudo apt-get install -y -q --no-install-recommends $missing >/dev/null
