#!/bin/sh
# SPDX-License-Identifier: MIT
# The rig as a normal user (a user namespace stands in for root): up, one
# command lands on its driver, the leaf page answers, a killed or frozen
# pilot is followed by a halt and a new pilot, and SIGINT stops it with
# nothing left behind. Run as root; it drops to nobody on a copy of
# the tree (a plain copy: no git needed). Exits 77 (skipped) when not root.
set -u
[ "$(id -u)" -eq 0 ] || { echo "SKIP: run as root to test as nobody"; exit 77; }
top=$(cd "$(dirname "$0")/.." && pwd)
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
(cd "$top" && tar cf - --exclude=./.git --exclude=./out --exclude=node_modules .) | tar xf - -C "$copy"
chown -R 65534:65534 "$copy"
as_nobody() { HOME=$copy setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
passed=0 failed=0
check() {
	if eval "$2"; then passed=$((passed + 1)); echo "ok   $1"
	else failed=$((failed + 1)); echo "FAIL $1"; fi
}
# Its own process group, as in a terminal, so SIGINT reaches all of it.
HOME=$copy setsid setpriv --reuid=65534 --regid=65534 --clear-groups "$copy/rig/rover-rig" up --port 0 --hold 9 >"$copy/rig.log" 2>&1 &
rig=$!
i=0
until grep -q 'Ctrl-C stops the rig' "$copy/rig.log" 2>/dev/null || ! kill -0 $rig 2>/dev/null || [ $i -ge 600 ]; do sleep 0.5; i=$((i + 1)); done
port=$(sed -n 's|.*open http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$copy/rig.log")
# Every later check needs a rig that came up: without one they fail too.
check "rig comes up as nobody" '[ -n "$port" ] && kill -0 $rig'
check "leaf page answers" '[ -n "$port" ] && curl -sf "http://127.0.0.1:$port/cgi-bin/specimen_page" | grep -q "leaf_photo/9.jpg"'
check "drive lands on the rig driver" 'as_nobody "$copy/rig/rover-rig" drive rover_widdershins && [ "$(od -An -c "$copy/out/rig/driver/value" | tr -d " ")" = "0x33\\0" ]'
check "a pilot killed or frozen while the car moves: the rig halts the car before a new pilot starts, which drives" \
	'[ -n "$port" ] && python3 "$copy/tests/rig_pilot_killed.py" "$copy/out/rig" "$copy/rig.log"'
check "the rig's processes run as nobody" '[ -n "$port" ] && pgrep -u 65534 -f "lighttpd.*$copy" >/dev/null && ! pgrep -u 0 -f "$copy/out" >/dev/null'
check "listens on 127.0.0.1 only" '[ -n "$port" ] && ss -ltnH "sport = :$port" | grep -q "127.0.0.1:$port" && ! ss -ltnH "sport = :$port" | grep -v "127.0.0.1:$port" | grep -q .'
running=$(pgrep -u 65534 -f "$copy" | wc -l)
kill -INT -$rig
wait $rig
status=$?
sleep 0.3
check "SIGINT stops it (status $status) with nothing left of its $running processes" \
	'[ "$running" -gt 0 ] && [ "$status" -eq 0 ] && ! pgrep -u 65534 -f "$copy" >/dev/null && ! { [ -n "$port" ] && curl -s "http://127.0.0.1:$port/" >/dev/null; }'
sed 's/^/     rig: /' "$copy/rig.log"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
