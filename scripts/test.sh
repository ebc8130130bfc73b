#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds loopcheck with its tests and runs all of them: the
# native suite, the suite again under the sanitizers, and the AArch64 build's suite under
# emulation. Prints the time of each part at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${LOOPCHECK_BUILD_DIR:-build}"

TIMES=()
part() {
  local name="$1"
  shift
  local started=$SECONDS
  echo "=== ${name}"
  local status=0
  "$@" || status=$?
  TIMES+=("$(printf '%-28s %5d s%s' "$name" $((SECONDS - started)) "$([ "$status" -eq 0 ] || echo ', failed')")")
  [ "$status" -eq 0 ] || exit "$status"
}
report() {
  echo "=== Time of each part"
  printf '%s\n' "${TIMES[@]}"
}
trap report EXIT

part "install packages" bash scripts/install-deps.sh
part "format check" bash scripts/check-format.sh
part "native build" bash scripts/build.sh
part "static analysis" bash scripts/static-analysis.sh
# One test at a time: the tests run real-time tasks and real-time codec clocks on a small machine.
# Every test carries its own timeout as well.
part "native suite" ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 600 -j1
# The whole suite again, each build in its own folder (build-asan, build-tsan).
part "address sanitizer suite" bash scripts/test-sanitizer.sh address
part "thread sanitizer suite" bash scripts/test-sanitizer.sh thread
# The AArch64 build (build-arm) and its whole suite under qemu-aarch64.
part "AArch64 build and suite" bash scripts/test-arm.sh
# The arm64 package on Debian's arm64 kernel (tests/kernel/run.sh) is not a part yet: on the
# kernel's loopback card, whose position moves in whole periods, the loopback's latency lands one
# frame past its window in some runs (tests/kernel/README.md).
