#!/usr/bin/env bash
# A request to the screen-tools endpoint and to the sign-in callback behind
# 2,000 silent connections, beside the same request with none, in the build
# folder given (default build/).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
cmake --build "$build" --target loopback_intake_bench >/dev/null || { cmake --build "$build" --target loopback_intake_bench; exit 1; }
"$build/bench/net/loopback_intake_bench" "${2:-2000}"
