#!/bin/sh
# SPDX-License-Identifier: MIT
# Two builds of the same source: the same .debs, byte for byte. Where one
# differs, diffoscope says how (its report beside the first build's).
# usage: same_debs.sh DIR_A DIR_B
set -eu
a=$1 b=$2
status=0 count=0
for deb in "$a"/*.deb; do
	name=$(basename "$deb")
	count=$((count + 1))
	if [ ! -e "$b/$name" ]; then
		echo "FAIL $name: only in $a"
		status=1
	elif cmp -s "$deb" "$b/$name"; then
		echo "ok   $name: the same bytes ($(sha256sum <"$deb" | cut -c1-16))"
	else
		echo "FAIL $name differs; diffoscope: $a/$name.diffoscope.txt"
		diffoscope --text "$a/$name.diffoscope.txt" "$deb" "$b/$name" >/dev/null 2>&1 || true
		head -40 "$a/$name.diffoscope.txt" | sed 's/^/     /'
		status=1
	fi
done
for deb in "$b"/*.deb; do
	[ -e "$a/$(basename "$deb")" ] || { echo "FAIL $(basename "$deb"): only in $b"; status=1; }
done
[ "$count" -gt 0 ] || { echo "FAIL no .deb in $a"; status=1; }
exit $status
