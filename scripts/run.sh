#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds loopcheck and runs it: on the sound card, or without
# one on the virtual board, whose speaker recording the last line judges. --help says more.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

usage() {
  cat <<'EOF'
Usage: bash scripts/run.sh [--ideal] [SECONDS]

Installs what this Debian 12 machine is missing, builds loopcheck and runs it until Ctrl-C, or
for SECONDS seconds (a positive number; 2.5 will do).

With a sound card, loopcheck runs on it. Without one it runs on the virtual board: the microphone
plays a ramp, the speaker is recorded, and when loopcheck ends one last line gives the latency,
the silent gaps, the xruns and the first sound after the launch.

Options:
  --ideal      the virtual board's codec is an ideal one (its crystal on time, interrupts on
               the period boundary, a pointer to the frame) instead of a real one
  -h, --help   prints this and exits

Environment:
  LOOPCHECK_RUN_CODEC  "real" (the default) or "ideal", as --ideal
  LOOPCHECK_BUILD_DIR  the build folder (default: build)

Files in the build folder:
  run.log      what the install and the build printed
  vboard-run/  the board's asound.conf and codec state, speaker.wav, events.log, latency.png
EOF
}

# bad_usage MESSAGE: says what is wrong with the command line and exits 2.
bad_usage() {
  echo "run.sh: $1" >&2
  echo "Usage: bash scripts/run.sh [--ideal] [SECONDS]   (--help says more)" >&2
  exit 2
}

case "${LOOPCHECK_RUN_CODEC:-real}" in
  real) ideal=0 ;;
  ideal) ideal=1 ;;
  *) bad_usage "LOOPCHECK_RUN_CODEC is \"$LOOPCHECK_RUN_CODEC\": it takes \"real\" or \"ideal\"" ;;
esac
seconds=""
for arg in "$@"; do
  case "$arg" in
    -h | --help)
      usage
      exit 0
      ;;
    --ideal) ideal=1 ;;
    -[!0-9.]*) bad_usage "unknown option $arg" ;;
    *)
      # timeout takes decimals; 0 would be no limit at all.
      if ! [[ "$arg" =~ ^([0-9]+\.?[0-9]*|\.[0-9]+)$ && "$arg" =~ [1-9] ]]; then
        bad_usage "\"$arg\" is no time limit: give a positive number of seconds, or none to run until Ctrl-C"
      fi
      if [ -n "$seconds" ]; then
        bad_usage "one time limit only (\"$seconds\" and \"$arg\")"
      fi
      seconds="$arg"
      ;;
  esac
done

BUILD_DIR="${LOOPCHECK_BUILD_DIR:-build}"
mkdir -p "$BUILD_DIR"
BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"
log="$BUILD_DIR/run.log"
: >"$log"

# step MESSAGE COMMAND...: prints MESSAGE and runs COMMAND with its output in the log; when it
# fails, shows the end of the log and exits 1.
step() {
  echo "$1"
  shift
  local status=0
  "$@" >>"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "run.sh: that step failed (status $status); the last lines of $log:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
}

# Only what the run needs (CMakeLists.txt); scripts/build.sh builds the rest, the tests, in the
# same folder.
# shellcheck disable=SC2317 # run by step
build_run_programs() {
  configure_build "$BUILD_DIR" && cmake --build "$BUILD_DIR" -j"$(nproc)" --target loopcheck_run_programs
}

step "Installing missing packages (output in $log)..." bash scripts/install-deps.sh
step "Building loopcheck and the virtual board..." build_run_programs

virtual=0
if [ ! -e /proc/asound/cards ] || grep -q "no soundcards" /proc/asound/cards; then
  virtual=1
  run_dir="$BUILD_DIR/vboard-run"
  judge="$BUILD_DIR/tools/ramp_judge"
  # The run's own board, written afresh each time: the ramp microphone and the event log let the
  # judge tell the latency to the frame, and every break in it.
  export ALSA_CONFIG_PATH="$run_dir/asound.conf"
  fields=(--pcm 'mic "ramp"' --pcm "events \"$run_dir/events.log\"")
  codec="a real codec (crystal 30 ppm fast, interrupts up to 250 us late, pointer by periods, timestamps on request)"
  if [ "$ideal" = 1 ]; then
    fields+=(--pcm 'codec "ideal"')
    codec="an ideal codec (crystal on time, interrupts on the boundary, pointer to the frame, timestamps always)"
  fi
  mkdir -p "$run_dir"
  # Each run is recorded and judged afresh: the codec would continue a recording of the last minute.
  rm -f "$run_dir/speaker.wav" "$run_dir/events.log" "$run_dir/latency.dat" "$run_dir/latency.png"
  "$BUILD_DIR/tools/vboard_config" --out "$ALSA_CONFIG_PATH" --state "$run_dir/codec.state" \
    --sink "$run_dir/speaker.wav" "${fields[@]}" --heading "The board of scripts/run.sh (written at each run)."
  echo "No sound card here: running on the virtual board, ${codec} ($ALSA_CONFIG_PATH)."
  echo "Speaker recording: $run_dir/speaker.wav"
elif [ "$ideal" = 1 ]; then
  echo "run.sh: this machine has a sound card, so there is no virtual board to make ideal" >&2
fi

# loopcheck never ends by itself: Ctrl-C (SIGINT to this script and to loopcheck), SIGTERM or the
# time limit (timeout sends it SIGTERM) ends it. It runs in the background so that this script's
# handlers run at once; a background job does not get the terminal's SIGINT, so the handler hands
# it a SIGTERM.
program_command=("$BUILD_DIR/loopcheck")
if [ -n "$seconds" ]; then
  program_command=(timeout --signal=TERM "$seconds" "$BUILD_DIR/loopcheck")
fi
launched=""
if [ "$virtual" = 1 ]; then
  # The codec frame of the launch: the last line counts the first sound from here.
  launched="$("$judge" --now)"
fi
started_ms=$(now_ms)
"${program_command[@]}" &
program=$!
ended_by=""
# shellcheck disable=SC2317 # run by the traps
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
  figures=""
  if [ -s "$run_dir/speaker.wav" ]; then
    events=()
    if [ -e "$run_dir/events.log" ]; then
      events=(--events "$run_dir/events.log")
    fi
    figures="$("$judge" "${events[@]}" --launched "$launched" --series "$run_dir/latency.dat" \
      "$run_dir/speaker.wav" 2>/dev/null || true)"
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
    first_sound=""
    if [[ "$(figure first_sound_after_launch_ms)" =~ ^[0-9.]+$ ]]; then
      first_sound=", first sound $(LC_ALL=C printf '%.0f' "$(figure first_sound_after_launch_ms)") ms after launch"
    fi
    echo "Measured over ${ran} s (ended by ${ended_by:-loopcheck itself}): latency ${latency}," \
      "$(figure latency_changes) latency changes, $(figure silent_gaps) silent gaps," \
      "$(figure samples_outside_window) samples outside $(figure window_frames) frames," \
      "$(figure underruns) underruns, $(figure overruns) overruns${first_sound};" \
      "recording $run_dir/speaker.wav, ${picture}."
  else
    echo "Ran ${ran} s (ended by ${ended_by:-loopcheck itself}): no latency measured (no sound from a ramp" \
      "microphone in the recording); recording $run_dir/speaker.wav."
  fi
fi
case "$status" in
  0 | 124 | 130 | 143) exit 0 ;; # ended by Ctrl-C, SIGTERM or the time limit
  *) exit "$status" ;;
esac
