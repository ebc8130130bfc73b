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

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 3 ] || [ "$seconds" -gt 3600 ]; then
  echo "usage: bench/run.sh [seconds]   (3 to 3600 seconds per row)" >&2
  exit 2
fi
tools="${LOOPCHECK_BENCH_TOOLS:-loopcheck alsaloop-10ms alsaloop-min pipeline}"
conditions="${LOOPCHECK_BENCH_CONDITIONS:-idle loaded stalls}"
stall_ms="${LOOPCHECK_BENCH_STALL_MS:-30}"
probe_seconds="${LOOPCHECK_BENCH_PROBE_SECONDS:-4}"
seed="${LOOPCHECK_BENCH_SEED:-$(( $(date +%s) % 1000000 ))}"
cores="$(nproc)"

# shellcheck source=bench/common.sh
source bench/common.sh
bench_tools bench/run.sh 1
bench_board loopcheck-run
base_board="$board"
out="${LOOPCHECK_BENCH_OUT:-$build_dir/bench-run/$(date +%Y%m%d-%H%M%S)}"
mkdir -p "$out/series"
out="$(cd "$out" && pwd)"

for program in gnuplot stress-ng chrt setsid; do
  if ! command -v "$program" >/dev/null; then
    echo "bench/run.sh: $program is missing (bash scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
if [ "$bench_foreign" = 1 ]; then
  # The peers are programs of this machine; the board's plugins are not: only loopcheck runs.
  echo "a cross build, run under ${bench_emulator[*]}: the peers cannot load its board, loopcheck alone"
  tools="loopcheck"
fi

# The processes this run started, each in a session (and process group) of its own.
tool_group=""
stress_group=""
run_cleanup() {
  bench_end_group "$tool_group"
  bench_end_group "$stress_group"
  board="$base_board"
  bench_cleanup
}
trap run_cleanup EXIT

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
    setsid timeout -s KILL $((length + 20)) stress-ng --cpu "$cores" --timeout "$((length + 5))s" --quiet \
      >/dev/null 2>&1 &
    stress_group=$!
    sleep 1
  fi
  bench_tool_argv "$name" "$latency_us"
  local launched started
  launched="$(bench_judge --now)"
  started="$(bench_now_ms)"
  setsid timeout -s KILL $((length + 30)) "${tool_argv[@]}" >"$row/stdout" 2>"$row/stderr" </dev/null &
  tool_group=$!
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
  ran=$(( $(bench_now_ms) - started ))
  bench_end_group "$tool_group"
  tool_group=""
  bench_end_group "$stress_group"
  stress_group=""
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

echo "bench/run.sh: $seconds s a row; $(date -u '+%Y-%m-%d %H:%M UTC'); $cores cores," \
  "$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1); load average $(cut -d' ' -f1-3 /proc/loadavg)"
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
    changes="$(bench_key latency_changes "$row/judge.txt")"
    xruns=$(( $(bench_key underruns "$row/judge.txt") + $(bench_key overruns "$row/judge.txt") ))
    median="$(bench_key latency_median_frames "$row/judge.txt")"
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
rows=()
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
    rows+=("$name;$condition;$label;$row")
  done
done

# The table.
clk_tck="$(getconf CLK_TCK)"
ms_of() { [ "$1" = none ] || [ -z "$1" ] && echo "-" || printf '%.1f' "$1"; }
{
  printf '| tool | condition | latency median / min / max (ms) | latency changes | samples off its steady latency | steady latency (ms) | silent gaps | xruns (under / over) | stalls | CPU s per s | peak RSS (private) MB | first sound (ms) |\n'
  printf '|---|---|---|---|---|---|---|---|---|---|---|---|\n'
  for entry in "${rows[@]}"; do
    IFS=";" read -r name condition label dir <<<"$entry"
    j="$dir/judge.txt"
    read -r ticks hwm anon ran _ <"$dir/usage.txt"
    cpu="$(awk -v t="$ticks" -v hz="$clk_tck" -v ms="$ran" 'BEGIN { printf "%.4f", t / hz / (ms / 1000) }')"
    rss="$(awk -v kb="$hwm" -v anon="$anon" 'BEGIN { printf "%.1f (%.1f)", kb / 1024, anon / 1024 }')"
    echo "$name $condition $cpu $hwm" >>"$out/usage.txt"
    printf '| %s | %s | %s / %s / %s | %s | %s | %s | %s | %s / %s | %s | %s | %s | %s |\n' "${label//|/\\|}" "$condition" \
      "$(ms_of "$(bench_key latency_median_ms "$j")")" "$(ms_of "$(bench_key latency_min_ms "$j")")" \
      "$(ms_of "$(bench_key latency_max_ms "$j")")" "$(bench_key latency_changes "$j")" \
      "$(bench_key samples_off_steady_latency "$j")" "$(ms_of "$(bench_key steady_latency_ms "$j")")" \
      "$(bench_key silent_gaps "$j")" "$(bench_key underruns "$j")" "$(bench_key overruns "$j")" "$(bench_key stalls "$j")" "$cpu" "$rss" \
      "$(ms_of "$(bench_key first_sound_after_launch_ms "$j")")"
  done
} >"$out/table.md"

# loopcheck's own window (design latency 960 frames, window 720..960): its samples outside it.
window_line=""
for entry in "${rows[@]}"; do
  IFS=";" read -r name condition label dir <<<"$entry"
  [ "$name" = loopcheck ] || continue
  window_line="$window_line${window_line:+, }$condition $(bench_key samples_outside_window "$dir/judge.txt")"
done

# loopcheck to each peer in the same condition: CPU, peak RSS, median latency.
{
  printf '| condition | loopcheck : peer | CPU | peak RSS | median latency |\n|---|---|---|---|---|\n'
  for entry in "${rows[@]}"; do
    IFS=";" read -r name condition label dir <<<"$entry"
    [ "$name" != loopcheck ] || continue
    own="$(awk -v c="$condition" '$1 == "loopcheck" && $2 == c {print $3, $4}' "$out/usage.txt")"
    [ -n "$own" ] || continue
    own_dir="$(printf '%s\n' "${rows[@]}" | awk -F";" -v c="$condition" '$1 == "loopcheck" && $2 == c {print $4}')"
    read -r own_cpu own_rss <<<"$own"
    read -r peer_cpu peer_rss <<<"$(awk -v n="$name" -v c="$condition" '$1 == n && $2 == c {print $3, $4}' "$out/usage.txt")"
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0 && a != "none" && b != "none") printf "%.2f", a / b; else printf "-" }'; }
    printf '| %s | loopcheck : %s | %s | %s | %s |\n' "$condition" "${label//|/\\|}" "$(ratio "$own_cpu" "$peer_cpu")" \
      "$(ratio "$own_rss" "$peer_rss")" \
      "$(ratio "$(bench_key latency_median_frames "$own_dir/judge.txt")" "$(bench_key latency_median_frames "$dir/judge.txt")")"
  done
} >"$out/ratios.md"

# The picture: one panel per row, the latency over time on a logarithmic scale (from 1 ms to a
# second, a latency beyond drawn at the top), the stalls marked at the top and the codec's xruns at
# the bottom; the limits as lines.
{
  echo "set terminal pngcairo size 1600,$(( 330 * $(wc -w <<<"$tools") + 60 )) font 'Sans,9'"
  echo "set output '$out/latency.png'"
  echo "set multiplot layout $(wc -w <<<"$tools"),$(wc -w <<<"$conditions") title 'Loopback latency over time: virtual board, ramp microphone, $seconds s a row, $(date -u '+%Y-%m-%d'), $cores cores. Red ticks at the top: stalls; blue ticks at the bottom: xruns the codec logged'"
  echo "set xrange [0:$seconds]; set logscale y; set yrange [1:1000]; set ytics (1, 2, 5, 10, 15, 20, 50, 100, 200, 500, 1000)"
  echo "set xlabel 'seconds from launch'; set ylabel 'latency (ms)'; set grid; unset key"
  echo "set arrow 1 from graph 0, first 10 to graph 1, first 10 nohead dt 2 lc 'gray40'"
  echo "set object 1 rect from graph 0, first 15 to graph 1, first 20 fc 'dark-green' fs transparent solid 0.12 noborder behind"
  echo "set label 1 'floor 10 ms' at graph 0.99, first 9 right font 'Sans,7' tc 'gray40'"
  echo "set label 2 'window 15-20 ms' at graph 0.99, first 13.5 right font 'Sans,7' tc 'dark-green'"
  for entry in "${rows[@]}"; do
    IFS=";" read -r name condition label dir <<<"$entry"
    file="$out/series/$name-$condition.dat"
    j="$dir/judge.txt"
    echo "set title \"${label% (smallest held)}, $condition: median $(ms_of "$(bench_key latency_median_ms "$j")") ms, steady $(ms_of "$(bench_key steady_latency_ms "$j")") ms, $(bench_key latency_changes "$j") changes, $(bench_key silent_gaps "$j") gaps\""
    plots=()
    if grep -q '^[0-9]' "$file"; then
      plots+=("'$file' index 0 using 1:(\$2 > 1000 ? 1000 : \$2) with lines lw 1.5 lc 'black'")
    fi
    if [ "$(bench_key stalls "$j")" != 0 ]; then
      plots+=("'$file' index 1 using (\$3 == 0 ? \$1 : 1/0):(600):(0):(400) with vectors nohead lw 2 lc 'red'")
    fi
    if [ "$(bench_key stream_recoveries "$j")" != 0 ]; then
      plots+=("'$file' index 1 using (\$3 == 1 ? \$1 : 1/0):(1):(0):(0.5) with vectors nohead lw 1 lc 'blue'")
    fi
    if ! grep -q '^[0-9]' "$file"; then
      echo "set label 9 'no sound' at graph 0.5, graph 0.5 center"
      plots+=("1/0")
    fi
    (IFS=","; echo "plot ${plots[*]}")
    echo "unset label 9"
  done
  echo "unset multiplot"
} >"$out/latency.gp"
if ! gnuplot "$out/latency.gp" 2>"$out/gnuplot.stderr"; then
  echo "bench/run.sh: gnuplot failed: $(head -n 3 "$out/gnuplot.stderr")" >&2
fi

echo
echo "limits: physical floor 480 frames = 10.0 ms (one captured period of 240 + one queued playback period);"
echo "        loopcheck's design latency 960 frames = 20.0 ms, its window 720..960 frames (15..20 ms)"
echo
cat "$out/table.md"
if [ -n "$window_line" ]; then
  echo
  echo "loopcheck's samples outside its window 720..960: $window_line"
fi
echo
cat "$out/ratios.md"
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "picture: $out/latency.png"
echo "results: $out"
if [ "${LOOPCHECK_BENCH_KEEP:-0}" = 1 ]; then
  echo "boards: $base_board"
fi
