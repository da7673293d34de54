#!/usr/bin/env bash
# The synopses of the README and docs/ say what the commands take: each
# synopsis (an indented line of code beginning with `quorvane` or
# `quorvane-sim`, with its continuation lines) names only options that the
# command's --help knows, and every option of the --help's usage form it
# stands for (the one with the same bare options, such as `usage --quotas`).
# A synopsis that ends in a bare `...` shows part of a form: only its own
# options are checked. A line whose words outside brackets are not all
# options and PLACEHOLDERS, or that has neither a bracket nor a
# placeholder, is an example (`quorvane list --json`), not a synopsis.
# Usage: options.sh QUORVANE QUORVANE-SIM SOURCE-DIR
set -euo pipefail
quorvane=$1
sim=$2
src=$3
# The commands as 'quorvane --help' lists them; quorvane-sim's as its forms.
commands=$("$quorvane" --help | sed -n '/^commands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p' | tr '\n' ' ')
sim_commands="run demo replay"
[ -n "$commands" ] || { echo "'quorvane --help' lists no command"; exit 1; }

# forms MODE: the synopses of standard input, one a line:
#   PROGRAM COMMAND|KEY|PARTIAL|OPTIONS
# MODE doc reads indented code lines of Markdown; MODE help the usage lines
# of a --help (each form up to its description column).
forms() {
	awk -v mode="$1" -v commands="$commands" -v sim_commands="$sim_commands" '
	function flush(   n, i, c, depth, piece, pieces, np, k) {
		if (form == "")
			return
		# Alternatives at the top level (outside brackets) are forms of
		# their own: "run SCRIPT | demo [...] | replay CAPTURE".
		np = 0; piece = ""; depth = 0
		n = length(form)
		for (i = 1; i <= n; i++) {
			c = substr(form, i, 1)
			if (c == "[") depth++
			if (c == "]") depth--
			if (c == "|" && depth == 0) { pieces[++np] = piece; piece = ""; continue }
			piece = piece c
		}
		pieces[++np] = piece
		for (k = 1; k <= np; k++)
			one(pieces[k])
		form = ""
	}
	function one(text,   t, n, i, prog, cmd, first, key, opts, partial, depth, w, o, shown) {
		n = split(text, t, " ")
		if (n == 0)
			return
		i = 1
		if (t[1] == "quorvane" || t[1] == "quorvane-sim") { prog = t[1]; last_prog = prog; i = 2 }
		else prog = last_prog
		first = t[i]
		if (prog == "quorvane-sim") {
			if (index(" " sim_commands " ", " " first " ") == 0)
				return
			cmd = first; i++
		} else if (first == "[list]" || index(" " commands " ", " " first " ")) {
			cmd = first == "[list]" ? "list" : first; i++
		} else if (first ~ /^\[--/) {
			cmd = "list"
		} else {
			return # quorvane --help, --version
		}
		key = ""; opts = ""; depth = 0; shown = 0
		partial = t[n] == "..." ? "partial" : "whole"
		for (; i <= n; i++) {
			w = t[i]
			if (depth == 0 && w !~ /^(\[|--|\.\.\.$)/) {
				if (w !~ /^[A-Z][A-Z0-9_.]*(\.\.\.)?$/)
					return
				shown = 1
			}
			if (w ~ /^\[/)
				shown = 1
			while (match(w, /--[a-z][a-z0-9-]*/)) {
				o = substr(w, RSTART, RLENGTH)
				opts = opts " " o
				if (depth == 0 && substr(w, 1, 1) != "[")
					key = key " " o
				w = substr(w, RSTART + RLENGTH)
			}
			depth += gsub(/\[/, "[", t[i]) - gsub(/\]/, "]", t[i])
		}
		if (!shown)
			return
		printf "%s %s|%s|%s|%s\n", prog, cmd, key, partial, opts
	}
	mode == "doc" && /^    quorvane(-sim)?( |$)/ { flush(); form = substr($0, 5); next }
	mode == "doc" && form != "" && /^     +\[/ { form = form " " $0; next }
	mode == "doc" { flush(); next }
	mode == "help" && /^usage: / { flush(); form = substr($0, 8); sub(/   .*/, "", form); inhelp = 1; next }
	mode == "help" && inhelp && /^ +quorvane/ { flush(); form = $0; sub(/^ +/, "", form); sub(/   .*/, "", form); next }
	mode == "help" && inhelp && /^ +\[/ { form = form " " $0; next }
	mode == "help" && inhelp && /^$/ { flush(); inhelp = 0; next }
	END { flush() }'
}

help_forms=$(
	for c in $commands; do "$quorvane" "$c" --help | forms help; done
	"$sim" --help | forms help
)
# Every option each command's --help names anywhere; a usage that takes
# [SOURCES] or [name files] takes the options of the sources, which
# 'top --help' lists.
sources=$("$quorvane" top --help | sed -n '/^Sources:/,$p' | grep -o -- '--[a-z][a-z0-9-]*' | tr '\n' ' ')
declare -A known
for c in $commands; do
	help=$("$quorvane" "$c" --help)
	known["quorvane $c"]=$(grep -o -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u | tr '\n' ' ')
	if sed -n '1,/^$/p' <<<"$help" | grep -q '\[SOURCES\]\|\[name files\]'; then
		known["quorvane $c"]+=" $sources"
	fi
done
# quorvane-sim's one --help: each command knows the options of its forms.
for c in $sim_commands; do
	known["quorvane-sim $c"]=$(awk -F'|' -v c="quorvane-sim $c" '$1 == c { print $4 }' <<<"$help_forms")
done

status=0
checked=0
cd "$src"
for doc in README.md docs/*.md; do
	while IFS='|' read -r cmd key partial opts; do
		checked=$((checked + 1))
		for o in $opts; do
			[[ " ${known[$cmd]} " == *" $o "* ]] ||
				{ echo "$doc: $cmd: $o is not an option of '$cmd --help'"; status=1; }
		done
		[ "$partial" = partial ] && continue
		want=$(awk -F'|' -v c="$cmd" -v k="$key" '$1 == c && $2 == k { print $4 " ." }' <<<"$help_forms")
		if [ -z "$want" ]; then
			echo "$doc: '$cmd$key ...' is no usage form of '$cmd --help'"
			status=1
			continue
		fi
		for o in ${want% .}; do
			[[ " $opts " == *" $o "* ]] ||
				{ echo "$doc: $cmd$key: the synopsis lacks $o, which '$cmd --help' shows"; status=1; }
		done
	done < <(forms doc <"$doc")
done
[ "$checked" -gt 0 ] || { echo "no synopsis found"; exit 1; }
[ $status = 0 ] && echo "$checked synopses in README.md and docs/ match the commands' --help"
exit $status
