#!/bin/sh
# The rig as a normal user (a user namespace stands in for root): up, one
# command lands on its driver, the leaf page answers, and SIGINT stops it
# with nothing left behind. Run as root; it drops to nobody on a copy.
set -u
[ "$(id -u)" -eq 0 ] || { echo "SKIP: run as root to test as nobody"; exit 0; }
top=$(cd "$(dirname "$0")/.." && pwd)
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
(cd "$top" && git ls-files -z | xargs -0 tar cf -) | tar xf - -C "$copy"
chown -R 65534:65534 "$copy"
port=$((19000 + $$ % 1000))
as_nobody() { HOME=$copy setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
passed=0 failed=0
check() {
	if eval "$2"; then passed=$((passed + 1)); echo "ok   $1"
	else failed=$((failed + 1)); echo "FAIL $1"; fi
}
# Its own process group, as in a terminal, so SIGINT reaches all of it.
HOME=$copy setsid setpriv --reuid=65534 --regid=65534 --clear-groups "$copy/rig/rover-rig" up --port $port --hold 9 >"$copy/rig.log" 2>&1 &
rig=$!
i=0
until grep -q 'Ctrl-C stops the rig' "$copy/rig.log" 2>/dev/null || ! kill -0 $rig 2>/dev/null || [ $i -ge 600 ]; do sleep 0.5; i=$((i + 1)); done
check "rig comes up as nobody" 'grep -q "open http://127.0.0.1:$port/" "$copy/rig.log"'
check "leaf page answers" 'curl -sf "http://127.0.0.1:$port/cgi-bin/specimen_page" | grep -q "leaf_photo/9.jpg"'
check "drive lands on the rig driver" 'as_nobody "$copy/rig/rover-rig" drive rover_widdershins && [ "$(od -An -c "$copy/out/rig/driver/value" | tr -d " ")" = "0x33\\0" ]'
check "listens on 127.0.0.1 only" '! ss -ltnH "sport = :$port" | grep -v "127.0.0.1:$port" | grep -q .'
kill -INT -$rig
wait $rig
sleep 0.3
check "stopped with nothing left" '! pgrep -u 65534 -f "$copy" >/dev/null'
cat "$copy/rig.log" | sed 's/^/     rig: /'
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
