#!/usr/bin/env bash
# The AArch64 build for the board (cmake/toolchain-aarch64-linux-gnu.cmake) and its whole suite,
# run here under user-mode emulation (qemu-aarch64): the tests, the program, the project's tools,
# the codec plugins and the alsa-utils programs the tests start are all AArch64. Builds into
# ./build-arm (or $LOOPCHECK_ARM_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${LOOPCHECK_ARM_BUILD_DIR:-build-arm}"

# The arm64 alsa-utils the tests start: it cannot be installed beside the machine's own, so it is
# fetched once and unpacked where cmake/LoopcheckTargetPrograms.cmake looks for it.
alsa_utils="$BUILD_DIR/emulated/alsa-utils-arm64"
if [ ! -x "$alsa_utils/usr/bin/aplay" ]; then
  download="$BUILD_DIR/emulated/download"
  rm -rf "$download" "$alsa_utils"
  mkdir -p "$download"
  (cd "$download" && timeout 300 apt-get download alsa-utils:arm64)
  dpkg-deb -x "$download"/alsa-utils_*_arm64.deb "$alsa_utils"
fi

cmake -S . -B "$BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOOPCHECK_WERROR=ON
cmake --build "$BUILD_DIR" -j"$(nproc)"
# One test at a time, as natively: real-time tasks against real-time codec clocks.
ctest --test-dir "$BUILD_DIR" -j1 --output-on-failure --timeout 600
