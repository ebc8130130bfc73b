#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds loopcheck and runs it.
# On a machine without a sound card it runs on the virtual board: the microphone is the ramp
# (codec frame n: n mod 65536), the speaker is recorded to build/vboard-run/speaker.wav and the
# codec logs its stream events to build/vboard-run/events.log. When the run ends (Ctrl-C, or its
# time limit) one last line says what it measured, and where the recording and its picture are.
# Usage: scripts/run.sh [seconds]   (without seconds it runs until it is stopped)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
BUILD_DIR="${LOOPCHECK_BUILD_DIR:-build}"
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"

virtual=0
if [ ! -e /proc/asound/cards ] || grep -q "no soundcards" /proc/asound/cards; then
  virtual=1
  export ALSA_CONFIG_PATH="$BUILD_DIR/vboard/asound.conf"
  run_dir="$BUILD_DIR/vboard-run"
  codec="a real codec (crystal 30 ppm fast, interrupts up to 250 us late, pointer by periods, timestamps on request)"
  if grep -q 'codec "ideal"' "$ALSA_CONFIG_PATH"; then
    codec="an ideal codec"
  fi
  echo "No sound card here: running on the virtual board, ${codec} ($ALSA_CONFIG_PATH)."
  echo "Speaker recording: $run_dir/speaker.wav"
  # Each run is recorded and judged afresh: the codec would continue a recording of the last minute.
  rm -f "$run_dir/speaker.wav" "$run_dir/events.log" "$run_dir/latency.dat" "$run_dir/latency.png"
fi

# loopcheck never ends by itself: Ctrl-C (SIGINT to this script and to loopcheck), SIGTERM or the
# time limit (timeout sends it SIGTERM) ends it. It runs in the background so that this script's
# handlers run at once; a background job does not get the terminal's SIGINT, so the handler hands
# it a SIGTERM.
program_command=("$BUILD_DIR/loopcheck")
if [ "$#" -ge 1 ]; then
  program_command=(timeout --signal=TERM "$1" "$BUILD_DIR/loopcheck")
fi
started_ms=$(now_ms)
"${program_command[@]}" &
program=$!
ended_by=""
end_program() {
  ended_by="$1"
  kill -TERM "$program" 2>/dev/null || true
}
trap 'end_program Ctrl-C' INT
trap 'end_program SIGTERM' TERM
trap 'end_program SIGHUP' HUP
status=0
while kill -0 "$program" 2>/dev/null; do
  wait "$program" 2>/dev/null || status=$?
done
if [ "$status" = 124 ]; then
  ended_by="the time limit"
fi
ran_ms=$(( $(now_ms) - started_ms ))
ran="$((ran_ms / 1000)).$((ran_ms % 1000 / 100))"

if [ "$virtual" = 1 ]; then
  judge="$BUILD_DIR/tools/ramp_judge"
  figures=""
  if grep -q 'mic "ramp"' "$ALSA_CONFIG_PATH" && [ -x "$judge" ] && [ -s "$run_dir/speaker.wav" ]; then
    events=()
    if [ -e "$run_dir/events.log" ]; then
      events=(--events "$run_dir/events.log")
    fi
    figures="$("$judge" "${events[@]}" --series "$run_dir/latency.dat" "$run_dir/speaker.wav" 2>/dev/null || true)"
  fi
  figure() { figure_value "$1" <<<"$figures"; }
  if [ -n "$(figure latency_median_frames)" ] && [ "$(figure latency_median_frames)" != none ]; then
    picture="no picture (gnuplot is missing)"
    if command -v gnuplot >/dev/null &&
      "$BUILD_DIR/tools/latency_report" run-picture "$run_dir/latency.dat" "$run_dir/latency.png" |
      gnuplot 2>/dev/null; then
      picture="picture $run_dir/latency.png"
    fi
    if [ "$(figure latency_min_frames)" = "$(figure latency_max_frames)" ]; then
      latency="$(figure latency_median_frames) frames ($(figure latency_median_ms) ms) throughout"
    else
      latency="$(figure latency_median_frames) frames ($(figure latency_median_ms) ms) median, $(figure latency_min_frames) to $(figure latency_max_frames)"
    fi
    echo "Measured over ${ran} s (ended by ${ended_by:-loopcheck itself}): latency ${latency}," \
      "$(figure latency_changes) latency changes, $(figure silent_gaps) silent gaps," \
      "$(figure samples_outside_window) samples outside $(figure window_frames) frames," \
      "$(figure underruns) underruns, $(figure overruns) overruns; recording $run_dir/speaker.wav, ${picture}."
  else
    echo "Ran ${ran} s (ended by ${ended_by:-loopcheck itself}): no latency measured (no sound from a ramp" \
      "microphone in the recording); recording $run_dir/speaker.wav."
  fi
fi
case "$status" in
  0 | 124 | 130 | 143) exit 0 ;; # ended by Ctrl-C, SIGTERM or the time limit
  *) exit "$status" ;;
esac
