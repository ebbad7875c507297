#!/bin/sh
# SPDX-License-Identifier: MIT
# /init of the initrd that makes a board image the way image builders do:
# the package installed into the root file system from a chroot, with no
# systemd running; then the machine powers off. What the chroot prints goes
# to the console, each result on a line of its own starting with @@.
/bin/busybox mkdir -p /proc /sys /dev /newroot
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t devtmpfs dev /dev
for m in $(/bin/busybox cat /modules/order); do
	/bin/busybox insmod /modules/$m.ko
done
i=0 root=
until [ -n "$root" ] || [ $i -ge 100 ]; do
	for disk in /dev/vda /dev/vdb; do
		[ -b $disk ] && /bin/busybox mount -t ext4 -o rw $disk /newroot 2>/dev/null && root=$disk && break
	done
	/bin/busybox sleep 0.1
	i=$((i + 1))
done
for disk in /dev/vda /dev/vdb; do
	[ $disk = "$root" ] || inputs=$disk
done
/bin/busybox mkdir -p /newroot/root/in
/bin/busybox tar -xf $inputs -C /newroot/root/in
/bin/busybox mount -t proc proc /newroot/proc
/bin/busybox mount -t sysfs sys /newroot/sys
/bin/busybox mount --bind /dev /newroot/dev
/bin/busybox chroot /newroot /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
	/bin/sh /root/in/image_build.sh >/dev/console 2>&1
echo "@@built $?" >/dev/console
/bin/busybox rm -rf /newroot/root/in
/bin/busybox umount /newroot/dev /newroot/sys /newroot/proc
/bin/busybox umount /newroot
/bin/busybox sync
/bin/busybox poweroff -f
