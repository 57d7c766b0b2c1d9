#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh BUILD_DIR [SANITIZER] [extra cmake args]
# SANITIZER: empty, "address" (ASan + UBSan) or "thread".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; san=${2:-}; shift $(( $# < 2 ? $# : 2 ))
cmake -S "$root" -B "$dir" -G Ninja -DBRIVO_SANITIZE="$san" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
