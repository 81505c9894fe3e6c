#!/usr/bin/env bash
# Line reader throughput beside a memchr splitter, in the build folder given
# (default build/).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
cmake --build "$build" --target net_line_reader_bench >/dev/null || { cmake --build "$build" --target net_line_reader_bench; exit 1; }
"$build/src/net/net_line_reader_bench"
