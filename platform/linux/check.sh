#!/bin/sh
# check.sh READELF NM FILE...
# Fails when a C++ object (or the linked module) holds what the kernel cannot
# serve: global constructors or destructors (.init_array, .ctors, ...), which
# the module loader would silently never run; unwind tables (.eh_frame) and
# exception tables; RTTI (typeinfo objects and names); and, in the linked
# module, any C++ runtime symbol that nothing defines.
#
# In the linked module, .init_array and .fini_array are allowed when they
# come from C objects only (the objects named in the module's .mod file that
# have a .c source beside them): a kernel with KASAN instruments C files with
# constructors for their globals and runs them (CONFIG_CONSTRUCTORS). A C++
# object's constructors are refused when that object is checked on its own.
readelf=$1 nm=$2
shift 2
status=0

ctor_sections='(init_array|fini_array|ctors|dtors)'
forbidden='^(\.rela?)?\.(init_array|fini_array|ctors|dtors|eh_frame|eh_frame_hdr|gcc_except_table)(\..*)?$'

# one_line LIST: the names of LIST, one a line, on one line
one_line() { printf '%s\n' "$1" | paste -sd ' ' -; }

section_names() {
	"$readelf" -SW "$1" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p'
}

# ko_ctor_owners KO: the objects of KO that hold constructor sections and
# are not compiled from C; prints nothing when every one is C.
# (POSIX sh has no local: the names are the function's own)
ko_ctor_owners() {
	mod="${1%.ko}.mod"
	[ -f "$mod" ] || { echo "(no $mod to say which objects)"; return; }
	for o in $(cat "$mod") "${1%.ko}.mod.o"; do
		section_names "$o" | grep -qE "^\.$ctor_sections(\..*)?$" || continue
		[ -f "${o%.o}.c" ] || echo "$o"
	done
}

for f in "$@"; do
	sections=$(section_names "$f" | grep -E "$forbidden")
	case $f in
	*.ko)
		if echo "$sections" | grep -qE "^(\.rela?)?\.(init_array|fini_array)(\..*)?$"; then
			owners=$(ko_ctor_owners "$f")
			if [ -z "$owners" ]; then
				sections=$(echo "$sections" | grep -vE "^(\.rela?)?\.(init_array|fini_array)(\..*)?$")
			else
				echo "$f: constructor sections from objects not compiled from C: $(one_line "$owners")" >&2
			fi
		fi
		;;
	esac
	if [ -n "$sections" ]; then
		echo "$f: forbidden sections: $(one_line "$sections")" >&2
		status=1
	fi
	symbols=$("$nm" "$f" | awk '{ print $NF }' |
		grep -E '^(_ZTI|_ZTS|_ZTVN10__cxxabiv1|__gxx_personality|__cxa_|__dso_handle|_Unwind_)')
	if [ -n "$symbols" ]; then
		echo "$f: forbidden symbols: $(one_line "$symbols")" >&2
		status=1
	fi
	case $f in
	*.ko)
		undefined=$("$nm" -u "$f" | awk '{ print $NF }' | grep -E '^_Z')
		if [ -n "$undefined" ]; then
			echo "$f: undefined C++ symbols: $(one_line "$undefined")" >&2
			status=1
		fi
		# A near call (MIPS jal) reaches only within the module's own
		# text: its target defined in the module, and not from init
		# text, which the kernel allocates apart from the rest.
		far=$("$readelf" -rW "$f" | awk -v undef="$("$nm" -u "$f" | awk '{ print $NF }')" '
			BEGIN { n = split(undef, u, "\n"); for (i = 1; i <= n; i++) out[u[i]] = 1 }
			/^Relocation section/ { sec = $3 }
			$3 == "R_MIPS_26" && ($5 in out || sec ~ /init/) { print $5 " (" sec ")" }')
		if [ -n "$far" ]; then
			echo "$f: near calls outside the module's text: $(one_line "$far")" >&2
			status=1
		fi
		;;
	esac
done
[ $status = 0 ] || rm -f "$@"
exit $status
