#!/bin/sh
# SPDX-License-Identifier: MIT
# An image builder's steps in its chroot of the Debian board: Avahi (the
# package recommends it) and the package installed, the web server's
# settings enabled, the stand-in motor driver loaded at boot. Then what the
# README asks of image builders: no drive key and no machine id left in the
# image. Run by image_init.sh, in /root/in.
set -eu
cd /root/in
dpkg -i avahi/*.deb >/dev/null
dpkg -i leaf-rover_*.deb >/dev/null
echo "@@installed"
if [ -e /etc/leaf-rover/drive.key ]; then echo "@@key after install: there"; else echo "@@key after install: none"; fi
echo "@@enabled $(systemctl is-enabled leaf-rover-key.service || true)"
# The unit's own command, as the boot would run it.
command=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/leaf-rover-key.service)
$command >/dev/null
echo "@@made by $command: $(stat -c '%U:%G:%a' /etc/leaf-rover/drive.key) $(wc -c </etc/leaf-rover/drive.key)"
rm /etc/leaf-rover/drive.key
: >/etc/machine-id
lighty-enable-mod cgi leaf-rover >/dev/null
mkdir -p "/lib/modules/$(uname -r)/extra"
cp rover_motor_sim.ko "/lib/modules/$(uname -r)/extra/"
depmod -a "$(uname -r)"
echo rover_motor_sim >/etc/modules-load.d/rover-motor-sim.conf
