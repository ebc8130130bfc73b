#!/usr/bin/env bash
# Configures and builds loopcheck, its virtual board and its tests into ./build
# (or $LOOPCHECK_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
BUILD_DIR="${LOOPCHECK_BUILD_DIR:-build}"
configure_build "$BUILD_DIR" "$@"
cmake --build "$BUILD_DIR" -j"$(nproc)"
