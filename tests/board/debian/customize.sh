#!/bin/sh
# SPDX-License-Identifier: MIT
# mmdebstrap customize hook: $1 is the new system's root.
set -eu
root=$1
here=$(dirname "$0")
cp "$here/rover-test-shell.service" "$root/etc/systemd/system/"
mkdir -p "$root/etc/systemd/system/sysinit.target.wants"
ln -sf ../rover-test-shell.service "$root/etc/systemd/system/sysinit.target.wants/"
# What the boot would otherwise wait on, or what only slows an emulated board.
for unit in systemd-firstboot.service systemd-networkd-wait-online.service apt-daily.timer \
	apt-daily-upgrade.timer dpkg-db-backup.timer fstrim.timer e2scrub_all.timer e2scrub_reap.service \
	serial-getty@ttyAMA0.service getty@tty1.service getty.target console-getty.service \
	systemd-timesyncd.service; do
	ln -sf /dev/null "$root/etc/systemd/system/$unit"
done
echo board >"$root/etc/hostname"
: >"$root/etc/fstab"
