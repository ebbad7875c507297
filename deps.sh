#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the Debian packages a job needs, when the commands are missing.
# The rig, the tests and the benchmarks all start here.
# usage: deps.sh GROUP...   (build cross rig camera browser fuzz board image bench package)
set -eu
need=
for group; do
	case $group in
	build) need="$need cmake:cmake g++:g++ make:make python3:python3 strace:strace unshare:util-linux setpriv:util-linux readelf:binutils lua5.4:lua5.4"
		# leaf-rover-key's QR codes, and the reader its suite checks them with;
		# the addresses of the key suite's IPv6 clients, in a namespace.
		need="$need qrencode:qrencode zbarimg:zbar-tools ip:iproute2" ;;
	cross) need="$need arm-linux-gnueabihf-g++:g++-arm-linux-gnueabihf qemu-arm:qemu-user file:file" ;;
	rig) need="$need lighttpd:lighttpd /usr/lib/lighttpd/mod_magnet.so:lighttpd-modules-lua python3:python3 unshare:util-linux curl:curl"
		# The stand-in camera draws its frames with Pillow.
		need="$need /usr/lib/python3/dist-packages/PIL/__init__.py:python3-pil" ;;
	camera) need="$need ustreamer:ustreamer /usr/lib/python3/dist-packages/PIL/__init__.py:python3-pil" ;;
	browser) need="$need chromium:chromium node:nodejs npm:npm" ;;
	fuzz) need="$need clang:clang llvm-cov:llvm llvm-profdata:llvm"
		# Wherever this clang keeps its runtimes, whatever its version.
		if ! command -v clang >/dev/null 2>&1 ||
			[ ! -e "$(clang -print-file-name="libclang_rt.fuzzer-$(uname -m).a")" ]; then
			need="$need /nonexistent:libclang-rt-dev"
		fi ;;
	board) need="$need qemu-system-arm:qemu-system-arm cpio:cpio make:make arm-linux-gnueabihf-gcc:gcc-arm-linux-gnueabihf"
		need="$need mmdebstrap:mmdebstrap arch-test:arch-test qemu-arm-static:qemu-user-static mke2fs:e2fsprogs ss:iproute2"
		# The Debian board's disk, an overlay that holds its saved state.
		need="$need qemu-img:qemu-utils" ;;
	# The card image (release/make-image): its partitions and file systems
	# made without loop devices, and the suite that boots it from U-Boot.
	image) need="$need mmdebstrap:mmdebstrap qemu-arm-static:qemu-user-static mke2fs:e2fsprogs sfdisk:fdisk"
		need="$need mkfs.vfat:dosfstools mcopy:mtools xz:xz-utils dpkg-parsechangelog:dpkg-dev patchelf:patchelf"
		need="$need /usr/lib/u-boot/qemu_arm/u-boot.bin:u-boot-qemu qemu-img:qemu-utils qemu-io:qemu-utils ssh:openssh-client" ;;
	# The package as Debian builds it: dpkg-buildpackage over debian/, for the
	# PC and, cross-built, for the board (whose libc dpkg-shlibdeps reads
	# from the armhf libc package).
	package) need="$need dpkg-buildpackage:dpkg-dev dh:debhelper lintian:lintian cmake:cmake /usr/share/build-essential/list:build-essential"
		# The package's tests speak WebSocket through Debian's ws (Build-Depends).
		need="$need /usr/share/nodejs/ws:node-ws"
		need="$need /usr/share/crossbuild-essential-armhf/list:crossbuild-essential-armhf"
		need="$need /usr/lib/arm-linux-gnueabihf/libc.so:libc6-dev:armhf"
		# Debian's package tester, on a base system made by mmdebstrap.
		need="$need piuparts:piuparts mmdebstrap:mmdebstrap dpkg-scanpackages:dpkg-dev"
		# Two builds that differ: diffoscope says how. The apt repository.
		need="$need diffoscope:diffoscope-minimal apt-ftparchive:apt-utils gpg:gnupg gpgv:gpgv"
		# The repository's Valid-Until, tried at a later date.
		need="$need faketime:faketime" ;;
	bench) need="$need valgrind:valgrind wrk:wrk lighttpd:lighttpd" ;;
	*) echo "deps.sh: unknown group $group" >&2; exit 2 ;;
	esac
done
missing=
for pair in $need; do
	what=${pair%%:*}
	if [ -e "$what" ] || command -v "$what" >/dev/null 2>&1; then continue; fi
	case " $missing " in *" ${pair#*:} "*) ;; *) missing="$missing ${pair#*:}" ;; esac
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
	echo "missing Debian packages:$missing (run as root, or install them)" >&2
	exit 1
fi
export DEBIAN_FRONTEND=noninteractive
case $missing in *:armhf*)
	dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf ;;
esac
apt-get update -q
apt-get install -y -q --no-install-recommends $missing
