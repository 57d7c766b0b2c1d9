#!/usr/bin/env bash
# Puts the machine under a CPU load of N busy processes per core, to run tests the way a busy
# developer or CI machine would, and takes it away again:
#   scripts/cpu-load.sh start 3     # 3 x $(nproc) busy loops
#   scripts/cpu-load.sh status
#   scripts/cpu-load.sh stop
# The loops run at normal priority, so they compete with the tests as other work would. Their
# process ids (with each one's start time, so that a reused id is never signalled) are kept in
# $BRIVO_CPU_LOAD_PIDS (default: /tmp/brivo-cpu-load.pids); stop ends exactly those.
set -euo pipefail

pid_file=${BRIVO_CPU_LOAD_PIDS:-${TMPDIR:-/tmp}/brivo-cpu-load.pids}

usage() {
  echo "usage: $0 start <load per core> | status | stop" >&2
  exit 2
}

# Field 22 of /proc/<pid>/stat: the process's start time in clock ticks since boot. The command
# name (field 2) may hold spaces, so fields are counted after its closing parenthesis.
start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  awk '{ print $20 }' <<<"$stat"
}

# The recorded loops that still run, one "pid start-time" line each.
running() {
  [[ -f "$pid_file" ]] || return 0
  local pid started
  while read -r pid started; do
    [[ "$(start_time "$pid" || true)" == "$started" ]] && echo "$pid $started"
  done <"$pid_file"
  return 0
}

start() {
  local per_core=${1:-}
  [[ "$per_core" =~ ^[1-9][0-9]*$ ]] || usage
  if [[ -n "$(running)" ]]; then
    echo "a load started by this script is already running (see $pid_file); stop it first" >&2
    exit 1
  fi
  local count=$((per_core * $(nproc)))
  : >"$pid_file"
  for ((i = 0; i < count; i++)); do
    # A bare busy loop: no I/O, no memory, only CPU time.
    nohup bash -c 'while :; do :; done' >/dev/null 2>&1 &
    echo "$! $(start_time $!)" >>"$pid_file"
  done
  echo "started $count busy loops ($per_core per core on $(nproc) cores); stop with: $0 stop"
}

stop() {
  local pid started stopped=0
  while read -r pid started; do
    kill "$pid" 2>/dev/null && stopped=$((stopped + 1))
  done < <(running)
  rm -f "$pid_file"
  echo "stopped $stopped busy loops"
}

case "${1:-}" in
  start) start "${2:-}" ;;
  status) echo "$(running | wc -l) busy loops running; load average: $(cut -d' ' -f1-3 /proc/loadavg)" ;;
  stop) stop ;;
  *) usage ;;
esac
