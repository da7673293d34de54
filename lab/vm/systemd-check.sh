#!/bin/bash
# The checks below are called through check and until_ok.
# shellcheck disable=SC2317
# The packages under a real systemd, run inside the Debian guest that
# systemd.sh boots, by qv-check.service once per boot. It reports on
# /dev/ttyS1, one "ok - " or "not ok - " line per check, and ends each boot
# with a reboot (after the first) or a power-off (after the second):
#
#   boot 1: the module is loaded at boot (modules-load.d); quorvane is
#           installed (where systemd.sh was given the previous version's
#           package: that one, which books the host's traffic, then this
#           one over it, which keeps the history and its schema and
#           restarts the service once), its service runs as its own user and answers
#           /metrics with a LAN host; the analyzer passes its unit; a reload
#           applies a changed alias file without a restart, and a changed
#           quota file; --enforce fails without the capability and writes
#           its table with docs/service.md's drop-in; a stop commits
#           the history; the service is started again, then the reboot.
#   boot 2: the service came up by itself with the history of boot 1;
#           remove stops and disables it and keeps the history; a reinstall
#           finds it again; purge deletes it.
set -uo pipefail

exec 3>/dev/ttyS1
state=/var/lib/qv-check
mkdir -p $state
boot=$(($(cat $state/boot 2>/dev/null || echo 0) + 1))
echo $boot >$state/boot
url=http://127.0.0.1:8497
mac=02:00:00:00:00:21
unit=quorvane-serve.service

say() { echo "$*" >&3; }
pass() { say "ok - $1"; }
fail() { say "not ok - $1"; }
check() { # check DESC CMD...
	local d=$1
	shift
	if "$@" >/tmp/check.out 2>&1; then pass "$d"; else fail "$d"; sed 's/^/| /' /tmp/check.out >&3; fi
}
expect() { if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: got '$2', want '$3'"; fi; }
# until SECONDS CMD...: CMD succeeds within that time (the guest is slow)
until_ok() {
	local n=$(($1 * 5))
	shift
	while [ "$n" -gt 0 ]; do
		"$@" >/dev/null 2>&1 && return 0
		sleep 0.2
		n=$((n - 1))
	done
	return 1
}
metrics() { curl -sf $url/metrics; }
host_listed() { metrics | grep -qi "^quorvane_host_download_bytes_total{mac=\"$mac\"}"; }
quota_is() { metrics | grep -qix "quorvane_host_quota_bytes{mac=\"$mac\"} $1"; }
named() { metrics | grep -i "^quorvane_host_info{mac=\"$mac\"" | grep -q "name=\"$1\""; }
ipv6_shown() { metrics | grep -qix "quorvane_host_ipv6_info{mac=\"$mac\",ipv6=\"fd00::21\"} 1"; }
# the history's bytes of the host, down plus up, as usage reads them (a
# copy of the command, which also reads it while the package is removed)
[ -x /root/quorvane ] || cp /root/debs/quorvane.bin /root/quorvane
history_bytes() {
	/root/quorvane usage --by month --json --mac $mac --db /var/lib/quorvane/history.db |
		grep -oE '"(down|up)": *[0-9]+' | awk -F: '{ s += $2 } END { print s + 0 }'
}
finish() {
	say "boot $boot done"
	systemctl "$1"
	exit 0
}

# A LAN host behind br-lan that the module sees: its pings to the gateway.
lan_up() {
	ip link add br-lan type bridge
	ip addr add 192.168.1.1/24 dev br-lan
	ip link set br-lan up
	ip netns add h1
	ip link add lan1 type veth peer name h1 netns h1
	ip link set lan1 master br-lan up
	ip -n h1 link set h1 address $mac
	ip -n h1 addr add 192.168.1.11/24 dev h1
	ip -n h1 link set h1 up
	ip -n h1 link set lo up
	ip netns exec h1 ping -q -c 20 -i 0.2 -s 1000 192.168.1.1 >/dev/null
	# its IPv6 address in the gateway's neighbour table, for serve to show
	ip -6 neigh replace fd00::21 lladdr $mac dev br-lan nud permanent
}

# The schema version of the history file: SQLite's user_version, the
# big-endian word at byte 60 of its header.
schema_of() { od -An -tu1 -j60 -N4 "$1" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }'; }
# The host's bytes in the running server's history, committed or not.
served_bytes() {
	curl -sf "$url/api/usage?by=month&mac=$mac" | grep -oE '"(down|up)": *[0-9]+' |
		awk -F: '{ s += $2 } END { print s + 0 }'
}
served_at_least() { [ "$(served_bytes)" -ge "$1" ]; }
starts() { journalctl -b -u $unit -o cat | grep -c '^Started '; }
# The previous version installed and counting, then this one over it: the
# history and its schema are kept, the service is restarted once.
upgrade() {
	local old new booked before
	old=$(dpkg-deb -f /root/debs/previous/quorvane_*.deb Version)
	new=$(dpkg-deb -f /root/debs/quorvane_*.deb Version)
	check "dpkg installs the previous version, $old" dpkg -i /root/debs/previous/quorvane_*.deb
	check "the previous version's service answers" until_ok 30 host_listed
	ip netns exec h1 ping -q -c 20 -i 0.2 -s 1000 192.168.1.1 >/dev/null
	check "the previous version books the host's traffic" until_ok 10 served_at_least 20000
	booked=$(served_bytes)
	before=$(starts)
	check "dpkg upgrades $old to $new" dpkg -i /root/debs/quorvane_*.deb
	expect "the upgrade left $new installed" "$(dpkg-query -W -f '${Version}' quorvane)" "$new"
	check "the upgraded service is active" until_ok 30 systemctl is-active --quiet $unit
	expect "the upgrade restarted the service once" "$(($(starts) - before))" 1
	expect "the history's schema is kept" "$(schema_of /var/lib/quorvane/history.db)" 2
	check "the upgraded service has the history ($booked bytes of the host booked before)" \
		until_ok 30 served_at_least "$booked"
}

if [ $boot = 1 ]; then
	check "the module is loaded at boot by modules-load.d" test -r /proc/quorvane
	lan_up
	if [ -d /root/debs/previous ]; then
		upgrade
	else
		check "dpkg installs quorvane" dpkg -i /root/debs/quorvane_*.deb
	fi
	check "the service is enabled on install" systemctl is-enabled --quiet $unit
	check "the service is started on install" until_ok 30 systemctl is-active --quiet $unit
	expect "the service runs as the user quorvane" "$(ps -o user= -p "$(systemctl show -P MainPID $unit)")" quorvane
	expect "quorvane has no login and no home" "$(getent passwd quorvane | cut -d: -f6,7)" /:/usr/sbin/nologin
	check "/metrics answers with the module's listing" until_ok 30 host_listed
	expect "quorvane_up is 1" "$(metrics | awk '$1 == "quorvane_up" { print $2 }')" 1
	check "the confined service reads the IPv6 neighbour table" until_ok 30 ipv6_shown
	exposure=$(systemd-analyze security $unit | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
	check "systemd-analyze security: exposure $exposure <= 2.0" awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }'
	check "systemd-analyze verify is clean" sh -c "systemd-analyze verify $unit 2>&1 | tee /dev/stderr | (! grep -q .)"

	pid=$(systemctl show -P MainPID $unit)
	mkdir -p /etc/quorvane
	echo "$mac laptop" >/etc/quorvane/aliases
	check "the alias file is read" until_ok 30 named laptop
	echo "$mac tablet" >/etc/quorvane/aliases
	check "systemctl reload" systemctl reload $unit
	check "a reload applies the changed alias file" until_ok 10 named tablet
	expect "a reload keeps the same process" "$(systemctl show -P MainPID $unit)" "$pid"
	check "the service is active after the reload" systemctl is-active --quiet $unit

	# A quota file, named in /etc/default/quorvane; a reload reads it again.
	echo "$mac 1G" >/etc/quorvane/quotas
	sed -i 's|^QUOTAS=.*|QUOTAS="--quotas /etc/quorvane/quotas"|' /etc/default/quorvane
	check "systemctl restart with a quota file" systemctl restart $unit
	check "the quota is in force" until_ok 30 quota_is 1000000000
	echo "$mac 2GiB" >/etc/quorvane/quotas
	check "systemctl reload" systemctl reload $unit
	check "a reload applies the changed quota file" until_ok 10 quota_is 2147483648

	# --enforce: the unit as packaged has no capability, so the service
	# stops at start with one line; docs/service.md's drop-in gives it
	# CAP_NET_ADMIN and the service writes its table; without the option
	# and the drop-in (and the table cleared) it runs as before.
	printf '%s 2GiB\n02:00:00:00:00:99 0 block\n' "$mac" >/etc/quorvane/quotas
	sed -i 's|^OPTIONS=.*|OPTIONS="--enforce"|' /etc/default/quorvane
	grep -q '^OPTIONS="--enforce"' /etc/default/quorvane || echo 'OPTIONS="--enforce"' >>/etc/default/quorvane
	systemctl restart $unit
	check "without CAP_NET_ADMIN, --enforce stops the service with one line" until_ok 30 \
		sh -c "journalctl -b -u $unit -o cat | grep -q '^quorvane: serve: --enforce needs CAP_NET_ADMIN'"
	mkdir -p /etc/systemd/system/$unit.d
	printf '[Service]\nCapabilityBoundingSet=CAP_NET_ADMIN\nAmbientCapabilities=CAP_NET_ADMIN\nPrivateUsers=no\n' \
		>/etc/systemd/system/$unit.d/enforce.conf
	systemctl daemon-reload
	check "systemctl restart with docs/service.md's drop-in" systemctl restart $unit
	check "the service with the drop-in is active" until_ok 30 systemctl is-active --quiet $unit
	check "the service writes its table: the quota of 0 blocked" until_ok 30 \
		sh -c "nft list table bridge quorvane | grep -q '02:00:00:00:00:99 : jump block_up'"
	check "the service with the drop-in reads the listing" until_ok 30 quota_is 2147483648
	rm -r /etc/systemd/system/$unit.d
	sed -i 's|^OPTIONS="--enforce"$|OPTIONS=|' /etc/default/quorvane
	echo "$mac 2GiB" >/etc/quorvane/quotas
	systemctl daemon-reload
	check "quorvane enforce --clear" /root/quorvane enforce --clear
	check "no table after --clear" sh -c "! nft list table bridge quorvane"
	check "systemctl restart without --enforce" systemctl restart $unit
	check "the service without --enforce is active" until_ok 30 quota_is 2147483648

	# Traffic that the service sees: the history books what the counters
	# gain while it runs. The stop comes once a reading has it all.
	ip netns exec h1 ping -q -c 20 -i 0.2 -s 1000 192.168.1.1 >/dev/null
	rx=$(awk -v m="${mac^^}" 'toupper($1) == m { print $7 }' /proc/quorvane)
	check "the service reads the counters ($rx bytes down)" until_ok 10 \
		sh -c "curl -sf $url/metrics | grep -qix 'quorvane_host_download_bytes_total{mac=\"$mac\"} $rx'"
	check "systemctl stop" systemctl stop $unit
	bytes=$(history_bytes)
	check "a stop commits the history ($bytes bytes of the host)" test "$bytes" -ge 40000
	echo "$bytes" >$state/bytes
	check "systemctl start" systemctl start $unit
	check "the service answers again" until_ok 30 host_listed
	finish reboot
fi

before=$(cat $state/bytes)
check "the service is started at boot" until_ok 60 systemctl is-active --quiet $unit
check "/metrics answers after the reboot" until_ok 30 curl -sf $url/metrics
after=$(history_bytes)
check "the history survives a restart and a reboot ($after >= $before bytes)" test "$after" -ge "$before"
check "dpkg removes quorvane" dpkg -r quorvane
check "remove stops the service" sh -c "! systemctl is-active --quiet $unit"
check "remove disables the service" sh -c "! systemctl is-enabled --quiet $unit"
check "remove keeps the history" test -s /var/lib/quorvane/history.db
# No LAN host this boot: the history stays as it is from here on.
kept=$(history_bytes)
check "the history kept on remove ($kept >= $after bytes)" test "$kept" -ge "$after"
check "dpkg installs quorvane again" dpkg -i /root/debs/quorvane_*.deb
check "the reinstalled service is active" until_ok 30 systemctl is-active --quiet $unit
expect "the reinstalled service has the history" "$(history_bytes)" "$kept"
check "dpkg purges quorvane" dpkg -P quorvane
check "purge deletes the history" test ! -e /var/lib/quorvane
check "nothing listens on the service's port" sh -c "! curl -sf $url/metrics"
finish poweroff
