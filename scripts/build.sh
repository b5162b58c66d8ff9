#!/usr/bin/env bash
# Builds optimised programs into build/ and shows the main job: archive a directory, list it back.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUM_TESTS=OFF >/dev/null
ninja -C "$top/build"
src=${1:-$top/kestrum}
out=$(mktemp -d)/demo.tar.gz
"$top/build/ostrel" -czf "$out" -C "$(dirname "$src")" "$(basename "$src")"
"$top/build/ostrel" -tvf "$out"
echo "archive: $out"
