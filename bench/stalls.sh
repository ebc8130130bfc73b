#!/usr/bin/env bash
# Benchmark: loopcheck on a private virtual board while its whole process is stalled again and
# again (SIGSTOP, a pause, SIGCONT), as a loaded machine does to it. Prints what a listener would
# have heard: how often the streams under- and over-ran, how often the latency changed, how many
# samples came outside the design window (720..960 frames), and the latency's spread.
#
# Usage: bench/stalls.sh [seconds] [stalls] [stall_ms]     (defaults: 60 20 30)
#
# It builds first (scripts/build.sh; LOOPCHECK_BENCH_NO_BUILD=1 skips that) into
# ${LOOPCHECK_BUILD_DIR:-build}. The board lives in a private folder that goes when the run ends
# (LOOPCHECK_BENCH_KEEP=1 keeps it: asound.conf, speaker.wav, events.log, stalls.txt, stdout).
# A benchmark, not a test: it exits 0 whenever it ran, whatever the figures; non-zero only when
# it could not run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
stalls="${2:-20}"
stall_ms="${3:-30}"
for value in "$seconds" "$stalls" "$stall_ms"; do
  if ! [[ "$value" =~ ^[0-9]+$ ]]; then
    echo "usage: bench/stalls.sh [seconds] [stalls] [stall_ms]" >&2
    exit 2
  fi
done
if [ "$seconds" -lt 3 ] || [ "$stall_ms" -lt 1 ] || [ "$stall_ms" -gt 10000 ]; then
  echo "bench/stalls.sh: at least 3 seconds, stalls of 1 to 10000 ms" >&2
  exit 2
fi

# shellcheck source=bench/common.sh
source bench/common.sh
bench_tools bench/stalls.sh 1
bench_board loopcheck-bench

# The board: the codec with a ramp microphone, a speaker recording and (when the codec knows the
# field) a log of its stream events, behind "plug" as PCM "default" is on the board.
write_board() {
  local fields=('mic "ramp"')
  if [ "$1" = events ]; then
    fields+=("events \"$board/events.log\"")
  fi
  bench_write_board "${fields[@]}"
}

# Starts loopcheck afresh; program_pid is set once it says the loopback is active.
start_program() {
  rm -f "$board/speaker.wav" "$board/events.log"
  bench_start_loopcheck "$((seconds + 30))"
}

stop_program() {
  if [ -n "$program_pid" ]; then
    kill -TERM "$program_pid" 2>/dev/null || true
  fi
  wait "$timeout_pid" 2>/dev/null || true
  timeout_pid=""
}

event_log=events
write_board events
start_program || true
if ! bench_active "$board/stdout"; then
  stop_program
  if grep -q "unknown field events" "$board/stderr" 2>/dev/null; then
    # A codec without the event log: the run goes on, but xruns cannot be counted.
    event_log=none
    write_board none
    start_program || true
  fi
fi
if ! bench_active "$board/stdout"; then
  stop_program
  bench_not_started bench/stalls.sh 1
fi

# The stalls, evenly spread over the run after a second of warm-up and before its last second.
started="$(now_ms)"
: >"$board/stalls.txt"
if [ "$stalls" -gt 0 ]; then
  spacing=$(( (seconds * 1000 - 2000) / stalls ))
  for ((k = 0; k < stalls; k++)); do
    bench_sleep_until $(( started + 1000 + k * spacing + spacing / 2 - stall_ms / 2 ))
    "${bench_emulator[@]}" "$process_stall" "$program_pid" "$stall_ms" >>"$board/stalls.txt"
  done
fi
bench_sleep_until $(( started + seconds * 1000 ))
stop_program

judge_args=(--stalls "$board/stalls.txt")
if [ "$event_log" = events ]; then
  judge_args+=(--events "$board/events.log")
fi
echo "seconds: $seconds"
echo "stalls_sent: $(wc -l <"$board/stalls.txt")"
echo "stall_ms: $stall_ms"
echo "event_log: $event_log"
echo "console_lines_after_active: $(( $(tr -cd '\n' <"$board/stdout" | wc -c) - 1 ))"
bench_judge "${judge_args[@]}" "$board/speaker.wav"
