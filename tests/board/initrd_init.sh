#!/bin/sh
# SPDX-License-Identifier: MIT
# /init of the Debian board's small initrd: the drivers for the disk, its
# file system and the network, then the disk's own systemd.
/bin/busybox mkdir -p /proc /sys /dev /newroot
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t devtmpfs dev /dev
for m in $(/bin/busybox cat /modules/order); do
	/bin/busybox insmod /modules/$m.ko
done
# The root disk is the ext4 one, whichever name the kernel gave it.
i=0
until [ $i -ge 100 ]; do
	for disk in /dev/vda /dev/vdb; do
		[ -b $disk ] && /bin/busybox mount -t ext4 -o rw $disk /newroot 2>/dev/null && break 2
	done
	/bin/busybox sleep 0.1
	i=$((i + 1))
done
if [ ! -e /newroot/sbin/init ] && [ ! -L /newroot/sbin/init ]; then
	echo "@@initrd: no root file system" >/dev/console
	/bin/busybox poweroff -f
fi
/bin/busybox umount /proc
/bin/busybox umount /dev
exec /bin/busybox switch_root /newroot /sbin/init
