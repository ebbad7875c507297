#!/bin/sh
# SPDX-License-Identifier: MIT
# Debian's own package tester over the PC's package: install and purge,
# then the previous release (this package with a lower version, from a
# local repository) installed with apt, upgraded to this one, and purged.
# The base system (bookworm with systemd, as on the board) is made once
# with mmdebstrap and kept under out/piuparts/. Needs root.
# usage: piuparts.sh DEB
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$top/out/piuparts
mirror=http://deb.debian.org/debian
mkdir -p "$work"
base=$work/base-bookworm-$(dpkg-query -W -f '${Version}' mmdebstrap).tar.gz
if [ ! -e "$base" ]; then
	mmdebstrap --quiet --mode=root --variant=minbase --include=systemd bookworm "$base.new.tar.gz" "$mirror"
	mv "$base.new.tar.gz" "$base"
fi
repo=$work/repo
rm -rf "$repo"
mkdir -p "$repo"
python3 "$top/tests/board/upgrade_board.py" "$deb" "$repo" >/dev/null
(cd "$repo" && dpkg-scanpackages . >Packages 2>/dev/null)
# The link into /run is left dangling on purpose (the recognizer makes its
# target): piuparts names it as a warning only.
rm -f "$work/piuparts.log"
if piuparts -d bookworm -m "$mirror" -b "$base" --bindmount "$repo" \
	--extra-repo "deb [trusted=yes] file://$repo ./" -l "$work/piuparts.log" "$deb" >/dev/null 2>&1; then
	grep -E -A1 "INFO: PASS|ERROR: WARN" "$work/piuparts.log" | grep -v -e '^--$' -e DEBUG: | sed 's/^[0-9.ms]* //'
else
	grep -E -A12 "ERROR|FAIL" "$work/piuparts.log" | tail -60
	echo "piuparts failed: $work/piuparts.log"
	exit 1
fi
