#!/usr/bin/env bash
# deploy/router's install.sh into a firmware's root (--root): the files and
# the boot links of each kind of firmware (an rcS that runs S??*, OpenWrt's
# rc.d), an owner's configuration kept on a second install, --remove that
# keeps the configuration and the history, --purge that deletes them; and
# the init script's configuration check on a table of bad lines, each
# refused with its line number and nothing started.
set -euo pipefail
router=$(cd "$(dirname "$0")/../../deploy/router" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
check() { # check DESC ACTUAL EXPECTED
	if [ "$2" = "$3" ]; then passed=$((passed + 1)); else
		failed=$((failed + 1)); echo "FAIL $1: got '$2', want '$3'"; fi
}

# a bundle as bundle.sh lays it out, with stand-ins for the binaries
b=$work/quorvane-0-test
mkdir -p "$b/files/usr/bin" "$b/files/usr/lib/quorvane" "$b/files/etc/init.d"
echo binary >"$b/files/usr/bin/quorvane"
echo module >"$b/files/usr/lib/quorvane/quorvane.ko"
echo "0.0.0-test mod_unload" >"$b/files/usr/lib/quorvane/kernel"
cp "$router/quorvane.init" "$b/files/etc/init.d/quorvane"
cp "$router/quorvane.conf" "$b/files/etc/quorvane.conf"
cp "$router/install.sh" "$b/install.sh"

for kind in rcs openwrt; do
	r=$work/root-$kind
	mkdir -p "$r/etc/init.d"
	links=$r/etc/init.d
	if [ $kind = openwrt ]; then : >"$r/etc/rc.common"; links=$r/etc/rc.d; fi
	"$b/install.sh" --root "$r" >/dev/null
	check "$kind: the command" "$(cat "$r/usr/bin/quorvane")" binary
	check "$kind: modes" "$(stat -c %a "$r/usr/bin/quorvane" "$r/etc/init.d/quorvane" "$r/usr/lib/quorvane/quorvane.ko" | tr '\n' ' ')" "755 755 644 "
	want=quorvane
	[ $kind = rcs ] || want=../init.d/quorvane
	check "$kind: start link" "$(readlink "$links/S95quorvane")" "$want"
	check "$kind: stop link" "$(readlink "$links/K10quorvane")" "$want"
	# the owner's configuration and history survive a second install and --remove
	echo "month_start=5" >"$r/etc/quorvane.conf"
	mkdir -p "$r/etc/quorvane"
	echo db >"$r/etc/quorvane/history.db"
	"$b/install.sh" --root "$r" >/dev/null
	check "$kind: the owner's configuration kept" "$(cat "$r/etc/quorvane.conf")" month_start=5
	check "$kind: the bundle's beside it" "$([ -f "$r/etc/quorvane.conf.new" ] && echo yes)" yes
	"$b/install.sh" --root "$r" --remove >/dev/null
	left=$(cd "$r" && find . ! -type d | sort | tr '\n' ' ')
	if [ $kind = rcs ]; then
		check "$kind: --remove keeps the configuration and the history" "$left" "./etc/quorvane.conf ./etc/quorvane.conf.new ./etc/quorvane/history.db "
	else
		check "$kind: --remove keeps the configuration and the history" "$left" "./etc/quorvane.conf ./etc/quorvane.conf.new ./etc/quorvane/history.db ./etc/rc.common "
	fi
	"$b/install.sh" --root "$r" --remove --purge >/dev/null
	check "$kind: --purge deletes them" "$(cd "$r" && find . ! -type d | sort | tr '\n' ' ')" "$([ $kind = rcs ] || echo './etc/rc.common ')"
done
rc=0
"$b/install.sh" --purge >/dev/null 2>&1 || rc=$?
check "--purge alone is refused" "$rc" 2

# The configuration check: each line is refused with its number and why,
# before anything is loaded or started (QV_BIN and QV_KO point nowhere).
conf=$work/quorvane.conf
while IFS='|' read -r line why; do
	printf '# a comment\n\n%s\n' "$line" >"$conf"
	rc=0
	out=$(QV_CONF=$conf QV_BIN=$work/none QV_KO=$work/none QV_PID=$work/pid sh "$router/quorvane.init" start 2>&1) || rc=$?
	check "'$line' refused" "$rc" 1
	check "'$line': the line and why" "$out" "quorvane: $conf:3: $why"
done <<'CASES'
colour=blue|unknown key 'colour'
just words|not KEY=VALUE: 'just words'
commit_interval=soon|commit_interval: 'soon' is not a number of seconds from 1 to 86400
commit_interval=0|commit_interval: '0' is not a number of seconds from 1 to 86400
commit_interval=0600|commit_interval: '0600' is not a number of seconds from 1 to 86400
commit_interval=86401|commit_interval: '86401' is not a number of seconds from 1 to 86400
commit_interval=99999999999999999999|commit_interval: '99999999999999999999' is not a number of seconds from 1 to 86400
month_start=32|month_start: '32' is not a day of the month from 1 to 31
listen=br-lan|listen: 'br-lan' is not ADDR:PORT or IFACE:PORT
listen="br-lan:8497 lan:0"|listen: 'lan:0' has no port from 1 to 65535
listen=""|listen: at least one ADDR:PORT or IFACE:PORT
quotas=/nonexistent/quotas|quotas: no readable file /nonexistent/quotas
quotas=relative|quotas: 'relative' is not an absolute path
history=db|history: 'db' is not an absolute path
unload_on_stop=maybe|unload_on_stop: 'maybe' is neither yes nor no
user=nosuchuser|user: no user 'nosuchuser' in /etc/passwd
module_options="max_hosts"|module_options: 'max_hosts' is not NAME=VALUE
domain=a;b|domain: 'a;b' is not a domain name
allow_host="x$(id)"|allow_host: no ", `, $ or \ in a value
history=/a b|history: a value with spaces or quotes goes between double quotes
CASES
echo "router install and configuration: $passed passed, $failed failed"
[ "$failed" = 0 ]
