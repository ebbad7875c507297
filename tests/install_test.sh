#!/bin/sh
# SPDX-License-Identifier: MIT
# cmake --install BUILD --prefix P, as the README has it: every file lands
# under P (inside DESTDIR, so that a fault here writes nothing outside the
# test's own folder), settings in P/etc among them. Places the build was
# configured to give as absolute paths (the package gives /etc and
# /lib/systemd/system) land at those paths, inside DESTDIR.
# usage: install_test.sh BUILD
set -u
build=$1
work=$(mktemp -d /tmp/rover-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=/opt/leaf-rover-test
absolute=
for var in CMAKE_INSTALL_SYSCONFDIR ROVER_UNIT_DIR; do
	value=$(sed -n "s/^$var:[A-Z]*=//p" "$build/CMakeCache.txt")
	case $value in /*) absolute="$absolute $value" ;; esac
done
if ! DESTDIR=$work/root cmake --install "$build" --prefix "$prefix" >"$work/log" 2>&1; then
	cat "$work/log"
	echo "FAIL cmake --install"
	exit 1
fi
failed=0
count=0
# What it wrote, as found under DESTDIR (not install_manifest.txt, which
# other suites' installs of the same build write too).
find "$work/root" ! -type d >"$work/files"
while IFS= read -r path; do
	path=${path#"$work/root"}
	count=$((count + 1))
	case $path in "$prefix"/*) continue ;; esac
	ok=
	for dir in $absolute; do
		case $path in "$dir"/*) ok=1 ;; esac
	done
	[ -n "$ok" ] || { echo "FAIL outside the prefix: $path"; failed=1; }
done <"$work/files"
[ "$count" -gt 0 ] || { echo "FAIL nothing installed"; failed=1; }
if [ -z "$absolute" ]; then
	for f in etc/lighttpd/conf-available/50-leaf-rover.conf etc/default/leaf-rover-camera; do
		[ -f "$work/root$prefix/$f" ] || { echo "FAIL no $prefix/$f"; failed=1; }
	done
fi
[ "$failed" -eq 0 ] && echo "ok   $count files, all under the prefix${absolute:+ or the configured$absolute}"
exit $failed
