#!/bin/sh
# Unpacks Debian's development packages of the server's libraries for ARCH
# into DIR (their static archives and headers), for a cross build on a
# machine where they cannot be installed beside the build machine's own
# (multiarch needs the same libc version for both).
# Usage: fetch-deps.sh ARCH DIR
set -eu
arch=$1
dir=$2
mkdir -p "$dir/debs"
cd "$dir/debs"
apt-get download "libsqlite3-dev:$arch" "libevent-dev:$arch" >/dev/null
for deb in ./*.deb; do
	dpkg-deb -x "$deb" "$dir"
done
