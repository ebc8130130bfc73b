#!/usr/bin/env bash
# Configures and builds loopcheck, its virtual board and its tests into ./build
# (or $LOOPCHECK_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${LOOPCHECK_BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOOPCHECK_WERROR=ON "$@"
cmake --build "$BUILD_DIR" -j"$(nproc)"
