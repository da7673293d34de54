#!/bin/sh
# Makes SQLite's amalgamation (sqlite3.c, sqlite3.h) for the static build
# from Debian's own source package of SQLite, with the features the history
# does without left out of its parser and keyword table as well:
#
#   fetch-sqlite.sh DIR [-DSQLITE_OMIT_...]...
#
# The source package (its .dsc and tarballs, checked by apt against the
# archive's signed Sources index and by dpkg-source against the .dsc) is
# downloaded once into QUORVANE_CACHE/sqlite3-source (the cache lab/host.sh
# defines: /var/cache/quorvane as root, else the user's), from deb-src
# entries made for the archives apt already uses, in an apt configuration of
# its own (the machine's is left alone). Remove that folder to fetch a newer
# one. Needs dpkg-dev, tclsh (tcl), gcc and make. Prints the version; fails
# with the reason on standard error.
set -eu
dir=$1
shift
# the OMIT and ENABLE options shape the parser and the keyword table
flags=$*
if [ -z "${QUORVANE_CACHE:-}" ]; then
	if [ "$(id -u)" = 0 ]; then
		QUORVANE_CACHE=/var/cache/quorvane
	else
		QUORVANE_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/quorvane
	fi
fi
cache=$QUORVANE_CACHE/sqlite3-source
fail() { echo "fetch-sqlite.sh: $*" >&2; exit 1; }
for tool in dpkg-source tclsh gcc make; do
	command -v "$tool" >/dev/null || fail "$tool is missing (dpkg-dev, tcl, gcc, make)"
done

# one download at a time: builds of several checkouts share the cache
if mkdir -p "$cache" 2>/dev/null && { exec 9>"$cache/.lock"; } 2>/dev/null; then
	flock 9
fi
dsc=$(find "$cache" -maxdepth 1 -name 'sqlite3_*.dsc' 2>/dev/null | sort | tail -n 1)
if [ -z "$dsc" ]; then
	[ "$(id -u)" = 0 ] || fail "Debian's SQLite source is not in $cache, and fetching it takes root"
	apt=$cache/apt
	mkdir -p "$apt/sources" "$apt/lists/partial" "$apt/cache/archives/partial"
	# deb-src beside every deb the machine's apt reads
	# shellcheck disable=SC2016 # apt expands the fields
	apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' |
		sort -u | while read -r uri suite component; do
			printf 'deb-src %s %s %s\n' "$uri" "$suite" "$component"
		done >"$apt/sources/src.list"
	[ -s "$apt/sources/src.list" ] || fail "apt names no archive to take Debian's SQLite source from"
	set -- -o Dir::Etc::SourceList="$apt/sources/src.list" -o Dir::Etc::SourceParts=/nonexistent \
		-o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root \
		-o Debug::NoLocking=1
	# apt-get update says a failed download but exits 0
	if ! apt-get "$@" update -q >"$apt/update.log" 2>&1 || grep -q '^[WE]: Failed to fetch' "$apt/update.log"; then
		fail "cannot read Debian's source index: $(grep -m 1 '^[WE]:' "$apt/update.log")"
	fi
	rm -rf "$cache/download"
	mkdir -p "$cache/download"
	(cd "$cache/download" && apt-get "$@" source --download-only -q sqlite3 >"$apt/source.log" 2>&1) ||
		fail "apt-get source sqlite3 failed: $(grep -m 1 '^E:' "$apt/source.log")"
	mv "$cache"/download/* "$cache/"
	rm -rf "$cache/download" "$apt/lists"
	dsc=$(find "$cache" -maxdepth 1 -name 'sqlite3_*.dsc' | sort | tail -n 1)
	[ -n "$dsc" ] || fail "apt-get source sqlite3 brought no .dsc"
fi
rm -rf "$dir/src" "$dir/gen"
mkdir -p "$dir"
dpkg-source --no-copy -x "$dsc" "$dir/src" >"$dir/unpack.log" 2>&1 ||
	fail "dpkg-source could not unpack $dsc (see $dir/unpack.log)"
mkdir -p "$dir/gen"
(cd "$dir/gen" && CC=gcc CFLAGS="-O2 $flags" ../src/configure --disable-math --disable-json \
	--disable-load-extension --disable-tcl --disable-readline >"$dir/configure.log" 2>&1) ||
	fail "configure failed (see $dir/configure.log)"
make -C "$dir/gen" sqlite3.c >"$dir/make.log" 2>&1 || fail "make sqlite3.c failed (see $dir/make.log)"
cp "$dir/gen/sqlite3.c" "$dir/gen/sqlite3.h" "$dir/"
basename "$dsc" .dsc | sed 's/^sqlite3_//'
