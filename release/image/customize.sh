#!/bin/sh
# SPDX-License-Identifier: MIT
# mmdebstrap customize hook of the card image: $1 is the new system's root,
# $2 a file of the build's settings (DISK_ID, KEYRING, SOURCES). What makes
# a Debian system a card to flash: the boot partition filled for U-Boot,
# the file systems by partition UUID, the package's repository, the first
# boot's settings from the boot partition, and nothing one card must not
# share with another.
set -eu
root=$1
. "$2"
here=$(cd "$(dirname "$0")" && pwd)
inside() { chroot "$root" "$@"; }

# The repository the package came from, so that apt keeps it current.
install -m 644 "$KEYRING" "$root/usr/share/keyrings/leaf-rover-archive-keyring.gpg"
install -m 644 "$SOURCES" "$root/etc/apt/sources.list.d/leaf-rover.sources"

# Partition 1 (FAT) is the boot partition, 2 the root; the root grows to
# fill the card at its first boot (leaf-rover-growroot, then systemd-growfs).
cat >"$root/etc/fstab" <<FSTAB
# <file system>         <mount point>   <type>  <options>                               <dump> <pass>
PARTUUID=$DISK_ID-02    /               ext4    x-systemd.growfs,noatime,errors=remount-ro      0 1
PARTUUID=$DISK_ID-01    /boot/firmware  vfat    umask=0077,noatime                              0 2
FSTAB
mkdir -p "$root/boot/firmware"

# The image's own programs and units: under /usr/local and /etc, the
# local admin's places, since no package installs them.
for tool in leaf-rover-boot leaf-rover-settings leaf-rover-growroot; do
	install -m 755 "$here/$tool" "$root/usr/local/sbin/$tool"
done
for unit in leaf-rover-settings.service leaf-rover-growroot.service; do
	install -m 644 "$here/$unit" "$root/etc/systemd/system/$unit"
done
mkdir -p "$root/etc/systemd/system/ssh.service.d" "$root/etc/ssh/sshd_config.d" "$root/etc/systemd/network" \
	"$root/etc/systemd/system/systemd-networkd-wait-online.service.d"
install -m 644 "$here/ssh-host-keys.conf" "$root/etc/systemd/system/ssh.service.d/leaf-rover-host-keys.conf"
install -m 644 "$here/sshd.conf" "$root/etc/ssh/sshd_config.d/leaf-rover.conf"
install -m 644 "$here/leaf-rover.network" "$root/etc/systemd/network/50-leaf-rover.network"
install -m 644 "$here/wait-online.conf" "$root/etc/systemd/system/systemd-networkd-wait-online.service.d/leaf-rover.conf"
mkdir -p "$root/etc/systemd/system/wpa_supplicant@wlan0.service.d"
install -m 644 "$here/wpa-profile.conf" "$root/etc/systemd/system/wpa_supplicant@wlan0.service.d/leaf-rover.conf"
install -m 644 "$here/wifi.rules" "$root/etc/udev/rules.d/80-leaf-rover-wifi.rules"
inside systemctl enable --quiet leaf-rover-settings.service leaf-rover-growroot.service systemd-networkd.service
# SSH is off until the settings file turns it on.
inside systemctl disable --quiet ssh.service
# Debian's kernel and initramfs hooks keep the boot partition current.
for hooks in kernel/postinst.d kernel/postrm.d initramfs/post-update.d; do
	mkdir -p "$root/etc/$hooks"
	ln -sf /usr/local/sbin/leaf-rover-boot "$root/etc/$hooks/zz-leaf-rover-boot"
done
# The initramfs, made once now that every package is in (make-image held
# the kernel's hook back), and the kernel's hook back in its place for the
# card's later kernels. The host's own tools run mkinitramfs's many short
# programs (natively): the same initramfs in a minute instead of seven.
held=/etc/kernel/postinst.d/initramfs-tools
if [ -n "$(inside dpkg-divert --listpackage "$held")" ]; then
	inside dpkg-divert --quiet --local --rename --remove "$held"
	for version in $(ls "$root/lib/modules"); do
		sh "$here/natively" "$root" update-initramfs -c -k "$version"
	done
fi
inside /usr/local/sbin/leaf-rover-boot
install -m 644 "$here/leaf-rover.txt" "$root/boot/firmware/leaf-rover.txt"

# The owner's account: no password (none to guess), reached by the SSH
# key the settings file gives; sudo without one, as on Debian's cloud
# images.
inside useradd --create-home --shell /bin/bash --groups sudo --comment "Leaf Rover owner" rover
echo "rover ALL=(ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/leaf-rover"
chmod 440 "$root/etc/sudoers.d/leaf-rover"

# The web pages on, as the README's step does on a board of one's own.
inside lighty-enable-mod cgi leaf-rover >/dev/null

echo leaf-rover >"$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\tleaf-rover\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"

# Nothing one card must not share with another: each makes its own drive
# key (leaf-rover-key.service), machine id (systemd) and SSH host keys
# (ssh.service, as it starts) at its first boot.
rm -f "$root/etc/leaf-rover/drive.key" "$root"/etc/ssh/ssh_host_* "$root/var/lib/dbus/machine-id"
: >"$root/etc/machine-id"
rm -rf "$root"/var/log/journal/* "$root/var/cache/debconf/"*-old "$root/var/lib/dpkg/"*-old
