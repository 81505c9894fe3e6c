#!/usr/bin/env bash
# Builds the web interface and runs the answer rendering benchmark against it
# in Debian's Chromium. NIMBREL_BENCH_ROUNDS (3) and NIMBREL_BENCH_GAP_MS (10)
# change the number of rounds and the gap between the 1 MB answer's chunks;
# NIMBREL_BENCH_SMALL_GAP_MS (20) the gap between the 4 KB answer's chunks.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root/web"
npm run --silent build >/dev/null
exec npx vite-node "$root/bench/render/render_bench.ts"
