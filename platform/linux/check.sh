#!/bin/sh
# check.sh READELF NM FILE...
# Fails when a C++ object (or the linked module) holds what the kernel cannot
# serve: global constructors or destructors (.init_array, .ctors, ...), which
# the module loader would silently never run; unwind tables (.eh_frame) and
# exception tables; RTTI (typeinfo objects and names); and, in the linked
# module, any C++ runtime symbol that nothing defines.
readelf=$1 nm=$2
shift 2
status=0
for f in "$@"; do
	sections=$("$readelf" -SW "$f" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p' |
		grep -E '^(\.rela?)?\.(init_array|fini_array|ctors|dtors|eh_frame|eh_frame_hdr|gcc_except_table)(\..*)?$')
	if [ -n "$sections" ]; then
		echo "$f: forbidden sections:" $sections >&2
		status=1
	fi
	symbols=$("$nm" "$f" | awk '{ print $NF }' |
		grep -E '^(_ZTI|_ZTS|_ZTVN10__cxxabiv1|__gxx_personality|__cxa_|__dso_handle|_Unwind_)')
	if [ -n "$symbols" ]; then
		echo "$f: forbidden symbols:" $symbols >&2
		status=1
	fi
	case $f in
	*.ko)
		undefined=$("$nm" -u "$f" | awk '{ print $NF }' | grep -E '^_Z')
		if [ -n "$undefined" ]; then
			echo "$f: undefined C++ symbols:" $undefined >&2
			status=1
		fi
		;;
	esac
done
[ $status = 0 ] || rm -f "$@"
exit $status
