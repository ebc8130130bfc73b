#!/usr/bin/env bash
# Builds the whole project under a sanitizer and runs the whole suite there:
#   address  AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer, in ./build-asan
#   thread   ThreadSanitizer, in ./build-tsan
# ($LOOPCHECK_SANITIZER_BUILD_DIR picks another folder). Any report fails the test that met it.
# Suppressions (tests/sanitizer/) silence only reports in other projects' code.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
SUPPRESSIONS="$ROOT/tests/sanitizer"

case "${1:-}" in
  address)
    BUILD_DIR="${LOOPCHECK_SANITIZER_BUILD_DIR:-build-asan}"
    # LeakSanitizer runs at the exit of every process, alsa-utils programs included.
    export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:suppressions=$SUPPRESSIONS/asan.supp"
    export LSAN_OPTIONS="suppressions=$SUPPRESSIONS/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$SUPPRESSIONS/ubsan.supp"
    ;;
  thread)
    BUILD_DIR="${LOOPCHECK_SANITIZER_BUILD_DIR:-build-tsan}"
    # exitcode 66: a reported race, whatever the test's own verdict.
    export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$SUPPRESSIONS/tsan.supp"
    ;;
  *)
    echo "usage: $0 address|thread" >&2
    exit 2
    ;;
esac

started=$SECONDS
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOOPCHECK_WERROR=ON -DLOOPCHECK_SANITIZER="$1"
cmake --build "$BUILD_DIR" -j"$(nproc)"
echo "$1 sanitizer build: $((SECONDS - started)) s"

# One test at a time, as the native suite: real-time tasks and codec clocks on a small machine.
started=$SECONDS
status=0
ctest --test-dir "$BUILD_DIR" -j1 --output-on-failure --timeout 600 || status=$?
echo "$1 sanitizer suite: $((SECONDS - started)) s"
exit "$status"
