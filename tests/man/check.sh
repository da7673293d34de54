#!/usr/bin/env bash
# The manual pages as man shows them once installed: each one formats
# without a warning, and every option a command's --help names is in the
# page that documents the command.
# Usage: check.sh QUORVANE QUORVANE-SIM BUILD-DIR
# The pages are read from `cmake --install` of BUILD-DIR into a scratch
# prefix: the install rules are part of what is checked.
# Exit 77 (skipped) without man.
set -euo pipefail
quorvane=$1
sim=$2
build=$3
command -v man >/dev/null || { echo "skipped: man is not installed (apt install man-db)"; exit 77; }
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
cmake --install "$build" --prefix "$dest" >/dev/null
man1=$dest/share/man/man1
status=0

# The rendered text of an installed page; groff's warnings are failures.
render() {
	local page=$man1/$1 err
	[ -f "$page" ] || { echo "not installed: $page"; return 1; }
	err=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || true
	[ -z "$err" ] || { echo "$1: $err"; return 1; }
	MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null | col -b
}

# check PAGE HELP-TEXT: every --option of the help in the page.
check() {
	local page=$1 help=$2 text opt
	text=$(render "$page") || { status=1; return; }
	while read -r opt; do
		grep -q -- "$opt\b" <<<"$text" || { echo "$page: $opt is not in the page"; status=1; }
	done < <(grep -o -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u)
}

quorvane_help=""
# the commands as 'quorvane --help' lists them, so that a new one is checked too
commands=$("$quorvane" --help | sed -n '/^commands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p')
[ -n "$commands" ] || { echo "no commands in quorvane --help"; exit 1; }
for cmd in $commands; do
	quorvane_help+=$("$quorvane" "$cmd" --help)$'\n'
done
check quorvane.1 "$quorvane_help"
check quorvane-sim.1 "$("$sim" --help)"
# Every command has its paragraph under COMMANDS (a tag at the indent).
for cmd in run demo replay; do
	grep -qE "^ {7}$cmd\b" <(render quorvane-sim.1) || { echo "quorvane-sim.1: no $cmd"; status=1; }
done
# the commands as 'quorvane --help' lists them, so that a new one is checked too
commands=$("$quorvane" --help | sed -n '/^commands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p')
[ -n "$commands" ] || { echo "no commands in quorvane --help"; exit 1; }
for cmd in $commands; do
	grep -qE "^ {7}$cmd\b" <(render quorvane.1) || { echo "quorvane.1: no $cmd"; status=1; }
done
[ $status = 0 ] && echo "man pages: every option documented in" "$man1"/*
exit $status
