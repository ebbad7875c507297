#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian board's root file system as a tarball, from Debian's
# archive: run inside a user namespace of its own, where an ARM binfmt_misc
# registration lets the armhf maintainer scripts run (kernels from 6.7 on
# give each user namespace its own binfmt_misc, so the host keeps none).
# usage: make_image.sh OUT.tar
set -eu
here=$(cd "$(dirname "$0")" && pwd)
mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
printf ':qemu-arm:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-arm-static:F' \
	>/proc/sys/fs/binfmt_misc/register
mmdebstrap --quiet --mode=root --variant=apt --arch=armhf \
	--include=systemd-sysv,udev,kmod,procps,iproute2,lighttpd,lighttpd-modules-lua,ustreamer \
	--dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
	--dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
	--customize-hook="$here/customize.sh \"\$1\"" \
	bookworm "$1"
