#!/usr/bin/env bash
# Screenshot encoding (resize + JPEG q75 + base64) of the program beside the
# reference (Pillow) on the same pixels, in the build folder given (default
# build/).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
cmake --build "$build" --target capture_encode_bench >/dev/null || { cmake --build "$build" --target capture_encode_bench; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/src/capture/capture_encode_bench" "$work"
/usr/bin/python3 "$root/bench/capture/reference_encode.py" "$work"
