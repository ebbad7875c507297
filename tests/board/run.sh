#!/bin/sh
# SPDX-License-Identifier: MIT
# Both emulated boards: the driver board (Debian's armhf kernel with our
# stand-in driver module) and the Debian board (the package installed on a
# real Debian armhf system, rebooted). Building the Debian image needs root
# once (it is kept under out/board/); the boots do not.
# usage: sh tests/board/run.sh
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
sh "$top/deps.sh" build cross board browser package
[ -d "$top/tests/web/node_modules/ws" ] || (cd "$top/tests/web" && npm ci --no-audit --no-fund --loglevel=error)
status=0
echo "=== the driver board"
python3 "$top/tests/board/driver_board.py" || status=1
echo "=== the Debian board"
# The board's package from the clean-room build, where that has run.
set -- "$top"/out/package/armhf/leaf-rover_*_armhf.deb
if [ -e "$1" ]; then
	python3 "$top/tests/board/debian_board.py" --deb "$1" || status=1
else
	python3 "$top/tests/board/debian_board.py" || status=1
fi
exit $status
