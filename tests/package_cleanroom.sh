#!/bin/sh
# SPDX-License-Identifier: MIT
# The package as Debian's build machines build it (tests/cleanroom.sh),
# each .deb built twice in two folders and compared byte for byte:
#   the PC's: once with its tests, deep enough that a socket staged under
#   the build folder would not fit; once -Pnocheck, with neither Python nor
#   Node in the chroot (nocheck must change no byte either);
#   the board's: cross-built -aarmhf -Pcross,nocheck, in the same two folders.
# Leaves the .debs in out/package/native and out/package/armhf, checked
# (tests/package_check.sh, lintian included).
# usage: package_cleanroom.sh [first|again]
#   first: the PC's package with its tests and the board's, each checked;
#   again: the second build of each, compared with the first's;
#   both, one after the other, without.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
deep=/build/a-folder-deep-enough-that-any-socket-staged-below-it-would-pass-the-limit-of-a-unix-socket-path
short=/build
jobs=-J$(nproc)
native=$(dpkg --print-architecture)
timed() {
	start=$(date +%s)
	"$@" >/dev/null
	echo "     $(($(date +%s) - start)) s: $*"
}
status=0
if [ "${1:-first}" = first ]; then
	echo "clean-room builds:"
	timed sh tests/cleanroom.sh check "$deep" out/package/native "$jobs"
	timed sh tests/cleanroom.sh nocheck "$short" out/package/armhf "$jobs" -aarmhf -Pcross,nocheck
	echo "the suites in the chroot: $(grep -E '^[0-9]+% tests passed' out/package/native/build.log)"
	if grep -q "Skipped" out/package/native/build.log; then grep -E "\*\*\*Skipped" out/package/native/build.log; fi
	echo "the PC's package:"
	sh tests/package_check.sh out/package/native/leaf-rover_*_"$native".deb "$native" out/package/native/leaf-rover/obj-* || status=1
	echo "the board's package:"
	sh tests/package_check.sh out/package/armhf/leaf-rover_*_armhf.deb armhf out/package/armhf/leaf-rover/obj-* || status=1
fi
if [ "${1:-again}" = again ]; then
	echo "clean-room builds, again, each in the other folder:"
	timed sh tests/cleanroom.sh nocheck "$short" out/package/native-nocheck "$jobs" -Pnocheck
	timed sh tests/cleanroom.sh nocheck "$deep" out/package/armhf-again "$jobs" -aarmhf -Pcross,nocheck
	echo "the same bytes twice:"
	sh tests/same_debs.sh out/package/native out/package/native-nocheck || status=1
	sh tests/same_debs.sh out/package/armhf out/package/armhf-again || status=1
fi
exit $status
