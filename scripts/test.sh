#!/usr/bin/env bash
# Builds the one test configuration (AddressSanitizer + UndefinedBehaviorSanitizer, warnings as
# errors) and runs the whole suite, then a short fuzzing run of the readers.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" --test
jobs=$(nproc)
build="$top/build-test"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_SANITIZE=ON -DKESTRUM_WERROR=ON >/dev/null
ninja -C "$build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j "$jobs"

# Fuzzing needs clang's libFuzzer; a short bounded run catches crashes on the seed corpus and near it.
if [ -f "$top/fuzz/fuzz_read.cpp" ]; then
  fuzz="$top/build-fuzz"
  cmake -S "$top" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DKESTRUM_FUZZ=ON -DKESTRUM_SANITIZE=ON -DKESTRUM_TESTS=OFF >/dev/null
  ninja -C "$fuzz" fuzz_read
  corpus=$(mktemp -d)
  trap 'rm -rf "$corpus"' EXIT
  cp -r "$top/fuzz/corpus/read/." "$corpus/" 2>/dev/null || true
  "$fuzz/fuzz_read" -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 -rss_limit_mb=2048 "$corpus" 2>&1 | tail -n 5
fi
