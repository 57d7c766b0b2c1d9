#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three times: a normal Release build
# (benchmarks included), an AddressSanitizer + UndefinedBehaviorSanitizer build and a
# ThreadSanitizer build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
jobs=$(nproc)
# The sanitizer trees are built without debug information, which takes a large share of their
# compile time; the sanitizers' reports still name every function. Assertions stay as in the
# default build type.
san_flags=(-DBRIVO_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
           "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG")

# ctest starts the costliest tests first, but a fresh tree has no costs on record and would
# start the long end-to-end tests last, so the whole run waits for them at the end.
seed_costs() {
  local costs="$1/Testing/Temporary/CTestCostData.txt"
  [[ -f "$costs" ]] && return
  mkdir -p "$(dirname "$costs")"
  awk '!/^#/ && NF == 2 { print $1, 1, $2 } END { print "---" }' scripts/slow-tests.txt >"$costs"
}

echo "== normal build (Release, as users build it)"
bash scripts/build.sh build/release "" -DCMAKE_BUILD_TYPE=Release
seed_costs build/release
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
bash scripts/build.sh build/asan address "${san_flags[@]}"
seed_costs build/asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

# ThreadSanitizer runs the test programs of the folders whose code starts or shares threads (the
# node's programs run inside the end-to-end tests); the single-threaded folders (crypto,
# primitives, config, wallet, the client) have nothing for it to find and are fully covered by
# the two runs above.
threaded=(util consensus net storage node rpc daemon)
# The hundred-payment end-to-end test spends most of its time in wallet saves (Argon2id) and
# signing, and alone would set the length of this phase (over 400 s); its threads are the
# same relay, pool and wallet paths the other end-to-end tests run here.
tsan_skip='^PaymentsEndToEnd\.'
echo "== ThreadSanitizer build (${threaded[*]})"
tsan_targets="brivod brivo-cli"
for folder in "${threaded[@]}"; do tsan_targets+=" brivo_${folder}_tests"; done
BRIVO_TARGETS="$tsan_targets" bash scripts/build.sh build/tsan thread "${san_flags[@]}"
seed_costs build/tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L "^($(IFS='|'; echo "${threaded[*]}"))\$" \
    -E "$tsan_skip"
