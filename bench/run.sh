#!/usr/bin/env bash
# Benchmarks ostrel, pumet and the library against independent peers; prints one table of ratios.
#   bench/run.sh [--quick] [--only REGEX] [--keep | --reuse DIR] [--tmpdir DIR]
# Builds the optimised programs into build-bench (or $KESTRUM_BENCH_BUILD) first; extra
# configure arguments can come in $BENCH_CMAKE_ARGS.  Run by hand, never by CI.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTRUM_BENCH_BUILD:-$top/build-bench}

"$top/scripts/deps.sh" || exit 1
# GNU time reports each program's peak RSS; the peers are what the rows compare against.
for pair in time:/usr/bin/time tar:tar cpio:cpio gzip:gzip bzip2:bzip2 xz-utils:xz zstd:zstd pigz:pigz xorriso:xorriso p7zip-full:7z mtree-netbsd:mtree; do
  command -v "${pair#*:}" >/dev/null 2>&1 && continue
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${pair%%:*}" >/dev/null
  else
    echo "warning: ${pair#*:} is missing (package ${pair%%:*}); its rows are skipped" >&2
  fi
done
log=$(mktemp)
# Configuring again is cheap and makes sure an older build directory has the bench targets.
# shellcheck disable=SC2086
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUM_TESTS=OFF \
  -DKESTRUM_BENCH=ON ${BENCH_CMAKE_ARGS:-} >"$log" 2>&1 ||
  { cat "$log"; rm -f "$log"; exit 1; }
rm -f "$log"

# A program that does not build must not be measured from a stale binary: its rows say so.
unbuilt=()
for src in "$top"/bench/*.cpp ostrel pumet; do
  target=$(basename "$src" .cpp)
  case "$target" in ostrel | pumet) ;; *) target="bench_$target" ;; esac
  if ! ninja -C "$build" "$target" >"$build/bench-build-$target.log" 2>&1; then
    echo "warning: $target did not build; see $build/bench-build-$target.log" >&2
    unbuilt+=("$target")
  fi
done

# The allocation counter is preloaded into runs, not run: its rows need the shared object.
if ! ninja -C "$build" bench_count_allocs >"$build/bench-build-count_allocs.log" 2>&1; then
  echo "warning: count_allocs did not build; see $build/bench-build-count_allocs.log" >&2
  unbuilt+=("count_allocs.so")
fi

exec python3 "$top/bench/bench.py" --bindir "$build" \
  --unbuilt "$(IFS=,; echo "${unbuilt[*]:-}")" "$@"
