#!/bin/sh
# SPDX-License-Identifier: MIT
# Each program is started per command or per request, so what the loader
# has to map is its cost: libc alone (nothing at all when static). One
# more name is allowed, and only where it costs nothing: the program's own
# loader (its PT_INTERP, mapped by the kernel before the program runs),
# which a 32-bit ARM program built with Debian's -fstack-protector-strong
# needs for the stack guard it keeps (__stack_chk_guard).
# usage: linkage_test.sh dynamic|static PROGRAM...
mode=$1; shift
passed=0 failed=0
for program; do
	needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//')
	want=libc.so.6
	if [ "$mode" = static ]; then
		want=
	elif readelf --dyn-syms -W "$program" | grep -q ' UND __stack_chk_guard'; then
		loader=$(readelf -l "$program" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
		want="libc.so.6 ${loader##*/}"
	fi
	if [ "$needed" = "$want" ]; then
		passed=$((passed + 1)); echo "ok   ${program##*/}: ${needed:-no shared libraries}"
	else
		failed=$((failed + 1)); echo "FAIL ${program##*/}: needs '$needed', want '$want'"
	fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
