#!/bin/sh
# SPDX-License-Identifier: MIT
# Every test of the project, from a fresh clone: installs what it needs,
# then builds and runs each suite in its own build folder under out/.
#
# One line per stage, in the order they start:
#   stage NAME COMMAND...    runs alone; its output as it comes, then its time.
#   beside NAME COMMAND...   runs in the background, at low priority, one
#                            such stage at a time in the order of these
#                            lines, beside the stages that follow, until
#                            `settle`. Its output goes to out/logs/, shown
#                            whole when it ends. --own-priority: at the
#                            priority of the rest (a stage holding windows
#                            of a second, which a low priority would miss).
#   idle NAME COMMAND...     runs in the background at once, in the CPU's
#                            idle time alone (SCHED_IDLE), until `settle`.
#   settle                   waits for every stage started beside.
# While a stage runs beside, a stage's output is kept the same way, so that
# no two stages' lines mix. A stage goes beside only where it and the stage
# it runs beside leave each other's timed rows (tests/README.md, "What
# times something") their cores. A stage
# that cannot run here exits 77: it is counted and shown as skipped, never
# as passed. Any failure ends the run: no stage starts after it, and the
# run fails with its status once the stages already started beside end.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
logs=$top/out/logs
rm -rf "$logs"
mkdir -p "$logs"
begun=$(date +%s)
beside=   # the process ids of the stages started beside
queued=0  # how many have been started beside
failed=   # the first failed stage's status

sh deps.sh build cross rig camera browser fuzz board image package bench
# The pilot suite of every build speaks WebSocket through these.
(cd tests/web && npm ci --no-audit --no-fund --loglevel=error)

elapsed() {
	printf '%d min %02d s' $(($1 / 60)) $(($1 % 60))
}

# ended NAME STATUS SECONDS [LOG]: its closing line (after its log, if
# kept), and its row for the table at the end.
ended() {
	case $2 in
	0) word=passed ;;
	77) word=skipped ;;
	*) word="FAILED (status $2)" ;;
	esac
	printf '%s\t%s\t%s\n' "$3" "$2" "$1" >>"$logs/times"
	# One stage's lines at a time, whole.
	{
		if [ -n "${4:-}" ]; then
			echo "=== $1"
			cat "$4"
		fi
		echo "=== $1: $word in $(elapsed "$3")"
	} | flock "$logs/.print" cat
}

logname() {
	echo "$logs/$(echo "$1" | tr -c 'a-zA-Z0-9\n' '-').log"
}

stage() {
	name=$1; shift
	start=$(date +%s) status=0
	if [ -z "$beside" ]; then
		echo "=== $name"
		"$@" || status=$?
		ended "$name" "$status" $(($(date +%s) - start))
	else
		log=$(logname "$name")
		echo "=== $name: begun, beside the stages above; its output when it ends ($log)"
		"$@" >"$log" 2>&1 </dev/null || status=$?
		ended "$name" "$status" $(($(date +%s) - start)) "$log"
	fi
	if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
		# No stage starts after a failure.
		failed=${failed:-$status}
		[ -z "$beside" ] || settle
		exit "$status"
	fi
}

beside() {
	priority=10
	if [ "$1" = --own-priority ]; then priority=0; shift; fi
	name=$1; shift
	log=$(logname "$name")
	queued=$((queued + 1))
	echo "=== $name: begun beside the stages below; its output when it ends ($log)"
	# Its turn's lock, taken here and handed to the stage (a lock belongs
	# to the open file, which the subshell shares): the next stage beside
	# waits for it, so they run in the order of these lines.
	exec 8>"$logs/.turn-$queued"
	flock 8
	(
		trap - EXIT
		[ "$queued" -eq 1 ] || flock "$logs/.turn-$((queued - 1))" true
		start=$(date +%s) status=0
		nice -n "$priority" "$@" >"$log" 2>&1 </dev/null 8>&- || status=$?
		ended "$name" "$status" $(($(date +%s) - start)) "$log"
		exit "$status"
	) &
	exec 8>&-
	beside="$beside $!"
}

# idle NAME COMMAND...: at once, in the background, in the CPU's idle time
# alone (SCHED_IDLE: any other task, however nice, goes first), beside
# whatever follows until `settle`; for long work that times nothing.
idle() {
	name=$1; shift
	log=$(logname "$name")
	echo "=== $name: begun in the idle time of the stages below; its output when it ends ($log)"
	(
		trap - EXIT
		start=$(date +%s) status=0
		chrt --idle 0 nice -n 19 "$@" >"$log" 2>&1 </dev/null || status=$?
		ended "$name" "$status" $(($(date +%s) - start)) "$log"
		exit "$status"
	) &
	beside="$beside $!"
}

settle() {
	for pid in $beside; do
		status=0
		wait "$pid" || status=$?
		if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
			failed=${failed:-$status}
		fi
	done
	beside=
	[ -z "$failed" ] || exit "$failed"
}

# The table of every stage's time, however the run ends.
table() {
	echo "=== the stages' times, in the order they ended"
	while IFS='	' read -r seconds status name; do
		case $status in 0) word= ;; 77) word=" (skipped)" ;; *) word=" (FAILED, status $status)" ;; esac
		printf '%14s  %s%s\n' "$(elapsed "$seconds")" "$name" "$word"
	done <"$logs/times"
	printf '%14s  %s\n' "$(elapsed $(($(date +%s) - begun)))" "the whole run"
	passed=$(awk -F'\t' '$2 == 0' "$logs/times" | wc -l)
	skipped=$(awk -F'\t' '$2 == 77' "$logs/times" | wc -l)
	failures=$(awk -F'\t' '$2 != 0 && $2 != 77' "$logs/times" | wc -l)
	echo "suites: $passed passed, $skipped skipped, $failures failed"
}
: >"$logs/times"
trap table EXIT

# A CTest suite in its own build folder; ctest's own options after --.
suite() {
	name=$1; shift
	configure=
	while [ $# -gt 0 ] && [ "$1" != -- ]; do configure="$configure $1"; shift; done
	[ $# -eq 0 ] || shift
	# shellcheck disable=SC2086  # the configure options, one word each
	cmake -S . -B "out/$name" -DROVER_WERROR=ON $configure >/dev/null &&
		cmake --build "out/$name" -j "$jobs" >/dev/null &&
		(cd "out/$name" && ctest --output-on-failure -j "$jobs" "$@")
}

# The card image takes long to build (Debian's packages configured under
# qemu-user) and times nothing: from the run's start, from a package of its
# own, in idle time. ROVER_CARD_IMAGE=0 leaves it out (shown skipped).
card=${ROVER_CARD_IMAGE:-1}
if [ "$card" = 1 ]; then
	idle "the card image, built" sh tests/board/run.sh image-build
else
	ended "the card image, built and booted by U-Boot (ROVER_CARD_IMAGE=0 left it out)" 77 0
fi

# The rows labelled once run no program of the build: the PC's build runs them.
stage native suite native
stage armhf suite armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -- -LE once
stage armhf-static suite armhf-static -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DROVER_STATIC=ON -- -LE once
stage sanitize suite sanitize -DROVER_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -- -LE once
# dpkg-buildpackage in clean chroots, no network, as a normal user: the
# PC's package with its tests and the board's, then checked (lintian
# included); the second build of each, compared byte for byte, beside the
# Debian board.
stage "package, PC and board, in a clean room" sh tests/package_cleanroom.sh first
stage "the driver board" sh tests/board/run.sh driver
# Its figures printed, none asserted: it fails only where a part cannot run.
# It times things, so it runs alone.
stage "benchmark, short" python3 bench/run.py --seconds 1 --presses 30 --rounds 1 --idle 1 --wrk-rounds 2 --key-rounds 1 --upgrades 30 --no-armhf --results out/bench/short.md

# Beside the Debian board, whose early groups (the image, the boot, the
# install) time nothing. First the browsers, at their own priority, their
# windows a second wide or more: on 2 cores they end before the board's
# camera rows, which measure its pace. Then, at low priority, what times
# nothing at all.
# One at a time: each brings the rig up under out/rig.
beside --own-priority "rig in a browser" node --test --test-concurrency=1 tests/web/rig.test.mjs tests/web/drive.test.mjs tests/web/drive-faults.test.mjs tests/web/drive-layout.test.mjs tests/web/drive-link.test.mjs tests/web/drive-slow.test.mjs tests/web/camera.test.mjs tests/web/key_page.test.mjs tests/web/policy.test.mjs tests/web/new_key.test.mjs
beside "rig as a normal user" sh tests/rig_unprivileged.sh
beside "piuparts on the PC's package" sh tests/piuparts.sh out/package/native/leaf-rover_*_"$(dpkg --print-architecture)".deb
beside "package, each built again and compared byte for byte" sh tests/package_cleanroom.sh again
beside "fuzz the leaf page" sh tests/fuzz/run.sh "${ROVER_FUZZ_SECONDS:-60}"
[ "$card" != 1 ] || beside "the card image, booted by U-Boot" sh tests/board/run.sh image
stage "the Debian board" sh tests/board/run.sh debian
settle
