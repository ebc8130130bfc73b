#!/usr/bin/env bash
# The AArch64 build for the board (cmake/toolchain-aarch64-linux-gnu.cmake) and its whole suite,
# run here under user-mode emulation (qemu-aarch64): the tests, the program, the project's tools,
# the codec plugins and the alsa-utils programs the tests start are all AArch64. Builds into
# ./build-arm (or $LOOPCHECK_ARM_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${LOOPCHECK_ARM_BUILD_DIR:-build-arm}"

cmake -S . -B "$BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOOPCHECK_WERROR=ON
cmake --build "$BUILD_DIR" -j"$(nproc)"
# One test at a time, as natively: real-time tasks against real-time codec clocks.
ctest --test-dir "$BUILD_DIR" -j1 --output-on-failure --timeout 600
