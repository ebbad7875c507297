#!/bin/sh
# Every test of the project, from a fresh clone: installs what it needs,
# then builds and runs each suite in its own build folder under out/.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)

sh tests/deps.sh build cross

suite() {
	name=$1; shift
	echo "=== $name"
	cmake -S . -B "out/$name" -DROVER_WERROR=ON "$@" >/dev/null
	cmake --build "out/$name" -j "$jobs" >/dev/null
	(cd "out/$name" && ctest --output-on-failure -j "$jobs")
}

suite native
suite armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
