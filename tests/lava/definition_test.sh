#!/usr/bin/env bash
# lava/loopcheck.yaml run as LAVA runs it on a board with busybox: its parameters as shell
# variables, then its steps, under busybox sh with busybox's applets first on PATH. loopcheck,
# loopcheck-measure and lava-test-case are stand-ins; what is compared is the lava-test-case
# calls, the results LAVA would get. Each case of the table runs in a scratch folder of its own.
# Usage: definition_test.sh (exits non-zero when a case differs)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
busybox="$(command -v busybox)" || {
  echo "busybox is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
}
if ! /usr/bin/python3 -c 'import yaml' 2>/dev/null; then
  echo "Debian's python3 with python3-yaml is missing (scripts/install-deps.sh installs lava-dispatcher, which brings it)" >&2
  exit 1
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/busybox"
busybox --install -s "$scratch/busybox"

# The stand-ins. loopcheck prints FAKE_OUTPUT (printf's format) and runs until a signal.
mkdir -p "$scratch/fake"
cat >"$scratch/fake/loopcheck" <<'EOF'
#!/bin/sh
printf "$FAKE_OUTPUT"
exec sleep 30
EOF
cat >"$scratch/fake/lava-test-case" <<'EOF'
#!/bin/sh
echo "$*" >>"$CASES_LOG"
EOF
# loopcheck-measure COMMAND ... --json FILE: the sample report, and FAKE_MEASURE_STATUS.
cat >"$scratch/fake/loopcheck-measure" <<EOF
#!/bin/sh
echo "\$*" >>"\$MEASURE_LOG"
while [ \$# -gt 1 ]; do
  [ "\$1" = --json ] && cp "$here/measure-device.json" "\$2"
  shift
done
exit \${FAKE_MEASURE_STATUS:-0}
EOF
chmod +x "$scratch/fake"/*

# The definition as LAVA writes it into run.sh: defaults, the job's parameters, then the steps
# (from the definition's own folder, with set -e).
# run_definition PARAMETER=VALUE...
run_definition() {
  /usr/bin/python3 - "$source_dir/lava/loopcheck.yaml" "$@" >"$work/run.sh" <<'EOF'
import sys, yaml
definition = yaml.safe_load(open(sys.argv[1]))
print("set -e")
for name, value in definition["params"].items():
    print("%s='%s'" % (name, value or ""))
for assignment in sys.argv[2:]:
    name, value = assignment.split("=", 1)
    print("%s='%s'" % (name, value))
for step in definition["run"]["steps"]:
    print(step)
EOF
  (cd "$source_dir" && PATH="$scratch/fake:$scratch/busybox" timeout 120 "$busybox" sh "$work/run.sh") >"$work/log" 2>&1
}

failed=0
# check NAME EXPECTED-CALLS PARAMETER=VALUE...
# Environment of the stand-ins: FAKE_OUTPUT, FAKE_MEASURE_STATUS, NO_MEASURE (no loopcheck-measure),
# NO_TOOL (an applet taken off PATH);
# LOG_SHOWS: a line the job's log must hold.
check() {
  local name="$1" expected="$2"
  shift 2
  work="$scratch/$name"
  mkdir -p "$work"
  export CASES_LOG="$work/cases" MEASURE_LOG="$work/measure"
  : >"$CASES_LOG"
  if [ -n "${NO_MEASURE:-}" ]; then
    mv "$scratch/fake/loopcheck-measure" "$scratch/measure.off"
  fi
  if [ -n "${NO_TOOL:-}" ]; then
    mv "$scratch/busybox/$NO_TOOL" "$scratch/tool.off"
  fi
  local status=0
  run_definition "$@" || status=$?
  if [ -n "${NO_MEASURE:-}" ]; then
    mv "$scratch/measure.off" "$scratch/fake/loopcheck-measure"
  fi
  if [ -n "${NO_TOOL:-}" ]; then
    mv "$scratch/tool.off" "$scratch/busybox/$NO_TOOL"
  fi
  local differs=0
  diff -u <(printf '%s\n' "$expected") "$CASES_LOG" >"$work/diff" || differs=1
  if [ -n "${LOG_SHOWS:-}" ] && ! grep -qxF -- "$LOG_SHOWS" "$work/log"; then
    echo "the log lacks the line: $LOG_SHOWS" >>"$work/diff"
    differs=1
  fi
  if [ "$status" -ne 0 ] || [ "$differs" -ne 0 ]; then
    echo "FAIL $name (run.sh exit status $status)"
    cat "$work/diff"
    echo "--- its log:"
    cat "$work/log"
    failed=1
  else
    echo "PASS $name"
  fi
}

# The sample report holds checked figures that pass and fail, one for information only, a null
# value with an empty unit, a micro sign, and details with members named like a figure's.
measured="device.capture.rate_hz --result pass --measurement 48000.4 --units Hz
device.playback.wakeup_late_max_us --result fail --measurement 2350.0 --units us
device.loopback.latency_frames --result pass --measurement 960 --units frames
device.capture.xruns --result pass
device.mixer.controls --result pass --measurement -1.5e-3 --units controls"

FAKE_OUTPUT='Loopback test active\r\n' FAKE_MEASURE_STATUS=1 \
  check good-verdict-and-figures "verdict --result pass
$measured
measure-device --result fail"

FAKE_OUTPUT='Loopback test active\r\nRecovery attempt: 4\r\n' \
  check good-verdict-then-a-recovery "verdict --result pass" MEASURE=no

FAKE_OUTPUT='Loopback test active\r\n' LOG_SHOWS='loopcheck-lava:   Loopback test active^M$' \
  check wrong-verdict "verdict --result fail" "EXPECTED_VERDICT=Error starting sound driver." MEASURE=no

FAKE_OUTPUT='Error starting loopback test\r\nPoll Error. E = 0008\r\n' \
  check error-verdict-not-alone "verdict --result fail" "EXPECTED_VERDICT=Error starting loopback test" MEASURE=no

FAKE_OUTPUT='Error starting loopback test\n' LOG_SHOWS='loopcheck-lava:   Error starting loopback test$' \
  check verdict-without-carriage-return "verdict --result fail" "EXPECTED_VERDICT=Error starting loopback test" \
  MEASURE=no

FAKE_OUTPUT='' \
  check no-verdict "verdict --result fail" VERDICT_SECONDS=1 MEASURE=no

FAKE_OUTPUT='Loopback test active\r\n' NO_MEASURE=1 \
  check measure-absent "verdict --result pass"

# A board without awk: a failed case, not figures that quietly go missing.
FAKE_OUTPUT='Loopback test active\r\n' NO_TOOL=awk \
  check awk-missing "tools --result fail"

FAKE_OUTPUT='Loopback test active\r\n' NO_MEASURE=1 \
  check measure-required-absent "verdict --result pass
measure-device --result fail" MEASURE=yes

FAKE_OUTPUT='Loopback test active\r\n' \
  check loop-fitted "verdict --result pass
$measured
measure-device --result pass
${measured//device./path.}
measure-path --result pass" LOOP_FITTED=yes "DEVICE_THRESHOLDS=--rate-tolerance 0.02" \
  "PATH_THRESHOLDS=--max-glitches 1 --max-thdn -50" DURATION=5
if ! diff -u <(printf '%s\n' "device -s 5 --rate-tolerance 0.02 --json" "path -s 5 --max-glitches 1 --max-thdn -50 --json") \
  <(sed 's/--json .*/--json/' "$scratch/loop-fitted/measure"); then
  echo "FAIL loop-fitted: loopcheck-measure's command lines"
  failed=1
fi

FAKE_OUTPUT='Loopback test active\r\n' \
  check setup-fails "setup --result fail" "SETUP=echo set up >$scratch/setup.ran; false" \
  "CLEANUP=echo cleaned >$scratch/cleanup.ran"
if [ ! -f "$scratch/setup.ran" ] || [ ! -f "$scratch/cleanup.ran" ]; then
  echo "FAIL setup-fails: SETUP or CLEANUP did not run"
  failed=1
fi

FAKE_OUTPUT='Loopback test active\r\n' \
  check time-base-without-judge "loopback-rig --result fail" JUDGE=time-base MEASURE=no

exit "$failed"
