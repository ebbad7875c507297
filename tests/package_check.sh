#!/bin/sh
# A built .deb: its architecture, where each program lands, and that the
# programs are of the right machine.
# usage: package_check.sh DEB ARCH
set -u
deb=$1 arch=$2
passed=0 failed=0
check() {
	if eval "$2"; then passed=$((passed + 1)); echo "ok   $1"
	else failed=$((failed + 1)); echo "FAIL $1"; fi
}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
check "architecture $arch" '[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ]'
for p in rover_ahead rover_astern rover_portside rover_starboard rover_halt rover_sunwise rover_widdershins; do
	check "usr/bin/$p" '[ -x "$root/usr/bin/$p" ]'
done
for p in specimen_page greeting_page lamp_probe; do
	check "usr/lib/cgi-bin/$p" '[ -x "$root/usr/lib/cgi-bin/$p" ]'
done
check "state.txt links into /run" '[ "$(readlink "$root/usr/lib/cgi-bin/state.txt")" = /run/leaf-rover/state.txt ]'
check "site home page" '[ -f "$root/usr/share/leaf-rover/www/home.html" ]'
check "39 leaf photos" '[ "$(ls "$root/usr/share/leaf-rover/www/leaf_photo" | grep -c "^[0-9]*\.jpg$")" -eq 39 ]'
case $arch in
armhf) machine='ELF 32-bit LSB .*ARM, EABI5' ;;
amd64) machine='ELF 64-bit LSB .*x86-64' ;;
*) machine=. ;;
esac
check "programs are $arch and stripped" \
	'file "$root"/usr/bin/* "$root"/usr/lib/cgi-bin/*_page "$root"/usr/lib/cgi-bin/lamp_probe | grep -v "$machine.*, stripped" | { ! grep .; }'
if [ "$arch" = armhf ]; then
	check "hard-float ABI" 'readelf -h "$root/usr/bin/rover_ahead" | grep -q "hard-float ABI"'
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
