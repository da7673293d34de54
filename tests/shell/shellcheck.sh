#!/usr/bin/env bash
# Every shell script of the source tree passes shellcheck at its default
# level, notes included, with the tree's .shellcheckrc (sourced files are
# followed from each script's own directory). The scripts are the *.sh
# files and every other file whose first line names a shell.
# Usage: shellcheck.sh [SOURCE-DIR]. Exit 77 (skipped) without shellcheck.
set -euo pipefail
src=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
command -v shellcheck >/dev/null || { echo "skipped: shellcheck is not installed (apt install shellcheck)"; exit 77; }
cd "$src"

# In a checkout, git's files (tracked, and new ones not ignored), so build
# trees and caches stay out; in an unpacked source tree, every file but
# those of a build.
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$src" ]; then
	mapfile -t all < <(git ls-files --cached --others --exclude-standard)
else
	mapfile -t all < <(find . -type d \( -name .git -o -name 'build*' -o -name node_modules \) -prune -o -type f -print |
		sed 's|^\./||')
fi
scripts=()
for f in "${all[@]}"; do
	[ -f "$f" ] || continue # deleted, not yet staged
	case $f in
	*.sh) scripts+=("$f") ;;
	*)
		first=
		IFS= read -r first <"$f" 2>/dev/null || true
		[[ $first =~ ^#!.*[/\ ](ba|da)?sh( |$) ]] && scripts+=("$f")
		;;
	esac
done
[ ${#scripts[@]} -gt 0 ] || { echo "no shell scripts found under $src"; exit 1; }

# a few scripts per run, several runs at once (each follows what its
# scripts source on its own)
jobs=$(nproc)
[ "$jobs" -le 6 ] || jobs=6
if printf '%s\0' "${scripts[@]}" | xargs -0 -n 4 -P "$jobs" shellcheck -f gcc; then
	echo "shellcheck: ${#scripts[@]} scripts clean"
else
	echo "shellcheck: findings above, in ${#scripts[@]} scripts checked"
	exit 1
fi
