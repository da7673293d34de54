# shellcheck shell=dash
# The bundle on a router, sourced by router-check under busybox init (see
# router-init): installed by its own install.sh from /root/bundle.tar.gz,
# started by the init's scripts, reached from a LAN host behind br-lan and
# refused to the WAN, driven through its init script, fed bad
# configurations, and removed.

M1=00:1A:2B:3C:4D:01
M2=00:1A:2B:3C:4D:02
QV_INIT=/etc/init.d/quorvane
QV_CONF=/etc/quorvane.conf
PAGE=http://192.168.1.1:8497

# conf_set KEY VALUE: the configuration's KEY set to VALUE (its line
# replaced, else added).
conf_set() {
	sed -i "/^#*$1=/d" $QV_CONF
	echo "$1=$2" >>$QV_CONF
}

# serve_pid: the pid in the init script's pid file, when that process runs.
serve_pid() {
	local p
	p=$(cat /var/run/quorvane.pid 2>/dev/null) || return 1
	kill -0 "$p" 2>/dev/null && echo "$p"
}

# lan_get N URL FILE: LAN host N fetches URL into FILE; wget's status.
# (busybox wget's own -T crashes in these guests: timeout bounds it instead)
lan_get() { hx "$1" timeout 20 wget -q -O "$3" "$2" 2>/dev/null; }

# expect_start_fails DESC TEXT: start fails, says TEXT, and leaves neither
# serve nor the module behind.
expect_start_fails() {
	local rc=0
	$QV_INIT start >/tmp/start.out 2>&1 || rc=$?
	expect "$1: start fails" "$rc" 1
	if grep -qF -- "$2" /tmp/start.out; then
		pass "$1: start says '$2'"
	else
		fail "$1: start says '$2'"
		sed 's/^/| /' /tmp/start.out >&3
	fi
	expect "$1: serve does not run" "$(serve_pid || echo none)" none
	expect "$1: the module is not left loaded" "$(qv_loaded && echo loaded || echo no)" no
}

# Wait for a condition (a command) for at most 30 s.
wait_for() {
	local i=0
	while ! "$@" && [ $i -lt 150 ]; do sleep 0.2; i=$((i + 1)); done
	"$@"
}

log_has() { grep -qF -- "$1" /var/log/quorvane.log; }

# router_install: the bundle unpacked and installed, as the owner would
# (its folder in $bundle).
router_install() {
	mkdir -p /tmp/unpack
	tar -xzf /root/bundle.tar.gz -C /tmp/unpack
	bundle=$(echo /tmp/unpack/quorvane-*)
	"$bundle/install.sh" >/tmp/install.out 2>&1
	expect "install.sh succeeds" "$?" 0
	expect "the start link for rcS" "$(readlink /etc/init.d/S95quorvane)" quorvane
	expect "the stop link for rcK" "$(readlink /etc/init.d/K10quorvane)" quorvane
	expect "the configuration installed" "$(grep -c '^#listen="br-lan:8497"$' $QV_CONF)" 1
}

# The bundle on the 3.10 kit: no block device, so the history is in RAM.
scenario_router_kit() {
	expect "busybox init is PID 1" "$(readlink /proc/1/exe) $(tr '\0' ' ' </proc/1/cmdline)" "/bin/busybox /bin/busybox init "
	expect "rcS ran the start scripts" "$(ip -4 -o addr show dev br-lan 2>/dev/null | awk '{ print $4 }')" 192.168.1.1/24

	router_install
	$QV_INIT disable
	expect "disable: the boot links gone" "$(find /etc/init.d -name '*quorvane' | wc -l)" 1
	$QV_INIT enable
	expect "enable: the boot links again" "$(readlink /etc/init.d/S95quorvane) $(readlink /etc/init.d/K10quorvane)" "quorvane quorvane"
	conf_set module_options '"max_hosts=300"'
	printf '1766600000 %s 192.168.1.11 laptop *\n' "$(lower "$M1")" >/tmp/dhcp.leases
	mkdir -p /etc/quorvane
	echo "default 100G" >/etc/quorvane/quotas
	conf_set quotas /etc/quorvane/quotas
	# a group of the laptop, by its lease's name
	echo "family laptop" >/etc/quorvane/groups
	conf_set groups /etc/quorvane/groups

	# --- the init's scripts again, as at a boot --------------------------------
	/etc/init.d/rcK
	/etc/init.d/rcS >/tmp/rcs.out 2>&1
	expect "module loaded by the init script" "$(qv_loaded && echo yes)" yes
	expect "module loaded with the configured option" "$(cat /sys/module/quorvane/parameters/max_hosts)" 300
	pid=$(serve_pid)
	expect "serve runs from the pid file" "$([ -n "$pid" ] && echo yes)" yes
	expect "serve runs as nobody" "$(awk '/^Uid:/ { print $2 }' /proc/"$pid"/status 2>/dev/null)" 65534
	expect "serve listens on br-lan's address alone" \
		"$(netstat -ltn 2>/dev/null | awk '$4 ~ /:8497$/ { print $4 }' | tr '\n' ' ')" "192.168.1.1:8497 "

	# --- the LAN reaches the page, the WAN does not --------------------------------
	host_add 1 "$M1"
	host_add 2 "$M2"
	host_ping 1 2 56
	host_ping 2 2 56
	wait_run "$M1" >/dev/null
	wait_run "$M1" >/dev/null
	lan_get 1 $PAGE/ /tmp/page.html
	expect "the LAN fetches the page by address" "$(grep -c '<title>quorvane</title>' /tmp/page.html)" 1
	lan_get 1 http://router.lan:8497/metrics /tmp/m.prom
	expect "the LAN fetches /metrics by the router's name" \
		"$(awk '$1 == "quorvane_up" { print $2 }' /tmp/m.prom)" 1
	lan_get 2 http://router.lan:8497/api/hosts /tmp/h.json
	expect "/api/hosts by name: both LAN hosts" "$(tr '{' '\n' </tmp/h.json | grep -c "\"mac\":\"\\($M1\\|$M2\\)\"")" 2
	expect "/api/hosts: the lease's name" "$(tr '{' '\n' </tmp/h.json | grep "\"mac\":\"$M1\"" | grep -c '"name":"laptop"')" 1
	expect "/api/hosts: the laptop in the configured group" \
		"$(tr '{' '\n' </tmp/h.json | grep "\"mac\":\"$M1\"" | grep -c '"group":"family"')" 1
	rc=0
	lan_get 1 http://elsewhere.example:8497/ /tmp/other.html || rc=$?
	expect "a name that is not the router's is refused" "$rc" 1
	wan_add
	rc=0
	wx timeout 20 wget -q -O /tmp/wan.html "http://$WAN_GW:8497/" 2>/dev/null || rc=$?
	expect "the WAN host cannot fetch the page at the router's WAN address" "$rc" 1

	# --- status, reload, stop, start --------------------------------------------
	$QV_INIT status >/tmp/status.out 2>&1
	expect "status: exit 0 while serve runs" "$?" 0
	expect "status: running" "$(grep -c "^serve: running (pid $pid, user nobody)$" /tmp/status.out)" 1
	expect "status: the address" "$(grep -c '^serve: listening on http://192.168.1.1:8497/$' /tmp/status.out)" 1
	expect "status: the module's options" "$(grep -c '^module: loaded (.*max_hosts=300.*)$' /tmp/status.out)" 1
	echo "default 50G" >/etc/quorvane/quotas
	echo "family laptop phone" >/etc/quorvane/groups
	$QV_INIT reload 2>/dev/null
	wait_for log_has "read /etc/quorvane/quotas again"
	expect "reload: serve read the quota file again" "$?" 0
	expect "reload: serve read the groups file again" "$(log_has "read /etc/quorvane/groups again" && echo yes)" yes
	expect "reload: the same serve" "$(serve_pid)" "$pid"
	$QV_INIT stop 2>/dev/null
	expect "stop: serve gone" "$(kill -0 "$pid" 2>/dev/null && echo runs || echo gone)" gone
	expect "stop: no pid file" "$([ -e /var/run/quorvane.pid ] && echo left || echo none)" none
	expect "stop: the module stays loaded" "$(qv_loaded && echo yes)" yes
	rc=0
	$QV_INIT status >/dev/null 2>&1 || rc=$?
	expect "status: exit 3 when serve does not run" "$rc" 3
	$QV_INIT start 2>/dev/null
	expect "start: serve runs again" "$([ -n "$(serve_pid)" ] && echo yes)" yes
	lan_get 1 $PAGE/api/hosts /tmp/h2.json
	expect "start: the LAN is answered" "$(grep -c '^{"time":' /tmp/h2.json)" 1
	conf_set unload_on_stop yes
	$QV_INIT stop 2>/dev/null
	expect "stop with unload_on_stop=yes unloads the module" "$(qv_loaded && echo yes || echo no)" no
	conf_set unload_on_stop no

	# --- bad input: nothing half-starts --------------------------------------------
	cp $QV_CONF /tmp/conf.good
	echo "colour=blue" >>$QV_CONF
	expect_start_fails "unknown key" "$QV_CONF:$(wc -l <$QV_CONF): unknown key 'colour'"
	cp /tmp/conf.good $QV_CONF
	conf_set commit_interval soon
	expect_start_fails "bad value" "$QV_CONF:$(wc -l <$QV_CONF): commit_interval: 'soon' is not a number of seconds"
	cp /tmp/conf.good $QV_CONF
	conf_set quotas /etc/quorvane/none
	expect_start_fails "missing quota file" "$QV_CONF:$(wc -l <$QV_CONF): quotas: no readable file /etc/quorvane/none"
	cp /tmp/conf.good $QV_CONF
	echo "default lots" >/etc/quorvane/quotas
	expect_start_fails "a wrong quota file" "/etc/quorvane/quotas:1:"
	echo "default 100G" >/etc/quorvane/quotas
	mkdir -p /ro
	mount -t tmpfs -o size=1m tmpfs /ro
	mount -o remount,ro /ro
	conf_set history /ro/history.db
	expect_start_fails "history on a read-only file system" "/ro/history.db"
	$QV_INIT status >/tmp/status.out 2>&1
	expect "status shows why serve stopped" "$(grep -c '^serve said: .*/ro/history.db' /tmp/status.out)" 1
	cp /tmp/conf.good $QV_CONF
	# a wrong kernel: the bundle's module and its kernel for another release
	cp /usr/lib/quorvane/quorvane.ko /usr/lib/quorvane/kernel /tmp/
	cp /lib/qv/other-kernel.ko /usr/lib/quorvane/quorvane.ko
	other=$(cat /lib/qv/other-kernel)
	echo "$other" >/usr/lib/quorvane/kernel
	rc=0
	insmod /usr/lib/quorvane/quorvane.ko 2>/dev/null || rc=$?
	expect "the kernel refuses the other kernel's module" "$([ "$rc" != 0 ] && echo refused)" refused
	expect_start_fails "wrong vermagic" "was built for Linux ${other%% *} (vermagic '$other'), but this router runs Linux $(uname -r)"
	cp /tmp/quorvane.ko /tmp/kernel /usr/lib/quorvane/
	# a full file system: serve cannot create its history, says so, and
	# status shows it
	mkdir -p /full
	mount -t tmpfs -o size=64k tmpfs /full
	dd if=/dev/zero of=/full/filler bs=4k 2>/dev/null
	conf_set history /full/history.db
	expect_start_fails "history on a full file system" "database or disk is full"
	$QV_INIT status >/tmp/status.out 2>&1
	expect "status shows the full file system" "$(grep -c '^serve said: .*database or disk is full' /tmp/status.out)" 1
	cp /tmp/conf.good $QV_CONF

	# --- remove ----------------------------------------------------------------
	"$bundle/install.sh" --remove >/tmp/remove.out 2>&1
	expect "install.sh --remove succeeds" "$?" 0
	left=
	for f in /usr/bin/quorvane /etc/init.d/quorvane /etc/init.d/S95quorvane /etc/init.d/K10quorvane /usr/lib/quorvane; do
		[ ! -e "$f" ] && [ ! -L "$f" ] || left="$left $f"
	done
	expect "remove: files gone" "$left" ""
	expect "remove: the configuration kept" "$([ -f $QV_CONF ] && echo kept)" kept
	expect "remove: the module unloaded" "$(qv_loaded && echo yes || echo no)" no
	klog_take >/dev/null
}

# --- a router with persistent storage (a disk at /data) ----------------------
# Three boots on one disk: router_disk installs and measures what the
# history writes to the disk, then powers off cleanly; router_reboot finds
# every committed byte, then asks the host to cut the power
# (qv-power-cut) just after it noted what was committed; router_powercut
# finds the file whole and at most the last interval lost.
DB=/data/quorvane/history.db
# the device's sectors written (its own counter), as bytes
disk_written() { echo $(($(awk '{ print $7 }' /sys/block/vda/stat) * 512)); }
# the bytes serve handed to write() (its own I/O counter)
serve_wrote() { awk '$1 == "wchar:" { print $2 }' "/proc/$(serve_pid)/io"; }
# M1's bytes down in the history, as committed
history_down() {
	quorvane usage --db $DB --by month --json --raw --mac "$M1" 2>/dev/null | tr -d ' \n' | tr '{' '\n' |
		sed -n 's/.*"down":\([0-9]*\).*/\1/p' | awk '{ s += $1 } END { print s + 0 }'
}
wal_changed() { [ "$(stat -c %Y.%s $DB-wal 2>/dev/null)" != "$wal0" ]; }
# wait_commit: until serve has committed again (its WAL changes).
wait_commit() {
	wal0=$(stat -c %Y.%s $DB-wal 2>/dev/null)
	wait_for wal_changed
}

router_disk_setup() {
	router_install
	conf_set history $DB
	printf '1766600000 %s 192.168.1.11 laptop *\n' "$(lower "$M1")" >/tmp/dhcp.leases
	host_add 1 "$M1"
}

scenario_router_disk() {
	router_disk_setup
	/etc/init.d/rcK
	/etc/init.d/rcS >/tmp/rcs.out 2>&1
	expect "serve runs, its history on the disk" "$([ -n "$(serve_pid)" ] && echo yes)" yes
	[ -n "$(serve_pid)" ] || sed 's/^/| /' /tmp/rcs.out /var/log/quorvane.log >&3
	host_ping 1 3 56
	lan_get 1 http://router.lan:8497/api/hosts /tmp/h.json
	expect "the LAN fetches /api/hosts by name" "$(grep -c '^{"time":' /tmp/h.json)" 1
	# what a commit writes at 8, 64 and 256 hosts, each sending every second;
	# a commit every few seconds here, the figure scaled to the default
	# interval's commits a day
	gw=$(cat /sys/class/net/br-lan/address)
	interval=$(sed -n 's/^#*commit_interval=//p' "$bundle/files/etc/quorvane.conf")
	conf_set commit_interval 2
	$QV_INIT restart 2>/dev/null
	for n in 8 64 256; do
		hx 1 /lib/qv/qvframes h1 "$gw" $n >/dev/null
		( while :; do hx 1 /lib/qv/qvframes h1 "$gw" $n >/dev/null; sleep 1; done ) &
		traffic=$!
		wait_commit
		wait_commit
		d0=$(disk_written) s0=$(serve_wrote)
		k=0
		while [ $k -lt 3 ]; do wait_commit; k=$((k + 1)); done
		d1=$(disk_written) s1=$(serve_wrote)
		kill $traffic
		per=$(((d1 - d0) / k))
		say "figure: flash $n hosts: $per bytes a commit on the device, $(((s1 - s0) / k)) of them written by serve; a commit every $interval s: $((per * 86400 / interval)) bytes a day"
		expect_range "flash at $n hosts: a commit wrote" "$per" 1 100000000
	done
	conf_set commit_interval 600
	$QV_INIT stop 2>/dev/null
	history_down >/data/committed
	expect "the history holds M1's bytes" "$([ "$(cat /data/committed)" -gt 0 ] && echo yes)" yes
	sync
	# shellcheck disable=SC2034 # read by router-check: off through init's shutdown
	clean_off=1
	klog_take >/dev/null
}

scenario_router_reboot() {
	router_disk_setup
	expect "after a clean reboot: every committed byte" "$(history_down)" "$(cat /data/committed)"
	conf_set commit_interval 4
	$QV_INIT start 2>/dev/null
	host_ping 1 5 500
	wait_run "$M1" >/dev/null
	wait_commit
	wait_commit
	# what is committed now; then traffic that the cut may lose
	history_down >/data/committed
	rx0=$(field "$M1" "$C_RX")
	host_ping 1 5 1000
	wait_run "$M1" >/dev/null
	echo $(($(field "$M1" "$C_RX") - rx0)) >/data/after
	sync
	expect "committed before the cut" "$([ "$(cat /data/committed)" -gt 0 ] && echo yes)" yes
	say "qv-power-cut"
	# the host kills QEMU here; should it not, the boot fails on its timeout
	sleep 600
}

scenario_router_powercut() {
	router_disk_setup
	expect "after the power cut: the file is whole" "$(/lib/qv/qvintegrity $DB)" ok
	down=$(history_down)
	committed=$(cat /data/committed)
	expect_range "after the power cut: what was committed is kept, at most the last interval lost" \
		"$down" "$committed" "$((committed + $(cat /data/after)))"
	klog_take >/dev/null
}
