#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian board's root file system as a tarball: the card
# image's Debian recipe (release/image/debian.sh), with the test board's
# own additions (customize.sh). Run inside a user namespace of its own.
# usage: make_image.sh OUT.tar
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# No sysfs in the chroot: a kernel may refuse it to a user namespace with no
# network namespace of its own, and no package's script here needs it.
# systemd-coredump: the board's core_pattern is its pipe, as on a board
# that has it, so that a crash's halt is measured against a real dump.
# nftables: the package's firewall, which the board's own repository
# cannot bring.
exec sh "$here/../../../release/image/debian.sh" "$1" --skip=chroot/mount/sys \
	--include=systemd-coredump,nftables --customize-hook="$here/customize.sh \"\$1\""
