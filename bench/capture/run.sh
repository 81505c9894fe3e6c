#!/usr/bin/env bash
# Builds and runs the screenshot encoding benchmark in its own optimised build folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${NIMBREL_BENCH_BUILD:-$root/build-bench-capture}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target capture_encode_bench >/dev/null || { cmake --build "$build" --target capture_encode_bench; exit 1; }
"$build/src/capture/capture_encode_bench"
