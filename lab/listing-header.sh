#!/bin/sh
# Prints the listing's header line as the module defines it (module/proc/listing_format.h); fails when it finds none.
here=$(dirname "$0")
header=$(sed -n 's/^#define QUORVANE_LISTING_HEADER "\(.*\)\\n"$/\1/p' "$here/../module/proc/listing_format.h")
[ -n "$header" ] || { echo "listing-header.sh: no header in module/proc/listing_format.h" >&2; exit 1; }
printf '%s\n' "$header"
