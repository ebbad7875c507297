#!/bin/sh
# SPDX-License-Identifier: MIT
# The package built as Debian's build machines build it: a clean bookworm
# chroot (mmdebstrap's buildd variant, then the Build-Depends apt reads
# from debian/control), no network while it builds, a normal user, the
# tree copied into FOLDER of the chroot. Needs root, for the chroot; the
# build itself runs as uid 1000.
#
# Two chroots, each made once per debian/control (and recipe), kept under
# out/cleanroom/: "check", with the Build-Depends the tests need, and
# "nocheck", without them (no Python, no Node) but with the armhf cross
# Build-Depends, for -Pnocheck and for -aarmhf -Pcross,nocheck.
#
# Puts the .debs, build.log and the build's tree into OUT.
# usage: cleanroom.sh check|nocheck FOLDER OUT [dpkg-buildpackage option...]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
kind=$1 folder=$2 out=$3
shift 3
work=$top/out/cleanroom
mirror=${ROVER_MIRROR:-http://deb.debian.org/debian}
case $kind in
check) archs=amd64 include=mount deps='apt-get build-dep -y ./src' ;;
# apt's build-dep for another architecture leaves out the cross compiler
# and the board's libc (which dpkg-shlibdeps reads the programs' needs from).
nocheck) archs=amd64,armhf include=mount,crossbuild-essential-armhf,libc6-dev:armhf
	deps='apt-get build-dep -y -Pnocheck ./src && apt-get build-dep -y -aarmhf -Pcross,nocheck ./src' ;;
*) echo "cleanroom.sh: check or nocheck, not $kind" >&2; exit 2 ;;
esac
case $folder in /*) ;; *) echo "cleanroom.sh: FOLDER is a path in the chroot, from /" >&2; exit 2 ;; esac
mkdir -p "$work"
# Made anew when the Build-Depends or the recipe above change.
key=$(printf "%s\n" "$archs" "$include" "$deps" | cat "$top/debian/control" - | sha256sum | cut -c1-16)
base=$work/buildd-$kind-$key-$(dpkg-query -W -f '${Version}' mmdebstrap).tar
if [ ! -e "$base" ]; then
	echo "cleanroom.sh: making the $kind chroot ($base)" >&2
	# mount: the chroot's own umount lets go of the host's root below.
	mmdebstrap --quiet --mode=root --variant=buildd --architectures=$archs --include=$include \
		--customize-hook="mkdir \"\$1/tmp/src\" && cp -r '$top/debian' \"\$1/tmp/src/\"" \
		--chrooted-customize-hook="cd /tmp && export DEBIAN_FRONTEND=noninteractive && $deps && apt-get clean && rm -rf /tmp/src" \
		bookworm "$base.new.tar" "$mirror" >"$work/$kind.log" 2>&1 || {
		tail -30 "$work/$kind.log" >&2
		exit 1
	}
	mv "$base.new.tar" "$base"
	# The chroots of an older debian/control.
	for old in "$work/buildd-$kind-"*.tar; do
		[ "$old" = "$base" ] || rm -f "$old"
	done
fi

root=$(mktemp -d "$work/root.XXXXXX")
trap 'rm -rf "$root"' EXIT
tar -C "$root" -xf "$base"
mkdir -p "$root$folder/leaf-rover"
tar -C "$top" --exclude=./out --exclude=./.git --exclude='./build*' --exclude=node_modules --exclude=__pycache__ -cf - . |
	tar -C "$root$folder/leaf-rover" -xf -
echo "builder:x:1000:1000:builder:/nonexistent:/bin/sh" >>"$root/etc/passwd"
echo "builder:x:1000:" >>"$root/etc/group"
chown -R 1000:1000 "$root$folder"

# A private mount, network and pid namespace: only loopback, and the old
# root unmounted after pivot_root (not chroot, in which the tests could
# make no user namespace of their own).
status=0
unshare --mount --net --pid --fork --propagation private sh -eu -c '
	root=$1 folder=$2; shift 2
	ip link set lo up
	mount --bind "$root" "$root"
	mount -t proc proc "$root/proc"
	mount --rbind /dev "$root/dev"
	mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
	mount --rbind /sys "$root/sys"
	mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
	cd "$root"
	mkdir -p .host
	pivot_root . .host
	cd /
	umount -l /.host
	rmdir /.host
	cd "$folder/leaf-rover"
	exec setpriv --reuid=1000 --regid=1000 --clear-groups \
		env -i HOME=/nonexistent PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
		DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -us -uc "$@"
' sh "$root" "$folder" "$@" >"$root$folder/build.log" 2>&1 || status=$?
rm -rf "$out"
mkdir -p "$out"
cp "$root$folder/build.log" "$out/"
if [ "$status" -ne 0 ]; then
	tail -60 "$out/build.log" >&2
	echo "cleanroom.sh: the build failed ($status): $out/build.log" >&2
	exit 1
fi
cp "$root$folder"/*.deb "$root$folder"/*.buildinfo "$out/"
mv "$root$folder/leaf-rover" "$out/leaf-rover"
ls "$out"/*.deb
