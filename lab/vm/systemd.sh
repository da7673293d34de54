#!/bin/bash
# systemd.sh ENVFILE QUORVANE_KO DEBDIR OUTDIR [PREVIOUS_DEBDIR]
#
# The packages on Debian 12 with systemd as PID 1: boots the kernel of
# ENVFILE (Debian's amd64 kernel, from kernels.sh) twice on one disk that
# holds a minimal Debian root tree, the module QUORVANE_KO under
# /lib/modules, the boot-time load file of the quorvane-dkms package and the
# quorvane package of DEBDIR; systemd-check.sh runs the checks in the guest
# (see there). With PREVIOUS_DEBDIR, the quorvane package there (the
# previous version's) is installed first and upgraded. Prints its lines and
# exits non-zero when one failed.
#
# The root tree is made once by debootstrap from Debian's archive and kept
# under $QUORVANE_CACHE/debian-root/ (keyed by its package list); each run
# copies it into a new disk image, so no run sees another's state.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ $# = 4 ] || [ $# = 5 ] || { echo "usage: $0 ENVFILE QUORVANE_KO DEBDIR OUTDIR [PREVIOUS_DEBDIR]" >&2; exit 2; }
envfile=$1 ko=$2 debs=$3 out=$4 previous=${5:-}
# shellcheck source=../host.sh
. "$here/../host.sh"
qv_env_load "$envfile" || exit 2
[ "$(id -u)" = 0 ] || { echo "systemd.sh: needs root (debootstrap, the image's owners)" >&2; exit 2; }
cache=$QUORVANE_CACHE
for tool in debootstrap mke2fs cpio; do
	command -v $tool >/dev/null || { echo "systemd.sh: $tool is not installed" >&2; exit 2; }
done

# What the guest needs besides minbase: systemd, the service's libraries,
# the tools the checks use, and man (the analyzer follows the unit's
# Documentation=), nftables for serve --enforce.
include=systemd,systemd-sysv,dbus,kmod,procps,iproute2,iputils-ping,curl,man-db,libsqlite3-0,nftables
key=$(echo "bookworm $include" | sha256sum | cut -c1-16)
tree=$cache/debian-root/bookworm-$key
t0=$(date +%s)
# The archive this machine's apt uses for bookworm itself (not its security
# or updates suites): deb822 sources first, then the one-line form.
debian_mirror() {
	local m
	m=$(awk '/^URIs:/ { uri = $2 } /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") { print uri; exit } }' \
		/etc/apt/sources.list.d/*.sources 2>/dev/null || true)
	[ -n "$m" ] || m=$(awk '$1 == "deb" { for (i = 2; i < NF; i++) if ($i ~ /^[a-z]+:\/\// && $(i + 1) == "bookworm") { print $i; exit } }' \
		/etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true)
	echo "$m"
}
if [ ! -e "$tree/.done" ]; then
	mirror=$(debian_mirror)
	[ -n "$mirror" ] || { echo "systemd.sh: no bookworm archive in apt's sources" >&2; exit 1; }
	rm -rf "$tree" "$tree.new"
	mkdir -p "$cache/debian-root"
	debootstrap --variant=minbase --include=$include bookworm "$tree.new" "$mirror" \
		>"$cache/debian-root/debootstrap-$key.log" 2>&1 ||
		{ tail -n 20 "$cache/debian-root/debootstrap-$key.log"; exit 1; }
	rm -rf "$tree.new/var/cache/apt/archives"/*.deb "$tree.new/var/lib/apt/lists"/*_Packages
	touch "$tree.new/.done"
	mv "$tree.new" "$tree"
	echo "   root tree made by debootstrap in $(($(date +%s) - t0))s"
fi

rm -rf "$out"
mkdir -p "$out"
root=$out/root
cp -a "$tree" "$root"
rm -f "$root/.done"

# The module and what the LAN of the checks needs, with their dependencies.
kmods=$root/lib/modules/$REL/kernel
mkdir -p "$kmods" "$root/lib/modules/$REL/updates"
modfile() { find "$MODDIR" -name "$1.ko" -o -name "$1.ko.xz" | head -n1; }
# copy_mod DESTDIR NAME: the module and those it depends on, once each;
# prints their paths in load order
copy_mod() {
	local dest=$1 m=$2 f d
	f=$(modfile "$m")
	[ -n "$f" ] || { echo "no module $m under $MODDIR" >&2; exit 1; }
	for d in $(modinfo -F depends "$f" | tr , ' '); do copy_mod "$dest" "$d"; done
	[ -e "$dest/$m.ko" ] && return
	case $f in *.xz) xz -dc "$f" >"$dest/$m.ko" ;; *) cp "$f" "$dest/$m.ko" ;; esac
	echo "$m"
}
# (nf_tables and its bridge family's modules for serve --enforce, loaded
# on demand by the kernel through modprobe)
for m in bridge veth crc32c_generic nf_tables nft_limit nft_meta_bridge; do copy_mod "$kmods" $m >/dev/null; done
cp "$ko" "$root/lib/modules/$REL/updates/quorvane.ko"
cp "$MODDIR"/modules.order "$MODDIR"/modules.builtin* "$root/lib/modules/$REL/"
depmod -b "$root" "$REL"

# The packages: the quorvane-dkms package's load file (its DKMS build is
# proved elsewhere; the module above is the one it built), quorvane whole.
mkdir -p "$root/root/debs" "$out/dkms"
dpkg-deb -x "$(ls "$debs"/quorvane-dkms_*_all.deb)" "$out/dkms"
cp "$out/dkms/usr/lib/modules-load.d/quorvane.conf" "$root/usr/lib/modules-load.d/"
cp "$(ls "$debs"/quorvane_*.deb)" "$root/root/debs/"
if [ -n "$previous" ]; then
	mkdir -p "$root/root/debs/previous"
	cp "$(ls "$previous"/quorvane_*.deb)" "$root/root/debs/previous/"
fi
dpkg-deb --fsys-tarfile "$(ls "$debs"/quorvane_*.deb)" | tar -xO ./usr/bin/quorvane >"$root/root/debs/quorvane.bin"
chmod 755 "$root/root/debs/quorvane.bin"

# The checks, run once per boot after the rest of the system is up.
install -m 755 "$here/systemd-check.sh" "$root/usr/local/sbin/qv-check"
cat >"$root/etc/systemd/system/qv-check.service" <<'UNIT'
[Unit]
Description=quorvane's package checks
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/qv-check
StandardOutput=journal+console
[Install]
WantedBy=default.target
UNIT
mkdir -p "$root/etc/systemd/system/default.target.wants"
ln -sf /etc/systemd/system/qv-check.service "$root/etc/systemd/system/default.target.wants/"
echo quorvane-guest >"$root/etc/hostname"
# no login prompt is waited for
ln -sf /dev/null "$root/etc/systemd/system/serial-getty@.service"
ln -sf /dev/null "$root/etc/systemd/system/getty@.service"

truncate -s 2G "$out/disk.img"
mke2fs -q -t ext4 -L root -d "$root" -F "$out/disk.img"
rm -rf "$root"

# An initramfs that mounts the disk and hands over to systemd.
ird=$out/initramfs
mkdir -p "$ird/bin" "$ird/lib/qv" "$ird/dev" "$ird/proc" "$ird/sys" "$ird/new"
cp "$BUSYBOX" "$ird/bin/busybox"
order=$( { copy_mod "$ird/lib/qv" virtio_pci; copy_mod "$ird/lib/qv" virtio_blk
	copy_mod "$ird/lib/qv" crc32c_generic; copy_mod "$ird/lib/qv" ext4; } | tr '\n' ' ')
cat >"$ird/init" <<INIT
#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t devtmpfs dev /dev
for m in $order; do /bin/busybox insmod /lib/qv/\$m.ko; done
i=0
while [ ! -b /dev/vda ] && [ \$i -lt 100 ]; do /bin/busybox sleep 0.1; i=\$((i + 1)); done
/bin/busybox mount -t ext4 -o rw /dev/vda /new || { echo "initramfs: cannot mount /dev/vda"; /bin/busybox poweroff -f; }
/bin/busybox umount /proc
/bin/busybox umount /dev
exec /bin/busybox switch_root /new /sbin/init
INIT
chmod 755 "$ird/init"
qv_root_pack "$ird" "$out/initramfs.gz"
echo "   guest disk ready in $(($(date +%s) - t0))s"

for b in 1 2; do
	t0=$(date +%s)
	# shellcheck disable=SC2086
	timeout --foreground "${VM_TIMEOUT:-600}" $QEMU -m 1024 -no-reboot -nic none -display none -monitor none \
		-drive file="$out/disk.img",format=raw,if=virtio \
		-serial "file:$out/boot$b.console" -serial "file:$out/boot$b.report" \
		-kernel "$KERNEL" -initrd "$out/initramfs.gz" \
		-append "console=$CONSOLE loglevel=4 panic=-1 systemd.show_status=0" \
		</dev/null >"$out/boot$b.qemu" 2>&1 || true
	sed 's/^/   /' "$out/boot$b.report"
	echo "   boot $b: $(($(date +%s) - t0))s"
	grep -q "^boot $b done" "$out/boot$b.report" || {
		echo "   boot $b did not finish; the end of its console:"
		tail -n 30 "$out/boot$b.console" | sed 's/^/   | /'
		break
	}
done
! grep -q '^not ok' "$out"/boot*.report && grep -q '^boot 2 done' "$out/boot2.report"
