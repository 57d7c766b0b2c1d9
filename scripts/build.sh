#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh BUILD_DIR [SANITIZER] [extra cmake args]
# SANITIZER: empty, "address" (ASan + UBSan) or "thread".
# BRIVO_TARGETS (environment, optional): build only these targets instead of everything.
# BRIVO_BUILD_JOBS (environment, optional): compile this many files at once (default: all cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; san=${2:-}; shift $(( $# < 2 ? $# : 2 ))
cmake -S "$root" -B "$dir" -G Ninja -DBRIVO_SANITIZE="$san" "$@" >/dev/null
targets=()
for target in ${BRIVO_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$dir" -j "${BRIVO_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
