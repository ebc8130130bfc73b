#!/bin/sh
# The steps of lava/loopcheck.yaml on the board: the lab's set-up, loopcheck's start-up verdict,
# the loopback judged on a time base (JUDGE=time-base), loopcheck-measure's figures, the lab's
# clean-up. Each result goes to LAVA through lava-test-case. It needs the loopcheck package,
# lava-test-case and busybox's applets (coreutils do as well); the judged loopback also needs
# alsa-utils and ramp_judge. The parameters come from the environment (loopcheck.yaml exports
# them); doc/lava.md says what each does. It exits 0 whatever the cases gave: LAVA's results are
# the verdict.

EXPECTED_VERDICT="${EXPECTED_VERDICT:-Loopback test active}"
VERDICT_SECONDS="${VERDICT_SECONDS:-20}"
SETUP="${SETUP:-}"
CLEANUP="${CLEANUP:-}"
JUDGE="${JUDGE:-none}"
DURATION="${DURATION:-26}"
MIN_SOUND_SECONDS="${MIN_SOUND_SECONDS:-20}"
LATENCY_MIN_FRAMES="${LATENCY_MIN_FRAMES:-960}"
FEED_PCM="${FEED_PCM:-loopcheck_feed}"
RECORDER_PCM="${RECORDER_PCM:-loopcheck_recorder}"
RAMP="${RAMP:-/usr/share/loopcheck-rig/ramp.raw}"
MEASURE="${MEASURE:-auto}"
LOOP_FITTED="${LOOP_FITTED:-no}"
DEVICE_THRESHOLDS="${DEVICE_THRESHOLDS:-}"
PATH_THRESHOLDS="${PATH_THRESHOLDS:-}"

# The judge's window, which the time base's latency must stay in (doc/latency.md).
WINDOW=720..960
RATE=48000
# The ramp's frames: two channels of 16 bits.
RAMP_FRAME_BYTES=4

say() {
  echo "loopcheck-lava: $*"
}

# A tool that is missing would only show as figures left out of cases that pass: it fails the
# run's first case instead.
for tool in awk cat cmp grep head mkfifo mktemp sed sleep timeout wc; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    say "$tool is missing: the board needs busybox's applets, or coreutils with grep, sed and awk"
    lava-test-case tools --result fail
    exit 0
  fi
done

HERE="$(cd "$(dirname "$0")" && pwd)"
WORK="$(mktemp -d /tmp/loopcheck-lava.XXXXXX)" || exit 1

# case_result NAME pass|fail [MEASUREMENT UNITS]: a measurement that is no number (a judge's
# "none") is left out, as LAVA would drop the whole case for it.
case_result() {
  case "${3:-}" in
  '' | *[!0-9.eE+-]*) set -- "$1" "$2" ;;
  esac
  if [ $# -ge 4 ]; then
    lava-test-case "$1" --result "$2" --measurement "$3" --units "$4"
  else
    lava-test-case "$1" --result "$2"
  fi
}

# pass_if TEST: "pass" when the test holds, else "fail".
pass_if() {
  if eval "$1"; then echo pass; else echo fail; fi
}

# wait_for TEST TENTHS: until the test holds, at most TENTHS tenths of a second.
wait_for() {
  n=0
  while ! eval "$1" && [ "$n" -lt "$2" ]; do
    sleep 0.1
    n=$((n + 1))
  done
  eval "$1"
}

# stop PID...: TERM, then KILL for whatever is still there.
stop() {
  for pid in "$@"; do
    kill "$pid" 2>/dev/null
  done
  sleep 0.3
  for pid in "$@"; do
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
}

# What a file holds, its line ends visible (^M for a carriage return, $ for a line end).
show() {
  if [ -s "$1" ]; then cat -A "$1"; else echo "(nothing)"; fi
}

# verdict FILE: the verdict case on what loopcheck printed. The first line must be the verdict,
# with loopcheck's \r\n. After an error verdict loopcheck prints nothing more; after "Loopback
# test active" only fault and recovery lines can follow (the judged loopback looks at them).
verdict() {
  printf '%s\r\n' "$EXPECTED_VERDICT" >"$WORK/verdict.expected"
  if [ "$EXPECTED_VERDICT" = "Loopback test active" ]; then
    head -n 1 "$1" >"$WORK/verdict.got"
  else
    cp "$1" "$WORK/verdict.got"
  fi
  if cmp -s "$WORK/verdict.got" "$WORK/verdict.expected"; then
    say "verdict: \"$EXPECTED_VERDICT\", as expected"
    case_result verdict pass
  else
    say "verdict: expected \"$EXPECTED_VERDICT\" first (and alone after an error); loopcheck printed:"
    show "$1" | sed 's/^/loopcheck-lava:   /'
    case_result verdict fail
  fi
}

# loopcheck alone until it has said its verdict (VERDICT_SECONDS at most), and a second more.
start_up() {
  loopcheck >"$WORK/start-up.out" 2>"$WORK/start-up.err" &
  pid=$!
  wait_for "[ -s '$WORK/start-up.out' ]" $((VERDICT_SECONDS * 10)) ||
    say "loopcheck printed nothing in $VERDICT_SECONDS s"
  sleep 1
  stop "$pid"
  [ -s "$WORK/start-up.err" ] && say "loopcheck's standard error: $(cat "$WORK/start-up.err")"
  verdict "$WORK/start-up.out"
}

# figure KEY: the judge's figure KEY.
figure() {
  sed -n "s/^$1: //p" "$WORK/figures" | head -n 1
}

# The loopback on the rig's time base: a ramp (frame n: n mod 65536) played by FEED_PCM into
# loopcheck's microphone and, on one start, into a second cable; RECORDER_PCM takes loopcheck's
# speaker and that second cable together, so its second channel tells the microphone frame of
# every sample of its first, and ramp_judge --time-base reads the true latency of each.
loopback() {
  for tool in ramp_judge aplay arecord; do
    if ! command -v "$tool" >/dev/null; then
      say "loopback: $tool is missing (JUDGE=time-base needs the rig's judge and alsa-utils)"
      case_result loopback-rig fail
      return
    fi
  done
  ramp_seconds=$(($(wc -c <"$RAMP" 2>/dev/null || echo 0) / (RATE * RAMP_FRAME_BYTES)))
  if [ "$ramp_seconds" -lt $((DURATION + 3)) ]; then
    say "loopback: the ramp $RAMP holds $ramp_seconds s, less than DURATION + 3 s"
    case_result loopback-rig fail
    return
  fi
  bound=$((DURATION + 30))

  # Recorder, then feed, then loopcheck; the recorder ends the run.
  read -r recorder_started _ </proc/uptime
  timeout "$bound" arecord -D "$RECORDER_PCM" -t wav -f S16_LE -r "$RATE" -c 2 --period-size=240 \
    --buffer-size=480 -d "$DURATION" "$WORK/recording.wav" 2>"$WORK/recorder.err" &
  recorder=$!
  sleep 0.3
  timeout "$bound" aplay -D "$FEED_PCM" -t raw -f S16_LE -r "$RATE" -c 2 --period-size=240 \
    --buffer-size=480 "$RAMP" 2>"$WORK/feed.err" &
  feed=$!
  sleep 0.3
  # Each console line with the time beside it, to place loopcheck's recoveries on the recording.
  mkfifo "$WORK/console"
  : >"$WORK/loopback.out"
  (
    while IFS= read -r line; do
      read -r now _ </proc/uptime
      printf '%s\n' "$line" >>"$WORK/loopback.out"
      printf '%s %s\n' "$now" "$line" >>"$WORK/loopback.times"
    done
  ) <"$WORK/console" &
  stamper=$!
  # loopcheck itself, not a timeout in between, so that its end closes the stamper's pipe.
  loopcheck >"$WORK/console" 2>"$WORK/loopback.err" &
  loopcheck=$!
  wait_for "[ -s '$WORK/loopback.out' ]" $((VERDICT_SECONDS * 10)) ||
    say "loopcheck printed nothing in $VERDICT_SECONDS s"
  wait "$recorder"
  stop "$loopcheck" "$feed"
  wait_for "! kill -0 $stamper 2>/dev/null" 20 || stop "$stamper"
  [ -s "$WORK/loopback.err" ] && say "loopcheck's standard error: $(cat "$WORK/loopback.err")"
  verdict "$WORK/loopback.out"

  # An xrun the kernel reports reaches loopcheck as a stream in the XRUN state (4), which it
  # prints as it recovers; each is placed on the recording within a second either way (the
  # recorder's own start is known only to its launch).
  awk -v from="$recorder_started" -v rate="$RATE" -v work="$WORK" '
    { sub(/\r$/, "") }
    { line = substr($0, index($0, " ") + 1) }
    line == "Recovery attempt: 4" {
      sample = int(($1 - from) * rate)
      printf "--recovery-at-sample %d-%d\n", (sample > rate ? sample - rate : 0), sample + rate >(work "/recoveries")
      xruns++
      next
    }
    line == "Loopback test active" || line ~ /^Recovered\? / { next }
    { print line >(work "/other-lines"); others++ }
    END { printf "%d %d\n", xruns, others }' "$WORK/loopback.times" >"$WORK/console-counts"
  read -r xruns others <"$WORK/console-counts"

  if [ ! -s "$WORK/recording.wav" ]; then
    say "loopback: no recording; the recorder said: $(cat "$WORK/recorder.err")"
    case_result loopback-rig fail
    return
  fi
  # shellcheck disable=SC2046 # one word per argument
  if ! timeout 300 ramp_judge --time-base $(cat "$WORK/recoveries" 2>/dev/null) --describe \
    "$WORK/recording.wav" >"$WORK/figures" 2>&1; then
    say "loopback: the judge could not read the recording:"
    head -n 5 "$WORK/figures"
    case_result loopback-rig fail
    return
  fi
  say "loopback: the judge's figures:"
  grep -E '^(time_base|first_sound|sound_samples|stream_recoveries|window|samples_outside|latency|changes|silent|gaps)[a-z_]*: ' \
    "$WORK/figures"

  # The rig itself: the time base never skips, and the feed and the recorder ran clean.
  breaks="$(figure time_base_breaks)"
  tool_xruns="$(cat "$WORK/feed.err" "$WORK/recorder.err" | grep -ciE 'underrun|overrun')"
  [ "$tool_xruns" = 0 ] || say "loopback: the feed or the recorder had $tool_xruns xruns"
  case_result loopback-rig "$(pass_if "[ '$breaks' = 0 ] && [ '$tool_xruns' = 0 ]")" "${breaks:-0}" breaks

  lowest="$(figure latency_min_frames)"
  highest="$(figure latency_max_frames)"
  case_result loopback-latency-min "$(pass_if "[ '$lowest' -ge $LATENCY_MIN_FRAMES ] 2>/dev/null")" "${lowest:-0}" frames
  case_result loopback-latency-max "$(pass_if "[ '$highest' -le ${WINDOW#*..} ] 2>/dev/null")" "${highest:-0}" frames
  outside="$(figure samples_outside_window)"
  window="$(figure window_frames)"
  [ "$window" = "$WINDOW" ] || say "loopback: the judge's window is $window, not $WINDOW"
  case_result loopback-outside-window "$(pass_if "[ '$outside' = 0 ] && [ '$window' = '$WINDOW' ]")" \
    "${outside:-0}" samples
  changes="$(figure changes_without_disturbance)"
  case_result loopback-unexplained-changes "$(pass_if "[ '$changes' = 0 ]")" "${changes:-0}" changes
  gaps="$(figure gaps_without_disturbance)"
  case_result loopback-unexplained-gaps "$(pass_if "[ '$gaps' = 0 ]")" "${gaps:-0}" gaps
  sound="$(figure sound_samples)"
  sound="${sound:-0}"
  case_result loopback-sound "$(pass_if "[ $sound -ge $((MIN_SOUND_SECONDS * RATE)) ]")" \
    "$(awk -v n="$sound" -v rate="$RATE" 'BEGIN { printf "%.2f", n / rate }')" seconds
  if [ "$others" -ne 0 ]; then
    say "loopback: loopcheck printed lines that are neither its verdict nor a recovery:"
    sed 's/^/loopcheck-lava:   /' "$WORK/other-lines"
  fi
  say "loopback: $xruns xruns reported by loopcheck"
  case_result loopback-console "$(pass_if "[ $others = 0 ]")" "$others" lines
}

# measure COMMAND [OPTION]...: loopcheck-measure COMMAND with its options and the thresholds the
# job gives for it's figures, one test case each
# (COMMAND.KEY), and the command's own verdict (measure-COMMAND) from its exit status.
measure() {
  command="$1"
  shift
  json="$WORK/measure-$command.json"
  say "loopcheck-measure $command $*"
  timeout $((DURATION + 120)) loopcheck-measure "$command" "$@" --json "$json"
  status=$?
  if [ -s "$json" ]; then
    awk -v prefix="$command." -f "$HERE/measure-cases.awk" "$json" >"$WORK/measure-$command.cases"
    while read -r name result value unit; do
      if [ "$value" = - ]; then
        case_result "$name" "$result"
      elif [ "$unit" = - ]; then
        lava-test-case "$name" --result "$result" --measurement "$value"
      else
        case_result "$name" "$result" "$value" "$unit"
      fi
    done <"$WORK/measure-$command.cases"
  else
    say "loopcheck-measure $command wrote no report"
  fi
  [ "$status" -eq 0 ] || say "loopcheck-measure $command exited $status (1: a check failed, 2: it could not run)"
  case_result "measure-$command" "$(pass_if "[ $status -eq 0 ]")"
}

if [ -n "$SETUP" ]; then
  say "set-up: $SETUP"
  if timeout 120 sh -c "$SETUP"; then
    case_result setup pass
    set_up=yes
  else
    say "set-up failed: the cases are not run"
    case_result setup fail
    set_up=no
  fi
else
  set_up=yes
fi

if [ "$set_up" = yes ]; then
  case "$JUDGE" in
  time-base) loopback ;;
  none) start_up ;;
  *)
    say "JUDGE is \"$JUDGE\": none or time-base"
    case_result verdict fail
    ;;
  esac

  # loopcheck-measure comes with a later package: where it is missing, this step is skipped
  # (MEASURE=auto) or fails (MEASURE=yes).
  if [ "$MEASURE" = no ]; then
    say "MEASURE=no: loopcheck-measure is not run"
  elif ! command -v loopcheck-measure >/dev/null; then
    say "loopcheck-measure is not installed: its figures are skipped"
    [ "$MEASURE" = yes ] && case_result measure-device fail
  else
    # shellcheck disable=SC2086 # each is a list of options
    measure device -s "$DURATION" $DEVICE_THRESHOLDS
    if [ "$LOOP_FITTED" = yes ]; then
      # shellcheck disable=SC2086
      measure path -s "$DURATION" $PATH_THRESHOLDS
    fi
  fi
fi

if [ -n "$CLEANUP" ]; then
  say "clean-up: $CLEANUP"
  timeout 120 sh -c "$CLEANUP" || say "clean-up failed"
fi
rm -rf "$WORK"
exit 0
