#!/bin/sh
# SPDX-License-Identifier: MIT
# Every test of the project, from a fresh clone: installs what it needs,
# then builds and runs each suite in its own build folder under out/.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)

sh deps.sh build cross rig camera browser fuzz board package
# The pilot suite of every build speaks WebSocket through these.
(cd tests/web && npm ci --no-audit --no-fund --loglevel=error)

stages=0 skipped=0
stage() {
	stages=$((stages + 1))
	echo "=== $*"
}

# A suite that cannot run here exits 77: it is counted and shown as
# skipped, never as passed.
skippable() {
	status=0
	"$@" || status=$?
	if [ "$status" -eq 77 ]; then
		skipped=$((skipped + 1))
		echo "=== SKIPPED: $*"
	elif [ "$status" -ne 0 ]; then
		exit "$status"
	fi
}

suite() {
	name=$1; shift
	stage "$name"
	cmake -S . -B "out/$name" -DROVER_WERROR=ON "$@" >/dev/null
	cmake --build "out/$name" -j "$jobs" >/dev/null
	(cd "out/$name" && ctest --output-on-failure -j "$jobs")
}

suite native
suite armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
suite armhf-static -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DROVER_STATIC=ON
suite sanitize -DROVER_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
stage "fuzz the leaf page"
sh tests/fuzz/run.sh "${ROVER_FUZZ_SECONDS:-60}"
# dpkg-buildpackage in clean chroots, no network, as a normal user: the
# PC's package with its tests, each .deb built twice in two folders and
# compared byte for byte, then checked (lintian included).
stage "package, PC and board, each built twice in a clean room"
sh tests/package_cleanroom.sh
stage "piuparts on the PC's package"
sh tests/piuparts.sh out/package/native/leaf-rover_*_"$(dpkg --print-architecture)".deb

stage "rig in a browser"
# One at a time: each brings the rig up under out/rig.
node --test --test-concurrency=1 tests/web/rig.test.mjs tests/web/drive.test.mjs tests/web/drive-faults.test.mjs tests/web/drive-layout.test.mjs tests/web/drive-link.test.mjs tests/web/drive-slow.test.mjs tests/web/camera.test.mjs tests/web/key_page.test.mjs tests/web/policy.test.mjs tests/web/new_key.test.mjs
stage "rig as a normal user"
skippable sh tests/rig_unprivileged.sh
stage "the emulated boards"
sh tests/board/run.sh

# Any failure above has stopped the run already.
echo "suites: $((stages - skipped)) passed, $skipped skipped, 0 failed"
