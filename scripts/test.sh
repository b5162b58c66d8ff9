#!/usr/bin/env bash
# Builds the one test configuration (AddressSanitizer + UndefinedBehaviorSanitizer, warnings as
# errors), fuzzes every format reader and decompression filter for a bounded time, then runs the
# whole suite. The fuzzers' output goes to build-fuzz/fuzz.log (one line per target here), so the
# last lines printed are ctest's summary. The status is non-zero when either step fails.
#
# JOBS: parallel build and test jobs (default: every core);
# FUZZ_SECONDS: seconds per fuzz target (default: about 90 seconds over all targets);
# FUZZ_SECONDS=0 leaves fuzzing out.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" --test
jobs=${JOBS:-$(nproc)}
build="$top/build-test"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_SANITIZE=ON -DKESTRUM_WERROR=ON >/dev/null
ninja -C "$build" -j "$jobs"

ci_run() { local ci=${CI:-}; [ "${ci,,}" = "true" ]; }

# Fuzzing needs clang's libFuzzer; a short bounded run catches crashes on the seed corpus and near it.
fuzz_status=0
fuzz_work=""
trap '[ -z "$fuzz_work" ] || rm -rf "$fuzz_work"' EXIT
fuzz_step() {
  local fuzz="$top/build-fuzz" targets=() t d
  if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz: clang++ is not installed, no fuzzing"
    if ci_run; then fuzz_status=1; fi
    return
  fi
  cmake -S "$top" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DKESTRUM_FUZZ=ON -DKESTRUM_SANITIZE=ON -DKESTRUM_WERROR=ON -DKESTRUM_TESTS=OFF >/dev/null
  ninja -C "$fuzz" -j "$jobs" fuzzers >/dev/null || { ninja -C "$fuzz" -j "$jobs" fuzzers; fuzz_status=1; return; }
  for t in "$top"/fuzz/fuzz_*.cpp; do targets+=("$(basename "$t" .cpp)"); done
  local seconds=${FUZZ_SECONDS:-$(( (90 + ${#targets[@]} - 1) / ${#targets[@]} ))}
  local log="$fuzz/fuzz.log" work
  : >"$log"
  mkdir -p "$fuzz/artifacts"
  # libFuzzer adds what it finds to the first corpus directory: it works on a copy of the seeds.
  work=$(mktemp -d "${TMPDIR:-/tmp}/kestrum-fuzz-XXXXXX")
  fuzz_work=$work
  for t in "${targets[@]}"; do
    mkdir "$work/$t"
    # The all-formats target starts from every target's seeds.
    local seeds=("$top/fuzz/corpus/$t")
    if [ "$t" = fuzz_read ]; then seeds=("$top"/fuzz/corpus/*); fi
    for d in "${seeds[@]}"; do if [ -d "$d" ]; then cp -R "$d/." "$work/$t/"; fi; done
    local result=ok status=0 runs
    "$fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$fuzz/artifacts/$t-" "$work/$t" >"$work/$t.out" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then result="FAILED (exit $status)"; fuzz_status=1; fi
    runs=$(grep -oE '^Done [0-9]+ runs' "$work/$t.out" | awk '{print $2}' | tail -n 1 || true)
    [ -n "$runs" ] || runs=$(grep -oE '^#[0-9]+' "$work/$t.out" | tr -d '#' | tail -n 1 || true)
    { echo "==== $t: ${runs:-?} runs, $result"; cat "$work/$t.out"; } >>"$log"
    printf 'fuzz %-24s %10s runs  %s\n' "$t" "${runs:-?}" "$result"
  done
  if [ "$fuzz_status" -ne 0 ]; then
    echo "fuzz: a target failed; the end of $log:"
    tail -n 60 "$log"
  fi
}
if [ "${FUZZ_SECONDS:-}" = "0" ]; then echo "fuzz: FUZZ_SECONDS=0, no fuzzing"; else fuzz_step; fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
test_status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" || test_status=$?
[ "$fuzz_status" -eq 0 ] && [ "$test_status" -eq 0 ]
