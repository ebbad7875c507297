#!/bin/sh
# SPDX-License-Identifier: MIT
# A built .deb: its architecture, where each program lands, that the
# programs are of the right machine, and that its site holds together.
# usage: package_check.sh DEB ARCH BUILD_DIR   (BUILD_DIR: the build it came from)
set -u
deb=$1 arch=$2 build=$3
here=$(cd "$(dirname "$0")" && pwd)
commands=$(sed -n 's/^commands = //p' "$build/programs.txt")
pages=$(sed -n 's/^pages = //p' "$build/programs.txt")
passed=0 failed=0
check() {
	if eval "$2"; then passed=$((passed + 1)); echo "ok   $1"
	else failed=$((failed + 1)); echo "FAIL $1"; fi
}
root=$(mktemp -d)
trap 'rm -rf "$root" "$lint"' EXIT
dpkg-deb -x "$deb" "$root"
lint=$(mktemp)
check "architecture $arch" '[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ]'
check "program lists read" '[ -n "$commands" ] && [ -n "$pages" ]'
for p in $commands; do
	check "usr/bin/$p" '[ -x "$root/usr/bin/$p" ]'
done
for p in $pages; do
	check "usr/lib/cgi-bin/$p" '[ -x "$root/usr/lib/cgi-bin/$p" ]'
done
check "usr/sbin/rover_pilot" '[ -x "$root/usr/sbin/rover_pilot" ]'
check "usr/sbin/leaf-rover-key" '[ -x "$root/usr/sbin/leaf-rover-key" ]'
# Units and the udev rule where bookworm's debhelper puts them.
for f in lib/systemd/system/rover-pilot.service lib/systemd/system/rover-pilot.socket lib/systemd/system/rover-motor.target lib/systemd/system/rover-camera.service lib/systemd/system/leaf-rover-key.service lib/udev/rules.d/60-leaf-rover.rules \
	lib/systemd/system/leaf-rover-web-limit.service usr/share/leaf-rover/web-limit.nft usr/share/leaf-rover/own-pages.lua \
	usr/lib/sysusers.d/leaf-rover.conf usr/lib/tmpfiles.d/leaf-rover.conf \
	usr/share/leaf-rover/lighttpd.conf usr/share/leaf-rover/drive-key.lua usr/share/leaf-rover/key-backoff.lua \
	usr/share/leaf-rover/board-names.lua usr/share/leaf-rover/not-ours.lua usr/share/man/man8/leaf-rover-key.8.gz \
	usr/share/man/man8/rover_pilot.8.gz usr/share/man/man7/leaf-rover.7.gz; do
	check "$f" '[ -f "$root/$f" ]'
done
check "etc/lighttpd/conf-available/50-leaf-rover.conf" '[ -f "$root/etc/lighttpd/conf-available/50-leaf-rover.conf" ]'
control=$(mktemp -d)
dpkg-deb -e "$deb" "$control"
for f in postinst prerm postrm; do
	check "install script $f" '[ -x "$control/$f" ] && sh -n "$control/$f"'
done
check "the lighttpd part is a conffile" 'grep -qx /etc/lighttpd/conf-available/50-leaf-rover.conf "$control/conffiles"'
check "the camera's settings are a conffile" 'grep -qx /etc/default/leaf-rover-camera "$control/conffiles"'
check "the board's extra names are a conffile" 'grep -qx /etc/leaf-rover/names "$control/conffiles"'
check "the camera service is enabled and started" 'grep -q "rover-camera.service" "$control/postinst"'
check "the key unit is enabled (made at first boot)" 'grep -q "enable .leaf-rover-key.service" "$control/postinst"'
check "the firewall table's unit is enabled and started" 'grep -q "enable .leaf-rover-web-limit.service" "$control/postinst" && grep -q "leaf-rover-web-limit.service" "$control/postinst"'
check "nftables is a dependency" 'dpkg-deb -f "$deb" Depends | grep -qw nftables'
check "Avahi's service file and the login prompt's text are conffiles" \
	'grep -qx /etc/avahi/services/leaf-rover.service "$control/conffiles" && grep -qx /etc/issue.d/leaf-rover.issue "$control/conffiles"'
check "avahi-daemon and qrencode are recommended" \
	'dpkg-deb -f "$deb" Recommends | grep -Eq "(^|, )avahi-daemon(,|$)" && dpkg-deb -f "$deb" Recommends | grep -Eq "(^|, )qrencode(,|$)"'
check "ustreamer is a dependency" 'dpkg-deb -f "$deb" Depends | grep -Eq "(^|, )ustreamer(,|$| )"'
rm -rf "$control"
check "state.txt links into /run" '[ "$(readlink "$root/usr/lib/cgi-bin/state.txt")" = /run/leaf-rover/state/state.txt ]'
check "site home page" '[ -f "$root/usr/share/leaf-rover/www/home.html" ]'
check "39 leaf photos" '[ "$(ls "$root/usr/share/leaf-rover/www/leaf_photo" | grep -c "^[0-9]*\.jpg$")" -eq 39 ]'
check "nothing but pages, their parts and photos in the web root, none executable" '! find "$root/usr/share/leaf-rover/www" -type f \( -perm /111 -o \( ! -name "*.html" ! -name "*.jpg" ! -name "*.js" ! -name "*.css" \) \) | grep .'
check "the drive page with its script and style" '(for f in drive.html drive.css drive.js drive-input.js drive-key.js drive-shown.js drive-state.js drive-view.js drive-words.js; do [ -f "$root/usr/share/leaf-rover/www/$f" ] || exit 1; done)'
case $arch in
armhf) machine='ELF 32-bit LSB .*ARM, EABI5' ;;
amd64) machine='ELF 64-bit LSB .*x86-64' ;;
*) machine=. ;;
esac
check "programs are $arch and stripped" \
	'{ for p in $commands; do echo "$root/usr/bin/$p"; done; for p in $pages; do echo "$root/usr/lib/cgi-bin/$p"; done; echo "$root/usr/sbin/rover_pilot"; } |
	 xargs file | grep -v "$machine.*, stripped" | { ! grep .; }'
check "programs need libc alone (and, for a stack guard, their own loader)" \
	'{ for p in $commands; do echo "$root/usr/bin/$p"; done; for p in $pages; do echo "$root/usr/lib/cgi-bin/$p"; done; echo "$root/usr/sbin/rover_pilot"; } |
	 xargs sh "$here/linkage_test.sh" dynamic >"$lint"; s=$?; sed "s/^/     /" "$lint"; [ $s -eq 0 ]'
if [ "$arch" = armhf ]; then
	check "hard-float ABI" 'readelf -h "$root/usr/bin/rover_ahead" | grep -q "hard-float ABI"'
fi
# The suites' own tables over the programs as shipped, built with the
# package's flags: the car commands' writes and faults, the pages' bytes.
case $arch in
"$(dpkg --print-architecture)") emulator= ;;
armhf) emulator="qemu-arm -L /usr/arm-linux-gnueabihf" ;;
*) emulator=unknown ;;
esac
if [ "$emulator" != unknown ]; then
	for group in commands faults; do
		check "shipped car commands: driver suite, $group" \
			'python3 "$here/driver_test.py" "$root/usr/bin" $group --emulator="$emulator" >"$lint" 2>&1; s=$?; grep -v "^ok" "$lint" | sed "s/^/     /"; [ $s -eq 0 ]'
	done
	for group in leaf demo; do
		check "shipped pages: page suite, $group" \
			'python3 "$here/page_test.py" "$root/usr/lib/cgi-bin" $group --emulator="$emulator" >"$lint" 2>&1; s=$?; grep -v "^ok" "$lint" | sed "s/^/     /"; [ $s -eq 0 ]'
	done
fi
# The pages run here only when the package is of this machine.
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
	links=$(mktemp)
	check "site links (lighttpd)" 'python3 "$here/site_links.py" "$root" >"$links" 2>&1; s=$?; sed "s/^/     /" "$links"; [ $s -eq 0 ]'
	rm -f "$links"
fi
check "lintian: no error, no warning" 'lintian --fail-on error,warning "$deb" >"$lint" 2>&1; s=$?; sed "s/^/     /" "$lint"; [ $s -eq 0 ]'
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
