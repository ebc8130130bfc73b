#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds loopcheck with its tests and runs all of them: the
# native suite, the suite again under the sanitizers, the AArch64 build's suite under emulation
# and the arm64 package on a real arm64 kernel. Prints the time of each part at the end.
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
# The arm64 package from that build on Debian's arm64 kernel under qemu-system-aarch64, judged
# through the kernel's own sound devices, as a LAVA job run by lava-run (tests/kernel/README.md).
part "real kernel" bash tests/kernel/run.sh
