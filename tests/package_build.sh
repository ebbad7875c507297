#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the package as Debian does, with dpkg-buildpackage over debian/,
# in a copy of the tree under OUT (dpkg-buildpackage writes into the tree
# and puts the .debs beside it), and prints the path of the .deb.
# usage: package_build.sh native|armhf OUT
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
kind=$1 out=$2
case $kind in
native) flags=-Pnocheck ;;
armhf) flags="-aarmhf -Pcross,nocheck" ;;
*) echo "package_build.sh: native or armhf, not $kind" >&2; exit 2 ;;
esac
rm -rf "$out"
mkdir -p "$out/leaf-rover"
tar -C "$top" --exclude=./out --exclude=./.git --exclude='./build*' --exclude=node_modules --exclude=__pycache__ -cf - . |
	tar -C "$out/leaf-rover" -xf -
# The CTest suites have run on their own; the package's build runs none.
(cd "$out/leaf-rover" && DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -us -uc $flags >../build.log 2>&1) || {
	tail -40 "$out/build.log" >&2
	exit 1
}
ls "$out"/leaf-rover_*.deb
