#!/bin/sh
# SPDX-License-Identifier: MIT
# The emulated boards: the driver board (Debian's armhf kernel with our
# stand-in driver module), the Debian board (the package installed on a
# real Debian armhf system, rebooted) and the card image booted from
# U-Boot. Building the Debian and card images needs root once (they are
# kept under out/board/); the boots do not.
# usage: sh tests/board/run.sh [driver|debian|image|image-build]   (all three boards, without)
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
sh "$top/deps.sh" build cross board image browser package
[ -d "$top/tests/web/node_modules/ws" ] || (cd "$top/tests/web" && npm ci --no-audit --no-fund --loglevel=error)
# One board named: run_all.sh names each as a stage of its own.
only=${1:-}
status=0
if [ -z "$only" ] || [ "$only" = driver ]; then
	[ -n "$only" ] || echo "=== the driver board"
	python3 "$top/tests/board/driver_board.py" || status=1
fi
# The board's package from the clean-room build, where that has run; else
# each suite builds its own.
set -- "$top"/out/package/armhf/leaf-rover_*_armhf.deb
if [ -e "$1" ]; then set -- --deb "$1"; else set --; fi
if [ -z "$only" ] || [ "$only" = debian ]; then
	[ -n "$only" ] || echo "=== the Debian board"
	python3 "$top/tests/board/debian_board.py" "$@" || status=1
fi
# The card's package: a cross build of its own (seconds), made once, so
# that the card can be built at a run's start, before the clean room's
# package is there; its build and its boots take the same one.
# A build that fails says so and fails the suite: the suite does not build
# a package of its own in its place.
card_deb() {
	mkdir -p "$top/out/board"
	exec 9>"$top/out/board/card-package.lock"
	flock 9
	set -- "$top"/out/board/card-package/leaf-rover_*_armhf.deb
	if [ ! -e "$1" ]; then
		set -- "$(sh "$top/tests/package_build.sh" armhf "$top/out/board/card-package")"
		[ -e "$1" ] || { echo "run.sh: the card's package was not built" >&2; return 1; }
	fi
	exec 9>&-
	echo "$1"
}
if [ -z "$only" ] || [ "$only" = image ]; then
	[ -n "$only" ] || echo "=== the card image"
	{ deb=$(card_deb) && python3 "$top/tests/board/image_board.py" --deb "$deb"; } || status=1
fi
# The card image built and kept, nothing booted: run_all.sh does it ahead.
if [ "$only" = image-build ]; then
	{ deb=$(card_deb) && python3 "$top/tests/board/image_board.py" --build-only --deb "$deb"; } || status=1
fi
exit $status
