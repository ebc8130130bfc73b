#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds loopcheck and runs it.
# On a machine without a sound card it runs on the virtual board: the microphone is a 440 Hz
# sine and the speaker is recorded to build/vboard-run/speaker.wav. Stop it with Ctrl-C.
# Usage: scripts/run.sh [seconds]   (without seconds it runs until it is stopped)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${LOOPCHECK_BUILD_DIR:-build}"
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"

if [ ! -e /proc/asound/cards ] || grep -q "no soundcards" /proc/asound/cards; then
  export ALSA_CONFIG_PATH="$BUILD_DIR/vboard/asound.conf"
  echo "No sound card here: running on the virtual board ($ALSA_CONFIG_PATH)."
  echo "Speaker recording: $BUILD_DIR/vboard-run/speaker.wav"
fi

if [ "$#" -ge 1 ]; then
  # loopcheck never ends by itself; end it with SIGTERM after the given time.
  status=0
  timeout --signal=TERM "$1" "$BUILD_DIR/loopcheck" || status=$?
  [ "$status" -eq 124 ] || exit "$status"
else
  exec "$BUILD_DIR/loopcheck"
fi
