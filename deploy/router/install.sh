#!/bin/sh
# install.sh: puts this bundle's files in place on the router, or takes them
# away again.
#
#   ./install.sh [--root DIR]                   install (DIR: another root)
#   ./install.sh [--root DIR] --remove [--purge]
#
# Installs /usr/bin/quorvane, /usr/lib/quorvane/ (the module and the kernel
# it was built for), /etc/init.d/quorvane and, when there is none yet,
# /etc/quorvane.conf (an existing one is kept; the bundle's goes beside it
# as quorvane.conf.new), and has the firmware's init start it at boot:
# OpenWrt's /etc/rc.d links where /etc/rc.common exists, else S95 and K10
# links in /etc/init.d for an rcS that runs S??* and K??*. It starts
# nothing: /etc/init.d/quorvane start (or a reboot) does.
#
# --remove stops serve, unloads the module and deletes what install put in
# place; the configuration and the history stay unless --purge is given.
# shellcheck shell=dash
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=
remove=
purge=
while [ $# -gt 0 ]; do
	case $1 in
	--root) [ $# -ge 2 ] || { echo "install.sh: --root needs a folder" >&2; exit 2; }; root=${2%/}; shift ;;
	--remove) remove=1 ;;
	--purge) purge=1 ;;
	*) echo "usage: $0 [--root DIR] [--remove [--purge]]" >&2; exit 2 ;;
	esac
	shift
done
[ -z "$purge" ] || [ -n "$remove" ] || { echo "install.sh: --purge goes with --remove" >&2; exit 2; }
say() { echo "install.sh: $*"; }
# the files install puts in place, listed for --remove
manifest=$root/usr/lib/quorvane/files

links() {
	if [ -e "$root/etc/rc.common" ]; then
		echo "$root/etc/rc.d/S95quorvane $root/etc/rc.d/K10quorvane"
	else
		echo "$root/etc/init.d/S95quorvane $root/etc/init.d/K10quorvane"
	fi
}

if [ -n "$remove" ]; then
	if [ -z "$root" ] && [ -x /etc/init.d/quorvane ]; then
		/etc/init.d/quorvane stop || true
	fi
	if [ -z "$root" ] && grep -q '^quorvane ' /proc/modules 2>/dev/null; then
		rmmod quorvane && say "module unloaded"
	fi
	if [ -f "$manifest" ]; then
		while IFS= read -r f; do rm -f "$root$f"; done <"$manifest"
	fi
	# shellcheck disable=SC2046 # two paths without blanks
	rm -f $(links) "$manifest"
	rmdir "$root/usr/lib/quorvane" 2>/dev/null || true
	if [ -n "$purge" ]; then
		# the configuration's history path, else the default one's folder
		db=$(sed -n 's/^[[:space:]]*history=["]*\([^"]*\)["]*[[:space:]]*$/\1/p' "$root/etc/quorvane.conf" 2>/dev/null | tail -n 1)
		db=${db:-/etc/quorvane/history.db}
		rm -f "$root$db" "$root$db-wal" "$root$db-shm" "$root/etc/quorvane.conf" "$root/etc/quorvane.conf.new"
		rmdir "$root${db%/*}" 2>/dev/null || true
		say "removed, with the configuration and the history ($db)"
	else
		say "removed; kept /etc/quorvane.conf and the history (--purge deletes them)"
	fi
	exit 0
fi

[ -f "$here/files/usr/bin/quorvane" ] || { echo "install.sh: no files/ beside it: run it from the unpacked bundle" >&2; exit 1; }
if [ -z "$root" ] && [ -r "$here/files/usr/lib/quorvane/kernel" ]; then
	built=$(cut -d' ' -f1 "$here/files/usr/lib/quorvane/kernel")
	[ "$built" = "$(uname -r)" ] ||
		say "warning: the module was built for Linux $built, this router runs $(uname -r): it will not load"
fi
mkdir -p "$root/usr/bin" "$root/usr/lib/quorvane" "$root/etc/init.d"
: >"$manifest.new"
put() { # put SOURCE DEST MODE
	cp "$here/files/$1" "$root/$2.new"
	chmod "$3" "$root/$2.new"
	mv "$root/$2.new" "$root/$2"
	echo "/$2" >>"$manifest.new"
}
put usr/bin/quorvane usr/bin/quorvane 755
put usr/lib/quorvane/quorvane.ko usr/lib/quorvane/quorvane.ko 644
put usr/lib/quorvane/kernel usr/lib/quorvane/kernel 644
put etc/init.d/quorvane etc/init.d/quorvane 755
mv "$manifest.new" "$manifest"
if [ -e "$root/etc/quorvane.conf" ]; then
	cp "$here/files/etc/quorvane.conf" "$root/etc/quorvane.conf.new"
	say "kept your /etc/quorvane.conf; this bundle's is /etc/quorvane.conf.new"
else
	cp "$here/files/etc/quorvane.conf" "$root/etc/quorvane.conf"
fi
# shellcheck disable=SC2046 # two paths without blanks
set -- $(links)
target=../init.d/quorvane
case $1 in */init.d/*) target=quorvane ;; esac
mkdir -p "${1%/*}"
ln -sf "$target" "$1"
ln -sf "$target" "$2"
say "installed; it starts at boot (${1#"$root"}), or now: /etc/init.d/quorvane start"
