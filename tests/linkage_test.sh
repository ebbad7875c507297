#!/bin/sh
# Each program is started per command or per request, so what the loader
# has to map is its cost: libc alone (nothing at all when static).
# usage: linkage_test.sh dynamic|static PROGRAM...
mode=$1; shift
want=libc.so.6
[ "$mode" = static ] && want=
passed=0 failed=0
for program; do
	needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//')
	if [ "$needed" = "$want" ]; then
		passed=$((passed + 1)); echo "ok   ${program##*/}: ${needed:-no shared libraries}"
	else
		failed=$((failed + 1)); echo "FAIL ${program##*/}: needs '$needed', want '$want'"
	fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
