#!/usr/bin/env bash
# Soak: loopcheck on a private virtual board for minutes on end while disturbances come at random
# times: the codec injects a fault every so often (fault_every_ms: underruns, overruns, suspends
# that resume and that do not, short reads and writes, on either stream) and this script stops the
# whole process now and then (process_stall). Checks that the process lived through it all, that
# every disturbance was recovered from and the speaker never played a sample outside the window,
# and that memory, descriptors and threads did not grow.
#
# Usage: bench/soak.sh [duration] [seed]
#   duration: minutes (default 10, fractions allowed: 0.5) or seconds with an s (90s)
#   seed:     the random schedule's seed (default: from the clock); printed either way
#
# The codec is drawn at random from the seed, among the ways a real codec differs from an ideal
# one (its crystal, one or two of them, the pointer's step, interrupt latency, timestamps), and
# printed as "board:". LOOPCHECK_BENCH_CODEC=ideal or =real takes that codec instead of drawing one.
#
# Environment: LOOPCHECK_SOAK_FAULT_MS (mean time between the codec's faults, default 1500),
# LOOPCHECK_SOAK_STALL_MS (mean time between stalls, default 4000; stalls last 5 to 60 ms),
# LOOPCHECK_BUILD_DIR (default build), LOOPCHECK_BENCH_NO_BUILD=1 (use the build as it is),
# LOOPCHECK_BENCH_KEEP=1 (keep the board folder: asound.conf, speaker.wav, events.log, stalls.txt).
#
# Exit status: 0 when every check holds, 1 when one fails (the last line says which), 2 on a bad
# command line, 3 when loopcheck could not be started.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: bench/soak.sh [minutes | SECONDSs] [seed]" >&2
  exit 2
}

duration="${1:-10}"
if [[ "$duration" =~ ^[0-9]+s$ ]]; then
  seconds="${duration%s}"
elif [[ "$duration" =~ ^[0-9]+(\.[0-9]+)?$ ]]; then
  seconds="$(awk -v m="$duration" 'BEGIN { printf "%d", m * 60 + 0.5 }')"
else
  usage
fi
if [ "$seconds" -lt 10 ]; then
  echo "bench/soak.sh: at least 10 seconds" >&2
  exit 2
fi
seed="${2:-${LOOPCHECK_SOAK_SEED:-$(( ($(date +%s%N) / 1000) % 2147483647 ))}}"
fault_ms="${LOOPCHECK_SOAK_FAULT_MS:-1500}"
stall_every_ms="${LOOPCHECK_SOAK_STALL_MS:-4000}"
for value in "$seed" "$fault_ms" "$stall_every_ms"; do
  [[ "$value" =~ ^[0-9]+$ ]] || usage
done
if [ "$seed" -gt 2147483647 ] || [ "$fault_ms" -lt 1 ] || [ "$stall_every_ms" -lt 100 ]; then
  usage
fi

# How much the process may grow from the start of the soak to its end.
readonly RSS_TOLERANCE_KB=1024
# Resources are first counted after this: the speaker line (a ring of 2^18 codec frames, 5.5 s)
# has been touched whole by then.
readonly WARM_UP_MS=8000
# No stall in the last seconds: the run ends with the loopback sounding.
readonly QUIET_END_MS=2000

# shellcheck source=bench/common.sh
source bench/common.sh
bench_tools bench/soak.sh 3
bench_board loopcheck-soak

# The codec: drawn from the seed (its own draws, so that a seed keeps its stall schedule), or the
# one named.
codec_choice="${LOOPCHECK_BENCH_CODEC:-random}"
case "$codec_choice" in
  ideal | real) codec_fields="codec \"$codec_choice\"" ;;
  random)
    RANDOM=$(( (seed / 32768 + seed) % 32768 ))
    # pick CHOICES...: one of them in $picked (no subshell: it draws from this shell's RANDOM).
    pick() { local choices=("$@"); picked="${choices[RANDOM % ${#choices[@]}]}"; }
    pick frame period; codec_fields="codec \"ideal\" position_step \"$picked\""
    position_step="$picked"
    pick always kernel; codec_fields+=" timestamps \"$picked\""
    timestamps="$picked"
    pick 0 250 1000; codec_fields+=" wakeup_jitter_us $picked"
    jitter_us="$picked"
    pick one two
    # Two crystals: as boards have them, up to 200 ppm apart, or 3000 ppm apart (minutes of drift
    # in seconds); the judge puts the capture side on the playback crystal. A slip may land past
    # the window by the driver's margin of 24 frames, and, 1500 ppm off, by the 23 frames the
    # streams' origins lag behind such a drift, and a few more (doc/latency.md).
    # Not drawn: crystals 1500 ppm or more apart with interrupts 1 ms late, whose origins lag
    # and err together by more than that.
    if [ "$picked" = one ]; then
      pick 0 30 -30 100 -100 3000 -3000; codec_fields+=" clock_ppm $picked"
    else
      far=1500
      [ "$jitter_us" != 1000 ] || far=100
      pick 0 30 100 "$far"; codec_fields+=" playback_clock_ppm $picked"
      playback_ppm="$picked"
      pick 0 -30 -100 "-$far"; codec_fields+=" capture_clock_ppm $picked"
      capture_ppb=$((picked * 1000))
      slip_precision=24
      [ "$far" != 1500 ] || { [ "$playback_ppm" != 1500 ] && [ "$picked" != -1500 ]; } || slip_precision=56
    fi
    ;;
  *) usage ;;
esac

# The board: the codec with a ramp microphone, a speaker recording, the stream event log and the
# random faults, behind "plug" as PCM "default" is on the board.
bench_write_board 'mic "ramp"' "events \"$board/events.log\"" "fault_every_ms $fault_ms" "fault_seed $seed" \
  "$codec_fields"

alive() {
  [ -n "$program_pid" ] && [ -d "/proc/$program_pid" ] &&
    ! grep -q '^State:[[:space:]]*Z' "/proc/$program_pid/status" 2>/dev/null
}

# VmRSS in kB, open descriptors, threads.
resources() {
  local rss
  rss="$(awk '/^VmRSS:/ { print $2 }' "/proc/$program_pid/status" 2>/dev/null || true)"
  echo "${rss:-0} $(find "/proc/$program_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)" \
       "$(find "/proc/$program_pid/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)"
}

bench_start_loopcheck "$((seconds + 60))" || bench_not_started bench/soak.sh 3
started="$(now_ms)"
end_at=$(( started + seconds * 1000 ))

rss_start=""
count_start() {
  if [ -z "$rss_start" ] && [ "$1" -ge $(( started + WARM_UP_MS )) ]; then
    bench_sleep_until $(( started + WARM_UP_MS ))
    read -r rss_start fds_start threads_start <<<"$(resources)"
  fi
}

# The stalls: at random times (on average one per stall_every_ms, spread from 0.2 to 1.8 times
# that), of 5 to 60 ms each, from the same seed as the codec's faults.
RANDOM=$(( seed % 32768 ))
: >"$board/stalls.txt"
next=$(( $(now_ms) + stall_every_ms * (200 + RANDOM % 1601) / 1000 ))
while [ "$next" -lt $(( end_at - QUIET_END_MS )) ] && alive; do
  stall_ms=$(( 5 + RANDOM % 56 ))
  count_start "$next"
  bench_sleep_until "$next"
  "${bench_emulator[@]}" "$process_stall" "$program_pid" "$stall_ms" >>"$board/stalls.txt" 2>/dev/null || break
  next=$(( $(now_ms) + stall_every_ms * (200 + RANDOM % 1601) / 1000 ))
done
count_start "$end_at"
bench_sleep_until "$end_at"

alive_at_end=no
rss_end=0 fds_end=0 threads_end=0
if alive; then
  alive_at_end=yes
  read -r rss_end fds_end threads_end <<<"$(resources)"
  kill -TERM "$program_pid" 2>/dev/null || true
fi
exit_status=0
wait "$timeout_pid" 2>/dev/null || exit_status=$?
timeout_pid=""

bench_judge --events "$board/events.log" --stalls "$board/stalls.txt" ${capture_ppb:+--capture-ppb "$capture_ppb"} \
  "$board/speaker.wav" >"$board/judge.txt"
figure() { figure_value "$1" "$board/judge.txt"; }
count_events() { awk -v what="$1" '$3 == what { n++ } END { print n + 0 }' "$board/events.log"; }

samples="$(figure samples)"
first_sound="$(figure first_sound_sample)"
sound_samples="$(figure sound_samples)"
if [[ "$first_sound" =~ ^[0-9]+$ ]]; then
  silent_after_sound=$(( samples - first_sound - sound_samples ))
else
  silent_after_sound="$samples"
fi
outside="$(figure samples_outside_window)"
changes_alone="$(figure changes_without_disturbance)"
gaps_alone="$(figure gaps_without_disturbance)"
trailing="$(figure trailing_silence_frames)"
# Trailing silence longer than the judge's grace: the loopback did not come back from its last
# disturbance. Shorter may be a stall whose xrun nobody has touched the stream to see.
trailing_grace="$(figure trailing_grace_frames)"
stalls_sent="$(wc -l <"$board/stalls.txt")"
suspends="$(count_events suspend)"
resume_fails="$(count_events resume-fail)"
shorts="$(count_events short)"
xruns="$(count_events xrun)"
recovered=no
# On two crystals a period of silence no disturbance explains may be a slip (judged below).
if [[ "$first_sound" =~ ^[0-9]+$ ]] && [ "${trailing:-$samples}" -le "${trailing_grace:-0}" ] &&
   { [ "${gaps_alone:-1}" -eq 0 ] || [ -n "${capture_ppb:-}" ]; }; then
  recovered=yes
fi

echo "seconds: $seconds"
echo "seed: $seed"
echo "board: $codec_fields"
echo "fault_every_ms: $fault_ms"
echo "stall_every_ms: $stall_every_ms"
echo "stalls_sent: $stalls_sent"
echo "xruns: $xruns"
echo "suspends: $suspends"
echo "resume_fails: $resume_fails"
echo "short_transfers: $shorts"
echo "disturbances: $(( stalls_sent + xruns + suspends + shorts ))"
echo "console_lines_after_active: $(awk 'seen { n++ } /^Loopback test active/ { seen = 1 } END { print n + 0 }' "$board/stdout")"
cat "$board/judge.txt"
echo "audio_seconds: $(awk -v n="$samples" -v f="$first_sound" 'BEGIN { printf "%.3f", (f ~ /^[0-9]+$/ ? n - f : 0) / 48000 }')"
echo "audio_seconds_lost: $(awk -v n="$silent_after_sound" 'BEGIN { printf "%.3f", n / 48000 }')"
echo "alive_at_end: $alive_at_end"
echo "exit_status: $exit_status"
echo "recovered: $recovered"
echo "rss_kb_start: $rss_start"
echo "rss_kb_end: $rss_end"
echo "fds_start: $fds_start"
echo "fds_end: $fds_end"
echo "threads_start: $threads_start"
echo "threads_end: $threads_end"

failures=()
[ "$alive_at_end" = yes ] || failures+=("the process died")
[ "$recovered" = yes ] || failures+=("not recovered")
if [ -n "${capture_ppb:-}" ]; then
  # Two crystals: the latency drifts a frame at a time and slips by whole periods, landing past the
  # window by no more than the clocks cannot tell.
  [ "$(figure changes_neither_drift_nor_slip)" = 0 ] || failures+=("changes that are neither drift nor a slip")
  # The judge's window, "MIN..MAX" frames.
  window="$(figure window_frames)"
  { [ "$(figure latency_min_frames)" -ge $(( ${window%..*} - slip_precision )) ] &&
    [ "$(figure latency_max_frames)" -le $(( ${window#*..} + slip_precision )) ]; } 2>/dev/null ||
    failures+=("a slip past the window by more than ${slip_precision} frames")
else
  [ "${outside:-1}" -eq 0 ] || failures+=("samples outside the window")
  [ "${changes_alone:-1}" -eq 0 ] || failures+=("latency changes without a disturbance")
  [ "${gaps_alone:-1}" -eq 0 ] || failures+=("silent gaps without a disturbance")
fi
if [ "$alive_at_end" = yes ]; then
  [ $(( rss_end - rss_start )) -le "$RSS_TOLERANCE_KB" ] || failures+=("RSS grew")
  [ "$fds_end" -eq "$fds_start" ] || failures+=("descriptors changed")
  [ "$threads_end" -eq "$threads_start" ] || failures+=("threads changed")
fi
if [ "${#failures[@]}" -eq 0 ]; then
  echo "soak: pass"
  exit 0
fi
echo "soak: FAIL ($(IFS=,; echo "${failures[*]}" | sed 's/,/, /g'))"
exit 1
