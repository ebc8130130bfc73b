#!/usr/bin/env bash
# Benchmark: loopcheck beside the loopbacks a board engineer would otherwise reach for, on the
# virtual board with the ramp microphone, each idle, with every core loaded and through stalls of
# its whole process. For each it prints what a listener would want to know (does the sound come
# through, how late, does it ever break) and what it costs the machine, and draws the latency over
# time of every run in one PNG.
#
# Usage: bench/run.sh [seconds]     (seconds per row, default 30, at least 3)
#
# Tools: loopcheck; alsaloop bit-exact (-S 0) at 10 ms (-t 10000) and at the smallest latency it
# holds (found at the start of the run, see below); arecord | aplay with periods of 240 frames and a
# buffer of 480. The peers run at SCHED_FIFO 80 like loopcheck's tasks (alsaloop sets SCHED_RR 99
# on itself when it may, so its threads are put back to SCHED_FIFO 80 once it runs).
#
# Every figure comes from this run: the latency, its changes, the samples off the tool's own
# steady latency (the one it held longest: stale, repeated or late blocks; silence aside) and the
# silent gaps from the speaker recording (ramp_judge, the judge the tests use); the xruns from the
# codec's event log; CPU time (utime + stime), peak RSS (VmHWM) and private memory (RssAnon) from
# /proc of the tool's processes just before they are ended (the board's plugins run inside them,
# so their work is counted; for the pipeline both processes, added); the first sound from the
# launch, on the codec clock. loopcheck's samples outside its own window (720..960 frames) are
# printed below the table.
#
# Environment: LOOPCHECK_BENCH_TOOLS (default "loopcheck alsaloop-10ms alsaloop-min pipeline"),
# LOOPCHECK_BENCH_CONDITIONS (default "idle loaded stalls"), LOOPCHECK_BENCH_ALSALOOP_MIN_US (skip
# the search, use this -t), LOOPCHECK_BENCH_PROBE_SECONDS (each try of the search, default 4),
# LOOPCHECK_BENCH_STALL_MS (default 30), LOOPCHECK_BENCH_SEED (the stalls' times), LOOPCHECK_BENCH_OUT
# (the results' folder, default <build>/bench-run/<date>), and LOOPCHECK_BUILD_DIR,
# LOOPCHECK_BENCH_NO_BUILD, LOOPCHECK_BENCH_KEEP as for bench/stalls.sh.
# A benchmark, not a test: it exits 0 whenever it ran, whatever the figures; non-zero only when it
# could not run.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=bench/common.sh
source bench/common.sh
bench_seconds bench/run.sh row 30 "${1:-}"
tools="${LOOPCHECK_BENCH_TOOLS:-loopcheck alsaloop-10ms alsaloop-min pipeline}"
conditions="${LOOPCHECK_BENCH_CONDITIONS:-idle loaded stalls}"
stall_ms="${LOOPCHECK_BENCH_STALL_MS:-30}"
probe_seconds="${LOOPCHECK_BENCH_PROBE_SECONDS:-4}"
seed="${LOOPCHECK_BENCH_SEED:-$(( $(date +%s) % 1000000 ))}"
cores="$(nproc)"

bench_tools bench/run.sh 1
bench_board loopcheck-run
bench_results run
mkdir -p "$out/series"
bench_need bench/run.sh gnuplot stress-ng chrt setsid
if [ "$bench_foreign" = 1 ]; then
  # The peers are programs of this machine; the board's plugins are not: only loopcheck runs.
  echo "a cross build, run under ${bench_emulator[*]}: the peers cannot load its board, loopcheck alone"
  tools="loopcheck"
fi

# CPU ticks (utime + stime), peak RSS (VmHWM, kB) and private memory now (RssAnon, kB: what is
# not pages of shared libraries) of the tool's processes, added.
usage_of() {
  local ticks=0 hwm=0 anon=0 pid stat fields value
  for pid in "$@"; do
    stat="$(cat "/proc/$pid/stat" 2>/dev/null || true)"
    [ -n "$stat" ] || continue
    read -r -a fields <<<"${stat##*) }"
    ticks=$(( ticks + fields[11] + fields[12] ))
    value="$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)"
    hwm=$(( hwm + ${value:-0} ))
    value="$(awk '/^RssAnon:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)"
    anon=$(( anon + ${value:-0} ))
  done
  echo "$ticks $hwm $anon"
}

# Runs one tool for `length` seconds under a condition on a board of its own and judges it into
# $row/judge.txt (and $row/usage.txt: ticks, peak RSS, private memory, milliseconds, processes).
run_tool() {
  local name="$1" condition="$2" length="$3" latency_us="${4:-}"
  bench_row_board "$name-$condition${latency_us:+-$latency_us}"
  export ALSA_CONFIG_PATH="$row/asound.conf"
  if [ "$name" != loopcheck ]; then
    bench_mic_on
  fi
  if [ "$condition" = loaded ]; then
    mkdir -p "$row/load"
    bench_launch $((length + 20)) "$row/load" stress-ng --cpu "$cores" --timeout "$((length + 5))s" --quiet
    beside_group="$launch_pid"
    sleep 1
  fi
  bench_tool_argv "$name" "$latency_us"
  local launched started
  launched="$(bench_judge --now)"
  started="$(now_ms)"
  bench_launch $((length + 30)) "$row" "${tool_argv[@]}"
  tool_group="$launch_pid"
  : >"$row/stalls.txt"
  if [[ "$name" == alsaloop-* ]]; then
    # alsaloop makes itself SCHED_RR 99 as it starts: back to SCHED_FIFO 80, every thread.
    sleep 0.5
    bench_fifo80 "$tool_group"
  fi
  if [ "$condition" = stalls ]; then
    local at
    for at in "${stall_offsets[@]}"; do
      [ "$at" -le $((length * 1000 - 1000 - stall_ms)) ] || continue
      bench_sleep_until $((started + at))
      "${bench_emulator[@]}" "$process_stall" "-$tool_group" "$stall_ms" >>"$row/stalls.txt" || true
    done
  fi
  bench_sleep_until $((started + length * 1000))
  local pids usage ran
  pids="$(bench_group_pids "$tool_group" | tr '\n' ' ')"
  # shellcheck disable=SC2086
  usage="$(usage_of $pids)"
  ran=$(( $(now_ms) - started ))
  bench_end_group "$tool_group"
  tool_group=""
  bench_end_group "$beside_group"
  beside_group=""
  echo "$usage $ran $(wc -w <<<"$pids")" >"$row/usage.txt"
  bench_judge --events "$row/events.log" --stalls "$row/stalls.txt" --launched "$launched" \
    --series "$row/series.dat" "$row/speaker.wav" >"$row/judge.txt" 2>"$row/judge.stderr" || true
}

# The stalls' times (ms from the launch): one in each of seconds/3 even slots between a second of
# warm-up and the last second, at a random place in its slot; the same times for every tool.
RANDOM="$seed"
stall_offsets=()
stall_count=$(( seconds / 3 ))
if [ "$stall_count" -gt 0 ]; then
  slot=$(( (seconds * 1000 - 2000) / stall_count ))
  room=$(( slot > stall_ms ? slot - stall_ms : 1 ))
  for ((k = 0; k < stall_count; k++)); do
    stall_offsets+=($(( 1000 + k * slot + (RANDOM * 32768 + RANDOM) % room )))
  done
fi

bench_machine bench/run.sh "$seconds s a row"
echo "stalls: $stall_count of $stall_ms ms a row (seed $seed); loaded: stress-ng --cpu $cores"

# The smallest latency alsaloop holds: descending -t values, each tried idle for a few seconds;
# the last one with no xrun and no change of latency wins (10000 when none below it holds).
alsaloop_min_us="${LOOPCHECK_BENCH_ALSALOOP_MIN_US:-}"
alsaloop_min_label="alsaloop -t $alsaloop_min_us"
if [[ " $tools " == *" alsaloop-min "* ]] && [ -z "$alsaloop_min_us" ]; then
  alsaloop_min_us=10000
  tried=""
  for candidate in 7500 6000 5000 4000 3000 2000; do
    run_tool alsaloop-probe idle "$probe_seconds" "$candidate"
    changes="$(figure_value latency_changes "$row/judge.txt")"
    xruns=$(( $(figure_value underruns "$row/judge.txt") + $(figure_value overruns "$row/judge.txt") ))
    median="$(figure_value latency_median_frames "$row/judge.txt")"
    tried="$tried -t $candidate: $median frames, $changes changes, $xruns xruns;"
    if [ "$changes" != 0 ] || [ "$xruns" != 0 ] || [ "$median" = none ]; then
      break
    fi
    alsaloop_min_us="$candidate"
  done
  echo "alsaloop's smallest latency held ($probe_seconds s idle each):$tried -> -t $alsaloop_min_us"
  alsaloop_min_label="alsaloop -t $alsaloop_min_us (smallest held)"
  if [ "$alsaloop_min_us" = 10000 ] && [[ " $tools " == *" alsaloop-10ms "* ]]; then
    # Nothing below 10 ms held: the rows at 10 ms stand for it.
    tools="${tools/alsaloop-min/}"
  fi
fi

# The rows.
: >"$out/rows.tsv"
for name in $tools; do
  for condition in $conditions; do
    latency_us=""
    case "$name" in
      alsaloop-10ms) latency_us=10000 ;;
      alsaloop-min) latency_us="$alsaloop_min_us" ;;
    esac
    echo "running: $name $condition ($seconds s)" >&2
    run_tool "$name" "$condition" "$seconds" "$latency_us"
    label="$name"
    case "$name" in
      alsaloop-10ms) label="alsaloop -t $latency_us" ;;
      alsaloop-min) label="$alsaloop_min_label" ;;
      pipeline) label="arecord | aplay" ;;
    esac
    cp "$row/series.dat" "$out/series/$name-$condition.dat" 2>/dev/null || : >"$out/series/$name-$condition.dat"
    cp "$row/judge.txt" "$out/series/$name-$condition.judge.txt"
    printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$condition" "$label" "$row" "$out/series/$name-$condition.dat" \
      >>"$out/rows.tsv"
  done
done

# The table, the ratios and the picture's script (latency_report), the picture (gnuplot).
echo
"${bench_emulator[@]}" "$latency_report" rows "$out/rows.tsv" "$out" "$seconds" "$cores" "$(date -u '+%Y-%m-%d')"
if ! gnuplot "$out/latency.gp" 2>"$out/gnuplot.stderr"; then
  echo "bench/run.sh: gnuplot failed: $(head -n 3 "$out/gnuplot.stderr")" >&2
fi
echo
echo "load average at the end: $(bench_load)"
echo "picture: $out/latency.png"
echo "results: $out"
if [ "${LOOPCHECK_BENCH_KEEP:-0}" = 1 ]; then
  echo "boards: $base_board"
fi
