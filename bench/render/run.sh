#!/usr/bin/env bash
# Builds the web interface and runs the answer rendering benchmarks against it,
# in Debian's Chromium (render_bench.ts) and in WebKitGTK (webkit_bench.py).
# NIMBREL_BENCH_ROUNDS (3) and NIMBREL_BENCH_GAP_MS (20) change the number of
# rounds and the gap between the 1 MB answer's chunks; NIMBREL_BENCH_SMALL_GAP_MS
# (20) the gap between the 4 KB answer's chunks; NIMBREL_BENCH_SHAPES a
# comma-separated list of the 1 MB answer's shapes to run (all);
# NIMBREL_BENCH_ENGINES the engines to run them in (chromium,webkit) and
# NIMBREL_BENCH_SHAPES_ONLY=1 the shapes alone, nothing after them.
set -euo pipefail
engines=",${NIMBREL_BENCH_ENGINES:-chromium,webkit},"

root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root/web"
npm run --silent build >/dev/null
if [[ $engines == *,chromium,* ]]; then
  npx vite-node "$root/bench/render/render_bench.ts"
fi
[[ $engines == *,webkit,* ]] || exit 0
# The answers again in WebKitGTK, the program's engine, on a private display,
# beside the least a frame costs that engine there.
exec xvfb-run -a /usr/bin/python3 "$root/bench/render/webkit_bench.py"
