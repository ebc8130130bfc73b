#!/usr/bin/env bash
# Benchmark: third-party real-time clients on the virtual board, each beside the machine's own
# real-time baseline measured at the same time. One client at a time, each on a fresh board (the
# codec the board has by default, a real one, unless LOOPCHECK_BENCH_CODEC names another; the ramp
# microphone and the event log), each for `seconds`:
#
#   jack       JACK's ALSA backend at 2 periods of 240 frames, capture 1 wired to playback 1:
#              jackd -R -P80 -d alsa -P default -C default -r 48000 -p 240 -n 2 -i 1 -o 1,
#              then jack_connect system:capture_1 system:playback_1
#   alsaloop   alsaloop -C default -P default -f S16_LE -r 48000 -c 1 -S 0 -t 10000 at SCHED_FIFO 80
#              (its threads put back to FIFO 80 half a second in: it makes itself SCHED_RR 99)
#   pipeline   arecord | aplay, periods of 240 frames and a buffer of 480, at SCHED_FIFO 80
#   loopcheck  build/loopcheck (its tasks at SCHED_FIFO 80; it sets the mixer itself, the others
#              find the Mic3R switches on)
#
# Beside each, the machine: cyclictest -m -p 80 -i 5000 -h 5000 -q -D <seconds>, started with the
# client. Its wake-ups late by 5 ms or more (a period of 240 frames: what a client with two periods
# of playback can lose before its buffer runs dry) and its largest latency.
#
# For each client the table gives the xruns in the codec's event log and those the client reports
# itself (jackd's lines that say xrun, and the line with which it stopped if it could not recover;
# arecord's and aplay's "overrun!!!" and "underrun!!!"; "-" for a client that reports none), the judge's figures of the speaker recording (ramp_judge: latency,
# changes, samples off the client's own steady latency, silent gaps) and a verdict drawn from them;
# latency_report draws it up from each client's folder.
#
# Usage: bench/clients.sh [seconds]     (seconds per client, default 20, at least 3)
# Environment: LOOPCHECK_BENCH_CLIENTS (default "jack alsaloop pipeline loopcheck"),
# LOOPCHECK_BENCH_PCM (codec fields added to every board: a fault, "playback_xrun_ms 2000"),
# LOOPCHECK_BENCH_OUT (the results' folder, default <build>/bench-clients/<date>), and
# LOOPCHECK_BENCH_CODEC, LOOPCHECK_BUILD_DIR, LOOPCHECK_BENCH_NO_BUILD, LOOPCHECK_BENCH_KEEP as for
# bench/run.sh. A client whose programs are missing is skipped (a line says so); in a cross build
# only loopcheck runs, as the others, programs of this machine, cannot load the board's plugins.
# A benchmark, not a test: it exits 0 whenever it ran, whatever the figures; non-zero only when it
# could not run.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=bench/common.sh
source bench/common.sh
bench_seconds bench/clients.sh client 20 "${1:-}"
clients="${LOOPCHECK_BENCH_CLIENTS:-jack alsaloop pipeline loopcheck}"
bench_tools bench/clients.sh 1
bench_board loopcheck-clients
bench_results clients
bench_need bench/clients.sh chrt setsid

# A JACK server of this run's own, so that no other server on the machine is touched.
jack_server="loopcheck-bench-$$"
jack_env=(env JACK_DEFAULT_SERVER="$jack_server" JACK_NO_START_SERVER=1 JACK_NO_AUDIO_RESERVATION=1)

# The programs a client needs besides the build's.
client_programs() {
  case "$1" in
    jack) echo "jackd jack_connect jack_lsp" ;;
    alsaloop) echo "alsaloop amixer" ;;
    pipeline) echo "arecord aplay amixer" ;;
    loopcheck) echo "" ;;
    *) return 1 ;;
  esac
}

client_command() {
  case "$1" in
    jack)
      tool_argv=("${jack_env[@]}" jackd -n "$jack_server" -R -P80 -d alsa -P default -C default -r 48000 -p 240 -n 2 \
        -i 1 -o 1) ;;
    *) bench_tool_argv "$1" ;;
  esac
}

# JACK's ports are there once its driver runs: capture 1 to playback 1, through the server alone.
# The first look comes a second in: each look is a client of the server, and a server still
# starting its driver is not asked every moment.
jack_wire() {
  local deadline=$(( $(now_ms) + 6000 ))
  sleep 1
  while ! timeout 5 "${jack_env[@]}" jack_lsp 2>/dev/null | grep -qx "system:playback_1"; do
    if [ "$(now_ms)" -ge "$deadline" ] || ! pgrep -g "$tool_group" jackd >/dev/null; then
      echo "jackd has no ports after 6 s" >>"$row/connect.txt"
      return 0
    fi
    sleep 0.1
  done
  timeout 5 "${jack_env[@]}" jack_connect system:capture_1 system:playback_1 >>"$row/connect.txt" 2>&1 ||
    echo "jack_connect failed" >>"$row/connect.txt"
}

# Runs one client for `seconds` on a board of its own with cyclictest beside it, and judges it
# into $row/judge.txt ($row/cyclictest.txt: the baseline).
run_client() {
  local name="$1"
  bench_row_board "$name"
  export ALSA_CONFIG_PATH="$row/asound.conf"
  if [ "$name" != loopcheck ]; then
    bench_mic_on
  fi
  client_command "$name"
  mkdir -p "$row/baseline"
  if [ "$have_cyclictest" = 1 ]; then
    bench_launch $((seconds + 30)) "$row/baseline" cyclictest -m -p 80 -i 5000 -h 5000 -q -D "$seconds"
    beside_group="$launch_pid"
  fi
  local launched started
  launched="$(bench_judge --now)"
  started="$(now_ms)"
  bench_launch $((seconds + 30)) "$row" "${tool_argv[@]}"
  tool_group="$launch_pid"
  case "$name" in
    alsaloop) sleep 0.5 && bench_fifo80 "$tool_group" ;;
    jack) jack_wire ;;
  esac
  bench_sleep_until $((started + seconds * 1000))
  bench_end_group "$tool_group"
  tool_group=""
  # cyclictest ends on its own after as many seconds; its summary comes as it ends.
  local deadline=$(( $(now_ms) + 5000 ))
  while [ -n "$beside_group" ] && pgrep -g "$beside_group" >/dev/null && [ "$(now_ms)" -lt "$deadline" ]; do
    sleep 0.1
  done
  bench_end_group "$beside_group"
  beside_group=""
  cat "$row/baseline/stdout" "$row/baseline/stderr" >"$row/cyclictest.txt" 2>/dev/null || true
  bench_judge --events "$row/events.log" --launched "$launched" --series "$row/series.dat" "$row/speaker.wav" \
    >"$row/judge.txt" 2>"$row/judge.stderr" || true
}

have_cyclictest=0
if command -v cyclictest >/dev/null; then
  have_cyclictest=1
fi

bench_machine bench/clients.sh "$seconds s a client"
echo "board: codec ${LOOPCHECK_BENCH_CODEC:-real (the default)}, ramp microphone, event log; one fresh board a client"
if [ "$have_cyclictest" = 1 ]; then
  echo "baseline: cyclictest -m -p 80 -i 5000 -h 5000 -q -D $seconds beside each client"
else
  echo "baseline: cyclictest is missing (rt-tests; bash scripts/install-deps.sh installs it): none"
fi

: >"$out/rows.tsv"
for name in $clients; do
  if ! client_programs "$name" >/dev/null; then
    echo "bench/clients.sh: unknown client $name (jack, alsaloop, pipeline, loopcheck)" >&2
    exit 2
  fi
  if [ "$bench_foreign" = 1 ] && [ "$name" != loopcheck ]; then
    echo "skipped: $name (a cross build, run under ${bench_emulator[*]}: it cannot load the board's plugins)"
    continue
  fi
  missing=""
  for program in $(client_programs "$name"); do
    command -v "$program" >/dev/null || missing="$missing $program"
  done
  if [ -n "$missing" ]; then
    echo "skipped: $name (missing:$missing; bash scripts/install-deps.sh installs them)"
    continue
  fi
  echo "running: $name ($seconds s)" >&2
  run_client "$name"
  cp "$row/judge.txt" "$out/$name.judge.txt"
  cp "$row/series.dat" "$out/$name.series.dat" 2>/dev/null || true
  cp "$row/cyclictest.txt" "$out/$name.cyclictest.txt"
  cp "$row/stderr" "$out/$name.stderr"
  cp "$row/stdout" "$out/$name.stdout"
  cp "$row/events.log" "$out/$name.events.log" 2>/dev/null || true
  printf '%s\t%s\n' "$name" "$row" >>"$out/rows.tsv"
done

# The table (latency_report): the judge's figures, the xruns the client reported itself and the
# baseline's summary, a row a client.
echo
"${bench_emulator[@]}" "$latency_report" clients "$out/rows.tsv" "$out"
echo
echo "load average at the end: $(bench_load)"
echo "results: $out"
if [ "${LOOPCHECK_BENCH_KEEP:-0}" = 1 ]; then
  echo "boards: $base_board"
fi
