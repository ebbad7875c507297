#!/bin/sh
# SPDX-License-Identifier: MIT
# The manual pages as man(1) and lintian read them: no warning from groff
# (man --warnings, the check lintian runs), a NAME line whatis can index,
# each .so link to a page that exists, and a page for every program the
# package installs.
# usage: man_check.sh MAN_DIR PROGRAM...
set -u
dir=$1
shift
if ! command -v man >/dev/null 2>&1 || ! command -v groff >/dev/null 2>&1 || ! command -v lexgrog >/dev/null 2>&1; then
	echo "skip: man-db and groff are not installed"
	exit 77
fi
passed=0 failed=0
check() {
	if eval "$2"; then passed=$((passed + 1)); echo "ok   $1"
	else failed=$((failed + 1)); echo "FAIL $1"; fi
}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for page in "$dir"/*.[1-8]; do
	name=${page##*/}
	target=$(sed -n 's/^\.so  *//p' "$page")
	if [ -n "$target" ]; then
		check "$name: links to a page that exists" '[ -f "$dir/${target##*/}" ]'
		continue
	fi
	# As lintian runs it: the page's own encoding, UTF-8 output, a width
	# that shows lines groff cannot break.
	check "$name: no groff warning" \
		'LC_ALL=C.UTF-8 MANROFFSEQ= MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>"$out" >/dev/null; s=$?; sed "s/^/     /" "$out"; [ $s -eq 0 ] && [ ! -s "$out" ]'
	check "$name: whatis entry" 'lexgrog "$page" >"$out" 2>&1 || { sed "s/^/     /" "$out"; false; }'
	check "$name: .TH names the page and its section" \
		'[ "$(awk "/^\\.TH/ { print tolower(\$2) \".\" \$3; exit }" "$page" | sed "s/\\\\-/-/g; s/\"//g")" = "$name" ]'
done
for program; do
	check "a page for $program" 'ls "$dir/$program".[1-8] >/dev/null 2>&1'
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
