#!/usr/bin/env bash
# The CPU time the program itself takes for a whole run, with standard error
# a file and with it a terminal (a tmux pane), where the status is shown.
# Two runs under umockdev-run with the stand-in tool: no device (five
# searches and their pauses, no tool command), and up to date with 3 s and
# 2 s mode changes (polls that refresh the status, and three tool commands).
# perf stat's task-clock counts the program and the commands it waited for.
# Usage: bench/status_cpu_time.sh [REPETITIONS]   (after building the linux preset)
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions=${1:-3}
program=$PWD/build/linux/bin/korrind_bootloader_update
testbed=$PWD/tests/standin/emulated-device.umockdev
export PATH="$PWD/tests/standin:$PATH"

one_run() {  # where (file|terminal), scenario (no_device|waits); prints ms
  local work
  work=$(mktemp -d)
  printf 'E\r\nHardware revision:  84020006\r\nBootloader version: 1526361203\r\n' > "$work/info"
  echo 3 > "$work/boot_delay"
  echo 2 > "$work/resume_delay"
  local device="-d $testbed"
  [ "$2" = no_device ] && device=""
  local command="STANDIN_DIR=$work umockdev-run $device -- perf stat -x, -e task-clock -o $work/cpu $program"
  if [ "$1" = file ]; then
    sh -c "$command" > /dev/null 2> "$work/stderr" || true
  else
    tmux -S "$work/tmux" -f /dev/null new-session -d -x 120 -y 30 \
      "$command; touch $work/done; exec sleep 600"
    while [ ! -f "$work/done" ]; do sleep 0.2; done
    tmux -S "$work/tmux" kill-server
  fi
  grep task-clock "$work/cpu" | cut -d, -f1
  rm -rf "$work"
}

for scenario in no_device waits; do
  for where in file terminal; do
    figures=()
    for _ in $(seq "$repetitions"); do figures+=("$(one_run $where $scenario)"); done
    echo "$scenario, standard error a $where: ${figures[*]} ms"
  done
done
