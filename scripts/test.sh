#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds loopcheck with its tests and runs all of them.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${LOOPCHECK_BUILD_DIR:-build}"
bash scripts/install-deps.sh
bash scripts/check-format.sh
bash scripts/build.sh
bash scripts/static-analysis.sh
# One test at a time: the tests run real-time tasks and real-time codec clocks on a small machine.
# Every test carries its own timeout as well.
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 600 -j1
