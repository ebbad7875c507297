#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the leaf page fuzzer with clang and runs it for SECONDS (default
# 60), starting from the page test table. Prints libFuzzer's final figures.
# usage: tests/fuzz/run.sh [SECONDS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
seconds=${1:-60}
out=$top/out/fuzz
mkdir -p "$out/corpus"
sh "$top/deps.sh" fuzz
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
	-Dmain=specimen_page_main "$top/pages/specimen_page.cpp" "$here/specimen_fuzz.cpp" \
	-I"$top/pages" -o "$out/specimen_fuzz"
python3 "$here/seeds.py" "$out/seeds"
cd "$out"
mkdir -p corpus
status=0
./specimen_fuzz -max_total_time="$seconds" -print_final_stats=1 -max_len=64 \
	-dict="$here/state.dict" "$out/corpus" "$out/seeds" >fuzz.log 2>&1 || status=$?
grep -E "^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::average_exec" fuzz.log || true
if [ "$status" -ne 0 ]; then
	tail -40 fuzz.log
	echo "fuzzing found a failure (status $status); the input is in $out"
	exit 1
fi
# Line and branch coverage of the page's source over what the run found.
clang++ -std=c++20 -O1 -fsanitize=fuzzer -fprofile-instr-generate -fcoverage-mapping \
	-Dmain=specimen_page_main "$top/pages/specimen_page.cpp" "$here/specimen_fuzz.cpp" \
	-I"$top/pages" -o "$out/specimen_cov"
LLVM_PROFILE_FILE="$out/cov.profraw" ./specimen_cov -runs=0 "$out/corpus" "$out/seeds" >/dev/null 2>&1
llvm-profdata merge -sparse "$out/cov.profraw" -o "$out/cov.profdata"
llvm-cov report "$out/specimen_cov" -instr-profile="$out/cov.profdata" "$top/pages/specimen_page.cpp" |
	sed -n '1p;/specimen_page.cpp/p'
