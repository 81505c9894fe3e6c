#!/usr/bin/env bash
# Builds and runs the line reader benchmark in its own optimised build folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${NIMBREL_BENCH_BUILD:-$root/build-bench-net}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target net_line_reader_bench >/dev/null || { cmake --build "$build" --target net_line_reader_bench; exit 1; }
"$build/src/net/net_line_reader_bench"
