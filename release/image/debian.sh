#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian system a board runs, from Debian's own archive, as a tarball:
# bookworm armhf by mmdebstrap, with systemd, udev, and the web server and
# camera streamer the package runs on. The card image (make-image) and the
# suites' Debian board both start here, each adding its own packages and
# hooks as further mmdebstrap options.
# Run as root of a user namespace of its own: an ARM binfmt_misc
# registration there lets the armhf maintainer scripts run (kernels from
# 6.7 on give each user namespace its own binfmt_misc, so the host keeps
# none); where that cannot be mounted, the host's own registration
# (qemu-user-static's) does the same.
# MIRROR, when set, is the archive to build from (a snapshot.debian.org
# address, for a build that can be made again); else Debian's own.
# usage: debian.sh OUT.tar [MMDEBSTRAP-OPTION...]
set -eu
out=$1
shift
if mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null; then
	printf ':qemu-arm:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-arm-static:F' \
		>/proc/sys/fs/binfmt_misc/register
fi
exec mmdebstrap --quiet --mode=root --variant=apt --arch=armhf \
	--include=systemd-sysv,udev,kmod,procps,iproute2,lighttpd,lighttpd-modules-lua,ustreamer \
	--dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
	--dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
	"$@" bookworm "$out" ${MIRROR:+"$MIRROR"}
