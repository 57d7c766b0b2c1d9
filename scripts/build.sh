#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh BUILD_DIR [SANITIZER] [extra cmake args]
# SANITIZER: empty, "address" (ASan + UBSan) or "thread".
# BRIVO_TARGETS (environment, optional): build only these targets instead of everything.
# BRIVO_BUILD_JOBS (environment, optional): compile this many files at once (default: all cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; san=${2:-}; shift $(( $# < 2 ? $# : 2 ))
mkdir -p "$dir"

# A tree is never configured or built while a ctest reads it: configuring rewrites the test
# include files that ctest reads (for a moment each one includes itself), and a build replaces the
# programs under test. scripts/test.sh runs each ctest holding this lock shared, so a build that
# would overlap one fails at once with a clear message instead of breaking the test run at random.
# The lock also keeps two builds out of one tree. It is released when this script and everything it
# started have ended.
exec {tree_lock}>"$dir/.tree-lock"
if ! flock --exclusive --nonblock "$tree_lock"; then
  echo "scripts/build.sh: $dir is in use by a test run or another build; refusing to configure or build it now" >&2
  exit 1
fi

# Configure only a tree that is not configured yet or whose options changed, so that calling this
# script again on a configured tree rewrites nothing of it.
wanted="generator=Ninja sanitizer=$san args=$*"
stamp="$dir/.configured-with"
if [[ ! -f "$dir/CMakeCache.txt" || ! -f "$dir/build.ninja" || "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]]; then
  rm -f "$stamp"
  cmake -S "$root" -B "$dir" -G Ninja -DBRIVO_SANITIZE="$san" "$@" >/dev/null
  printf '%s\n' "$wanted" >"$stamp"
fi
# The test programs are compiled with a precompiled header (cmake/pch), which ccache caches only
# when told that the header's macros and time stamps may be trusted; it holds only headers from
# outside the project. Without ccache this changes nothing.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"
targets=()
for target in ${BRIVO_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$dir" -j "${BRIVO_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
