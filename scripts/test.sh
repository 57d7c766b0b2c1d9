#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in an AddressSanitizer +
# UndefinedBehaviorSanitizer build, the tests of the threaded folders again in a ThreadSanitizer
# build, and builds the Release tree (programs, benchmarks) for the checks only it can make.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
jobs=$(nproc)
# While a sanitizer tree is built beside a test run, the two share the cores in fixed parts
# that do not depend on what else the machine is doing: the tests run half as many at once as
# there are cores, and the build compiles on all of them (the end-to-end tests spend most of
# their time waiting on their nodes, so a build held to fewer cores leaves them idle, and once the
# tests are done it would leave cores idle for the rest of its run).
beside_test_jobs=$((jobs / 2 > 2 ? jobs / 2 : 2))
# The ThreadSanitizer tests start beside the last part of the AddressSanitizer tests and outlast
# them; on their own they leave half the cores idle at half the cores' worth of tests, so they
# run three for every four cores.
tsan_test_jobs=$((jobs * 3 / 4 > 2 ? jobs * 3 / 4 : 2))
build_jobs=$jobs
# The sanitizer trees are built without debug information, which takes a large share of their
# compile time; the sanitizers' reports still name every function. Assertions stay as in the
# default build type. The AddressSanitizer tree builds the code under test at -O1, the level
# that sanitizer is made for: a third less compile time than -O2 on its largest files, and its
# tests, which run beside the ThreadSanitizer tree's build and tests, still end before those do.
# The ThreadSanitizer tests set the length of the last phase, so that tree keeps -O2.
asan_flags=(-DBRIVO_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG"
            "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG")
tsan_flags=(-DBRIVO_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
            "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG")
# A phase whose label or filter matched nothing would otherwise pass having run nothing. A test
# runs once: a test that fails fails the run, its output in the log (the tests set the clock
# they wait on, so a busy machine is no excuse for a second attempt).
ctest_flags=(--output-on-failure --no-tests=error)

# Each step's end is printed with the seconds since the start, so a run's log shows which of a
# phase's two lanes (the tests, or the build beside them) set its length.
mark() { echo "== [${SECONDS}s] $*"; }

# Each sanitizer writes every report of every process of a phase to a file of its own in the
# phase's folder ("<kind>.<program>.<pid>"): the test programs and every brivod and brivo-cli a
# test starts, which inherit the options. A report is therefore kept even when it came from a
# node whose output its test discards. GCC's
# UndefinedBehaviorSanitizer runtime ignores log_path beside AddressSanitizer's: the test harness
# copies such a report of a program it started into the folder itself
# (test/test_util/child_process.h), and a test program's own reaches only its output, which
# ctest's record of the run keeps; those are copied from there.
report_folder() {
  local dir="$root/build/sanitizer-reports/$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "$dir"
}
# Prints everything the sanitizers wrote in a phase; fails when a report is among it. A report
# is what a sanitizer says it found (its ERROR, WARNING or FATAL line naming it, a runtime error,
# its own CHECK failing); a note it prints beside one is shown, but fails nothing on its own.
sanitizer_report_line='(ERROR|WARNING|FATAL): [A-Za-z]*Sanitizer|[A-Za-z]*Sanitizer: CHECK failed|: runtime error: '
sanitizer_reports() {
  local name=$1 dir=$2 tree=$3 report
  [[ ! -f "$tree/Testing/Temporary/LastTest.log" ]] || awk -v dir="$dir" '
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name) }
    $0 == "Output:" { block = ""; in_output = 1; getline; next }  # and the line of dashes under it
    in_output && $0 == "<end of output>" {
      in_output = 0
      if (block ~ /: runtime error: /) {
        file_name = name; sub(/ .*/, "", file_name); gsub(/[^A-Za-z0-9._-]/, "_", file_name)
        file = dir "/ubsan." file_name "." ++attempt[name]
        printf "%s, from its output in the ctest record:\n%s", name, block > file
        close(file)
      }
      next
    }
    in_output { block = block $0 "\n" }
  ' "$tree/Testing/Temporary/LastTest.log"
  local written=("$dir"/*) reports=0
  [[ -e "${written[0]}" ]] || written=()
  for report in "${written[@]}"; do
    if grep -qE "$sanitizer_report_line" "$report"; then
      echo "== sanitizer report ($name): $report"
      reports=$((reports + 1))
    else
      echo "== sanitizer output, no report ($name): $report"
    fi
    cat "$report"
  done
  if ((reports == 0)); then
    echo "== no sanitizer reports ($name)"
    return 0
  fi
  echo "== $reports sanitizer report(s) ($name); the run fails" >&2
  return 1
}

# ctest starts the costliest tests first, but a fresh tree has no costs on record and would
# start the long end-to-end tests last, so the whole run waits for them at the end.
seed_costs() {
  local costs="$1/Testing/Temporary/CTestCostData.txt"
  [[ -f "$costs" ]] && return
  mkdir -p "$(dirname "$costs")"
  awk '!/^#/ && NF == 2 { print $1, 1, $2 } END { print "---" }' scripts/slow-tests.txt >"$costs"
}

# The test runs leave most cores idle (the end-to-end tests wait on their nodes), so the next
# tree is built beside each run, with its output kept in a log that is shown when the build fails.
# Everything this script starts stays in its process group, so a runner that ends the group ends
# the builds and tests with it. A runner that signals only this script reaches the trap below,
# which ends what the script started and all of their children (a build tool that loses its
# parent keeps running, so the whole tree is signalled, not just the direct children). Long
# commands run in the background and are waited for, so that the trap runs at once instead of
# after the command in the foreground has finished.
background_pid=
background_log=
foreground_pid=
build_beside() {
  local name=$1
  shift
  background_log="build/$name.log"
  mkdir -p build
  BRIVO_BUILD_JOBS=$build_jobs "$@" >"$background_log" 2>&1 &
  background_pid=$!
}
wait_beside() {
  local status=0
  wait "$background_pid" || status=$?
  background_pid=
  if ((status != 0)); then
    tail -n 60 "$background_log"
    echo "build failed (whole log: $background_log)" >&2
    exit 1
  fi
}
# Runs a command in the foreground's place (see above); its exit status is the command's.
run() {
  local status=0
  "$@" &
  foreground_pid=$!
  wait "$foreground_pid" || status=$?
  foreground_pid=
  return "$status"
}
# Prints every process below `pid`, deepest first.
descendants() {
  local child
  for child in $(pgrep -P "$1" || true); do
    descendants "$child"
    echo "$child"
  done
}
# Only a job of this shell that still runs is signalled: once a job has ended the shell has
# reaped it, and its PID may already belong to an unrelated process.
stop_started() {
  local pid pids=()
  for pid in $(jobs -pr); do
    pids+=($(descendants "$pid") "$pid")
  done
  ((${#pids[@]} == 0)) || kill "${pids[@]}" 2>/dev/null || true
}
trap stop_started EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs ctest on one tree while holding that tree's lock shared (scripts/build.sh takes it
# exclusively), so no step can configure or build a tree while its tests read it: whichever comes
# second fails at once with a message naming the tree. The lock is held by flock itself, not by the
# tests, so a node that a test leaves behind cannot keep it.
ctest_tree() {
  local dir=$1 status=0
  shift
  flock --shared --nonblock --conflict-exit-code 75 --close "$dir/.tree-lock" \
    ctest --test-dir "$dir" "$@" || status=$?
  if ((status == 75)); then
    echo "scripts/test.sh: $dir is being built; refusing to run its tests now" >&2
  fi
  return "$status"
}

# ThreadSanitizer runs the test programs of the folders whose code starts or shares threads (the
# node's programs run inside the end-to-end tests; the wallet generates keys in batches on worker
# threads); the single-threaded folders (crypto, primitives, config, the client) have nothing for
# it to find and are fully covered by the AddressSanitizer run.
threaded=(util consensus net storage node rpc daemon wallet)
tsan_targets="brivod brivo-cli"
for folder in "${threaded[@]}"; do tsan_targets+=" brivo_${folder}_tests"; done

# Every test runs in the AddressSanitizer + UndefinedBehaviorSanitizer tree, which checks all that
# a plain build of the same code could find and more. The Release tree, as users build it, is
# built last, beside the ThreadSanitizer tests, whose nodes leave cores idle: the two programs,
# the benchmarks and the developer tools, and the test programs of the checks that only an
# uninstrumented build can make, which then run there once the sanitizer tests are done, on a
# machine that runs nothing else of this script: the end-to-end tests that state a wall-clock
# bound for the real programs (test/test_util/time_bound.h; the sanitizer trees run them for
# everything else they check, and only report a bound they exceeded), and the node's resident
# memory under hostile peers (a sanitizer's shadow memory and quarantine make those figures
# meaningless), and the heaps a running node's allocator keeps (a sanitizer replaces the
# allocator). A test that states a bound is named here.
release_flags=(-DCMAKE_BUILD_TYPE=Release)
release_targets="brivod brivo-cli brivo_bench brivo_daemon_tests brivo_rpc_tests brivo_cli_tests mine_genesis"
release_tests=(
  'HostilePeerTest\.'
  'RelayTopology\.' 'Cases/RelayTopologyNearPeer\.'
  'MiningTemplateEndToEnd\.PoolTransactionTemplatesAnExternallyMinedBlockAndALongPollEndedBySigterm$'
  'RpcEndToEndTest\.(ChainQueriesDescribeTheGenesisChain|SigtermEndsAWaitWithoutTimeoutAndTheNodeExitsZero)$'
  'RpcEndToEndTest\.ATricklingClientHoldsOthersNoLongerThanTheDeadline$'
  'MiningEndToEnd\.SigtermDuringALongGenerateEndsPromptlyAndKeepsTheBlocks$'
  'CliEndToEndTest\.CommandsAgainstARunningNodeAndAfterItStopped$'
  'CliProgramTest\.StoppedNodeFailsAfterOneLoudAttemptOrAQuietWait$'
  'SendToExchangeTest\.RefusedResolverHostsAreNeverContacted$'
  'AllocatorArenasEndToEndTest\.'
)
release_filter="^($(IFS='|'; echo "${release_tests[*]}"))"
# They run half as many at once as there are cores: most of their time they wait on their nodes,
# and the bounds are for a machine that is not loaded by the tests themselves.
release_test_jobs=$beside_test_jobs

# No test runs the benchmarks, but one of them once hung for good on its second size (a snapshot
# prepared in a child forked after the shared worker pool's threads had started). It runs at the
# end at two small sizes, a few seconds, and a hang fails the run. Like the tests, it holds its
# tree's lock shared.
large_set_bench() {
  local status=0
  flock --shared --nonblock --conflict-exit-code 75 --close build/release/.tree-lock \
    timeout --kill-after=10 120 env BRIVO_BENCH_LARGE_SET_COINS=20000,40000 \
    build/release/bench/brivo_bench --benchmark_filter=BM_ConnectOnLargeSet || status=$?
  case $status in
    0) ;;
    75) echo "scripts/test.sh: build/release is being built; refusing to run its benchmark now" >&2 ;;
    124 | 137) echo "scripts/test.sh: BM_ConnectOnLargeSet did not finish within 120 s" >&2 ;;
  esac
  return "$status"
}
mark "AddressSanitizer + UndefinedBehaviorSanitizer build"
run bash scripts/build.sh build/asan address "${asan_flags[@]}"
mark "AddressSanitizer + UndefinedBehaviorSanitizer tests"
seed_costs build/asan
BRIVO_TARGETS="$tsan_targets" build_beside tsan bash scripts/build.sh build/tsan thread "${tsan_flags[@]}"
asan_log=build/asan-tests.log
asan_reports=$(report_folder asan)
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:log_path=$asan_reports/asan:log_exe_name=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$asan_reports/ubsan:log_exe_name=1 \
  ctest_tree build/asan "${ctest_flags[@]}" -j "$beside_test_jobs" >"$asan_log" 2>&1 &
asan_pid=$!

# The ThreadSanitizer tests start as soon as their tree is built, beside what is left of the
# AddressSanitizer tests: each run is mostly end-to-end tests waiting on their nodes, so back to
# back they would leave the cores idle for most of the second one.
# The hundred-payment end-to-end test spends most of its time in wallet saves (Argon2id) and
# signing, and alone would set the length of this phase (over 400 s); its threads are the
# same relay, pool and wallet paths the other end-to-end tests run here. The long-chain sync
# test spends its time mining and connecting 2,100 blocks on three nodes; its threads are the
# same download paths the stalled-peer and resumed-download tests run here. The follow-up batch
# test connects 2,100 blocks from three fake peers, and under this sanitizer on a busy machine
# its first peer sits idle past the session's idle limit before the gated blocks flow; its
# threads are those of the resumed-download test, which runs here.
tsan_skip='^(PaymentsEndToEnd\.|SyncEndToEnd\.FollowersReachALongChain|HeaderSyncFollowUp\.)'
mark "ThreadSanitizer build (${threaded[*]}) beside the AddressSanitizer tests"
wait_beside
mark "ThreadSanitizer tests beside the AddressSanitizer tests; the Release tree beside them"
seed_costs build/tsan
BRIVO_TARGETS="$release_targets" build_beside release bash scripts/build.sh build/release "" "${release_flags[@]}"
tsan_log=build/tsan-tests.log
tsan_reports=$(report_folder tsan)
tsan_status=0
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$tsan_reports/tsan:log_exe_name=1 \
  run ctest_tree build/tsan "${ctest_flags[@]}" -j "$tsan_test_jobs" -L "^($(IFS='|'; echo "${threaded[*]}"))\$" \
    -E "$tsan_skip" >"$tsan_log" 2>&1 || tsan_status=$?
mark "ThreadSanitizer tests done (status $tsan_status)"
asan_status=0
wait "$asan_pid" || asan_status=$?
mark "AddressSanitizer + UndefinedBehaviorSanitizer tests done (status $asan_status)"
echo "== AddressSanitizer + UndefinedBehaviorSanitizer test log"
cat "$asan_log"
echo "== ThreadSanitizer test log"
cat "$tsan_log"
reports_status=0
sanitizer_reports "AddressSanitizer + UndefinedBehaviorSanitizer" "$asan_reports" build/asan || reports_status=1
sanitizer_reports ThreadSanitizer "$tsan_reports" build/tsan || reports_status=1
((asan_status == 0 && tsan_status == 0 && reports_status == 0)) || exit 1
mark "all tests passed, no sanitizer reports; the Release build"
wait_beside
mark "the uninstrumented checks and the stated time bounds (Release)"
seed_costs build/release
release_log=build/release-tests.log
release_status=0
run ctest_tree build/release "${ctest_flags[@]}" -j "$release_test_jobs" -R "$release_filter" >"$release_log" 2>&1 ||
  release_status=$?
cat "$release_log"
((release_status == 0)) || exit 1
mark "the large-set benchmark at small sizes"
run large_set_bench
mark "all tests and the benchmark check passed"
