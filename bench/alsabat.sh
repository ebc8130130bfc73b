#!/usr/bin/env bash
# Benchmark: loopcheck-measure path beside alsabat on the same boards, each board with an
# acoustic loop (the microphone hears the speaker 480 frames later, over a noise floor of
# -80 dBFS) and one fault or none:
#
#   clean       nothing more
#   dropped     a period of captured data skipped, 1000 ms after the capture's start
#   repeated    a period of captured data that comes twice, likewise
#   dropout     5 ms of silence in the capture, likewise
#   distortion  the speaker's 2nd harmonic at -30 dB, its 3rd at -35 dB
#   noise       the noise floor at -40 dBFS
#   frequency   the playback's crystal 1 % fast: 500 Hz is heard as 505 Hz
#
# alsabat plays the driver's tone (500 Hz, peak 14680: a WAV file this script writes) with the
# driver's period and buffer (240 and 480 frames), so that a block fault hits a block of the same
# size, at SCHED_FIFO 80 as the driver's tasks run:
#
#   LC_ALL=C alsabat -D default -c 1 -r 48000 -F 500 -E 240 -B 480 --file tone.wav --snr-db 40
#   LC_ALL=C alsabat -D default -c 1 -r 48000 -E 240 -B 480 --roundtriplatency   (clean board only)
#
# -E and -B are in alsabat's --help, not in its manual page. The first run captures SECONDS s
# from 0.5 s after the playback's start (the file lasts twice as long: alsabat captures half a
# file), takes the FFT of the first 2^k frames and fails on any peak (mean + 3 sigma) more than
# 2.5 Hz off 500 Hz; then it fails on any cycle whose SNR is under 40 dB, as loopcheck-measure
# fails a THD+N above -40 dB. The second gives alsabat's round-trip latency, from its write to its
# read, buffers included, in whole ms; it takes 10 s.
#
#   loopcheck-measure path -s SECONDS --json path.json
#   loopcheck-measure analyse /home/capture.dat --json analyse.json
#
# path gives the round-trip latency (the tone's first frame in the recording, less the frames
# between the streams' starts: the path alone, without the buffers) and the xruns, and the tone
# figures analyse gives of the recording path leaves. The table takes those from analyse: the
# frequency, level, THD+N, and each glitch and dropout with its time from the recording's start,
# the capture's, from which the faults' times count too. analyse also reads alsabat's own
# recording: the faults are in it as well.
#
# Every run has a fresh board, and a private /home and /tmp (a mount namespace of its own): path
# records into /home/capture.dat, alsabat into /tmp/bat.wav.XXXXXX, and neither touches the
# machine's. The table is printed in Markdown; the picture is analyse --plot of the repeated
# block's recording: the spectrum, and the waveform around the glitch, marked.
#
# Usage: bench/alsabat.sh [seconds]     (seconds of tone a run, 3 to 60, default 3)
# Environment: LOOPCHECK_BENCH_CASES (default "clean dropped repeated dropout distortion noise
# frequency"), LOOPCHECK_BENCH_OUT (the results' folder, default <build>/bench-alsabat/<date>), and
# LOOPCHECK_BUILD_DIR, LOOPCHECK_BENCH_NO_BUILD, LOOPCHECK_BENCH_KEEP, LOOPCHECK_BENCH_CODEC as for
# bench/run.sh. Needs root: the mount namespaces, SCHED_FIFO. In a cross build alsabat, a program
# of this machine, cannot load the board's plugins: only loopcheck-measure runs.
# A benchmark, not a test: it exits 0 whenever it ran, whatever the figures; non-zero only when it
# could not run.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=bench/common.sh
source bench/common.sh
bench_seconds bench/alsabat.sh run 3 "${1:-}"
if [ "$seconds" -gt 60 ]; then
  # alsabat's file lasts twice as long, and this script writes it.
  echo "usage: bench/alsabat.sh [seconds]   (3 to 60 seconds per run)" >&2
  exit 2
fi
cases="${LOOPCHECK_BENCH_CASES:-clean dropped repeated dropout distortion noise frequency}"
bench_tools bench/alsabat.sh 1
measure="$build_dir/measure/loopcheck-measure"
if [ ! -x "$measure" ]; then
  echo "bench/alsabat.sh: $measure is missing: build first (bash scripts/build.sh)" >&2
  exit 1
fi
bench_board loopcheck-alsabat
bench_results alsabat
bench_need bench/alsabat.sh unshare mount chrt gnuplot
run_alsabat=1
if [ "$bench_foreign" = 1 ]; then
  run_alsabat=0
else
  bench_need bench/alsabat.sh alsabat amixer
fi

# The fault's moment, in ms from the capture's start: inside both tools' recordings.
fault_ms=1000
floor='acoustic_noise_dbfs -80'

# case_fields NAME: the codec fields of a case, one an argument, in case_fields.
case_fields() {
  case_fields=('acoustic_delay 480')
  case "$1" in
    clean) case_fields+=("$floor") ;;
    dropped) case_fields+=("$floor" "capture_drop_block_ms $fault_ms") ;;
    repeated) case_fields+=("$floor" "capture_repeat_block_ms $fault_ms") ;;
    dropout) case_fields+=("$floor" "capture_dropout_ms $fault_ms" 'capture_dropout_len_ms 5') ;;
    distortion) case_fields+=("$floor" 'acoustic_h2_db -30' 'acoustic_h3_db -35') ;;
    noise) case_fields+=('acoustic_noise_dbfs -40') ;;
    frequency) case_fields+=("$floor" 'playback_clock_ppm 10000') ;;
    *) return 1 ;;
  esac
}

# write_tone FILE SECONDS: the driver's tone as a WAV file, 48000 Hz mono S16_LE: 500 Hz (96
# frames a cycle), peak 14680.
write_tone() {
  local frames=$(( $2 * 48000 )) cycle
  le() { # VALUE BYTES: little-endian, as printf escapes
    local k
    for ((k = 0; k < $2; k++)); do printf '\\%03o' $(( ($1 >> (8 * k)) & 255 )); done
  }
  cycle="$(awk 'BEGIN {
    for (k = 0; k < 96; k++) {
      v = 14680 * sin(2 * 3.14159265358979 * k / 96); v = int(v < 0 ? v - 0.5 : v + 0.5)
      if (v < 0) v += 65536
      printf "\\%03o\\%03o", v % 256, int(v / 256) } }')"
  {
    # shellcheck disable=SC2059
    printf "RIFF$(le $((36 + 2 * frames)) 4)WAVEfmt $(le 16 4)$(le 1 2)$(le 1 2)$(le 48000 4)"
    # shellcheck disable=SC2059
    printf "$(le 96000 4)$(le 2 2)$(le 16 2)data$(le $((2 * frames)) 4)"
    local i
    # shellcheck disable=SC2059
    for ((i = 0; i < frames / 96; i++)); do printf "$cycle"; done
  } >"$1"
}

# in_private LIMIT SCRIPT [ARG]...: the bash SCRIPT under timeout (SIGKILL after LIMIT s, to its
# whole process group) in a mount namespace of its own, where /home is an empty tmpfs and /tmp is
# the row's folder tmp, with this run's folders that lie in /tmp (the boards, the build) bound
# back in at their own paths. Its status: the script's, 137 after the timeout.
in_private() {
  local limit="$1"
  shift
  # shellcheck disable=SC2016 # the namespace's script, expanded there
  timeout -s KILL "$limit" unshare -m bash -c '
    set -e
    tmp="$1"; board_dir="$2"; build="$3"; shift 3
    mount -t tmpfs -o mode=0755 tmpfs /home
    for dir in "$board_dir" "$build"; do
      case "$dir" in
        /tmp/*) mkdir -p "$tmp/${dir#/tmp/}"; mount --bind "$dir" "$tmp/${dir#/tmp/}" ;;
      esac
    done
    mount --rbind "$tmp" /tmp
    exec bash -c "$@"' in_private "$row/tmp" "$base_board" "$build_dir" "$@"
}

# case_board CASE RUN: a fresh board for one run of a case, its folder in $row.
case_board() {
  row="$base_board/$1/$2"
  mkdir -p "$row/tmp"
  board="$row"
  bench_write_board "events \"$row/events.log\"" "${case_fields[@]}"
  board="$base_board"
  export ALSA_CONFIG_PATH="$row/asound.conf"
}

# run_alsabat CASE: alsabat's analysis into $base_board/CASE/alsabat (out.txt, its recording
# bat.wav); on the clean board its latency test too, into .../alsabat-latency/out.txt. The line
# "exit status N" ends each out.txt.
run_alsabat() {
  local status=0
  case_board "$1" alsabat
  bench_mic_on
  # shellcheck disable=SC2016
  in_private $(( 2 * seconds + 30 )) 'cd "$1"
    status=0
    LC_ALL=C chrt -f 80 alsabat -D default -c 1 -r 48000 -F 500 -E 240 -B 480 --file "$2" --snr-db 40 \
      >out.txt 2>&1 || status=$?
    cp /tmp/bat.wav.* bat.wav 2>/dev/null || true
    exit "$status"' alsabat "$row" "$base_board/tone.wav" || status=$?
  echo "exit status $status" >>"$row/out.txt"
  [ "$1" = clean ] || return 0
  case_board "$1" alsabat-latency
  bench_mic_on
  status=0
  # shellcheck disable=SC2016
  in_private 60 'cd "$1" && LC_ALL=C chrt -f 80 alsabat -D default -c 1 -r 48000 -E 240 -B 480 \
    --roundtriplatency >out.txt 2>&1' alsabat "$row" || status=$?
  echo "exit status $status" >>"$row/out.txt"
}

# run_measure CASE: loopcheck-measure path and analyse into $base_board/CASE/measure (path.json,
# analyse.json, their stdout and stderr, capture.dat).
run_measure() {
  case_board "$1" measure
  # shellcheck disable=SC2016
  in_private $(( seconds + 60 )) 'cd "$1"
    "${@:4}" "$2" path -s "$3" --json path.json >path.stdout 2>path.stderr || true
    cp /home/capture.dat capture.dat 2>/dev/null || true
    "${@:4}" "$2" analyse capture.dat --json analyse.json >analyse.stdout 2>analyse.stderr || true' \
    measure "$row" "$measure" "$seconds" "${bench_emulator[@]}" || true
}

# figure FILE KEY FIELD: a field ("value", "shown", "result") of loopcheck-measure's figure KEY in
# its JSON report, or nothing. The report is nlohmann's pretty print: a field a line, keys sorted.
figure() {
  awk -v key="\"key\": \"$2\"" -v field="\"$3\": " '
    index($0, key) { inside = 1; next }
    inside && /^ *}/ { exit }
    inside && index($0, field) {
      value = substr($0, index($0, field) + length(field)); sub(/,$/, "", value); gsub(/"/, "", value)
      print value; exit }' "$1" 2>/dev/null || true
}

# rounded VALUE FORMAT: VALUE printed with FORMAT, or "-" when there is none.
rounded() {
  if [ -z "$1" ]; then echo "-"; else awk -v v="$1" -v f="$2" 'BEGIN { printf f "\n", v }'; fi
}

# glitches FILE: "N: T ms KIND (STEP deg), ..." of the glitches in loopcheck-measure's JSON (the
# first 3), or "-" without one.
glitches() {
  [ -s "$1" ] || { echo "-"; return; }
  awk '
    /"tone.glitches": \[/ { inside = 1; next }
    inside && /^    \]/ { inside = 0 }
    inside && /"kind":/ { kind = $0; sub(/^ *"kind": "/, "", kind); sub(/",$/, "", kind) }
    inside && /"phase_step_deg":/ { step = $2 + 0 }
    inside && /"time_ms":/ {
      n++
      if (n <= 3) list = list sprintf("%s%.1f ms %s (%+.0f deg)", n > 1 ? ", " : "", $2 + 0, kind, step) }
    END { if (n == 0) print "0"; else print n ": " list (n > 3 ? ", ..." : "") }' "$1" 2>/dev/null || true
}

# dropouts FILE: "N: T ms, L ms long; ..." of the dropouts in loopcheck-measure's JSON, or "-".
dropouts() {
  [ -s "$1" ] || { echo "-"; return; }
  awk '
    /"tone.dropouts": \[/ { inside = 1; next }
    inside && /^    \]/ { inside = 0 }
    inside && /"length_ms":/ { length_ms = $2 + 0 }
    inside && /"start_ms":/ { n++; if (n <= 3) list = list sprintf("%s%.1f ms, %.1f ms long", n > 1 ? "; " : "", $2 + 0, length_ms) }
    END { if (n == 0) print "0"; else print n ": " list (n > 3 ? "; ..." : "") }' "$1" 2>/dev/null || true
}

# verdict FILE...: PASS, or FAIL and the labels of the failed checks, of loopcheck-measure's JSON
# reports; "did not run" when one is missing.
verdict() {
  local file failed=""
  for file in "$@"; do
    [ -s "$file" ] || { echo "did not run"; return; }
    failed="$failed$(awk '/"label":/ { label = $0; sub(/^ *"label": "/, "", label); sub(/",$/, "", label) }
      /"result": "fail"/ && label != "" { printf ", %s", label }
      /^ *}/ { label = "" }' "$file")"
  done
  if [ -z "$failed" ]; then echo "PASS"; else echo "FAIL: ${failed#, }"; fi
}

# alsabat_verdict FILE: PASS or FAIL and its return value, from alsabat's output.
alsabat_verdict() {
  local value
  value="$(sed -n 's/^Return value is //p' "$1" | tail -n 1)"
  case "$value" in
    0) echo "PASS" ;;
    "") echo "did not finish ($(tail -n 1 "$1"))" ;;
    *) echo "FAIL ($value)" ;;
  esac
}

# alsabat_figures FILE: what alsabat said of its peaks and SNR, short; "-" without an analysis.
alsabat_figures() {
  grep -q '^BAT analysis:' "$1" || { echo "-"; return; }
  awk '
    /^Detected peak at/ { peaks++; hz = $4 }
    / PASS: Peak detected/ { good = hz }
    / FAIL: Peak freq too (low|high)/ { bad++; if (bad == 1) first = $(NF - 1) }
    /^Noise detected at/ { noise = $4 }
    /^total sections to detect:/ { sections = $NF }
    /^Average SNR is/ { snr = $4 }
    END {
      out = peaks " peak" (peaks == 1 ? "" : "s")
      if (good != "") out = out ", " good " Hz passes"
      if (bad > 0) out = out ", " bad " off 500 Hz (" first " Hz" (bad > 1 ? ", ..." : "") ")"
      if (snr != "") out = out "; SNR " sprintf("%.1f", snr) " dB"
      if (noise != "") out = out ", under 40 dB in " noise " of " sections " cycles"
      else if (snr != "") out = out ", no cycle under 40"
      print out }' "$1"
}

alsabat_latency() {
  local value
  value="$(sed -n 's/^Final round trip latency: \([0-9]*\)ms$/\1 ms/p' "$1")"
  echo "${value:-none ($(alsabat_verdict "$1"))}"
}

# measure_latency FILE: path's round-trip latency in frames and ms.
measure_latency() {
  local frames
  frames="$(figure "$1" path.latency_frames value)"
  if [ -z "$frames" ]; then
    echo "none"
  elif [ "${frames%.*}" -lt 0 ]; then
    echo "not measured"
  else
    awk -v f="$frames" 'BEGIN { printf "%d frames (%.1f ms)\n", f, f / 48 }'
  fi
}

bench_machine bench/alsabat.sh "$seconds s of tone a run"
echo "boards: codec ${LOOPCHECK_BENCH_CODEC:-real (the default)}, acoustic_delay 480, noise floor -80 dBFS;" \
  "faults at $fault_ms ms of the capture; one fresh board a run"
write_tone "$base_board/tone.wav" $(( 2 * seconds ))
: >"$out/rows.tsv"
for name in $cases; do
  if ! case_fields "$name"; then
    echo "bench/alsabat.sh: unknown case $name (clean dropped repeated dropout distortion noise frequency)" >&2
    exit 2
  fi
  echo "running: $name" >&2
  mkdir -p "$out/$name"
  if [ "$run_alsabat" = 1 ]; then
    run_alsabat "$name"
    bat="$base_board/$name/alsabat"
    cp "$bat/out.txt" "$out/$name/alsabat.txt"
    latency="-"
    if [ -f "$base_board/$name/alsabat-latency/out.txt" ]; then
      cp "$base_board/$name/alsabat-latency/out.txt" "$out/$name/alsabat-latency.txt"
      latency="$(alsabat_latency "$out/$name/alsabat-latency.txt")"
    fi
    if [ -s "$bat/bat.wav" ]; then
      # Its recording without the WAV header, for loopcheck-measure analyse.
      tail -c +45 "$bat/bat.wav" >"$out/$name/alsabat-capture.dat"
      timeout 60 "${bench_emulator[@]}" "$measure" analyse "$out/$name/alsabat-capture.dat" \
        --json "$out/$name/alsabat-analyse.json" >"$out/$name/alsabat-analyse.txt" 2>&1 || true
    fi
    bat_columns=("$(alsabat_verdict "$out/$name/alsabat.txt")" "$(alsabat_figures "$out/$name/alsabat.txt")"
                 "$latency"
                 "$(glitches "$out/$name/alsabat-analyse.json"); $(dropouts "$out/$name/alsabat-analyse.json")")
  else
    bat_columns=("not run (a cross build)" "-" "-" "-")
  fi
  run_measure "$name"
  m="$base_board/$name/measure"
  for file in path.json analyse.json path.stdout path.stderr analyse.stdout analyse.stderr; do
    cp "$m/$file" "$out/$name/measure-$file" 2>/dev/null || true
  done
  if [ "$name" = repeated ] && [ -s "$m/capture.dat" ]; then
    timeout 60 "${bench_emulator[@]}" "$measure" analyse "$m/capture.dat" --plot "$out/repeated.png" \
      >/dev/null 2>"$out/plot.stderr" || true
  fi
  a="$m/analyse.json"
  printf '%s\t' "$name" "${bat_columns[@]}" "$(verdict "$m/path.json" "$a")" \
    "$(rounded "$(figure "$a" tone.frequency_hz value)" '%.2f Hz')" \
    "$(rounded "$(figure "$a" tone.level_dbfs value)" '%.2f dBFS')" \
    "$(rounded "$(figure "$a" tone.thdn_db value)" '%.1f dB')" "$(glitches "$a")" "$(dropouts "$a")" >>"$out/rows.tsv"
  printf '%s\n' "$(measure_latency "$m/path.json")" >>"$out/rows.tsv"
done

echo
echo "| case | alsabat | alsabat's figures | alsabat's latency | loopcheck-measure | frequency | level | THD+N" \
  "| glitches | dropouts | latency | loopcheck-measure analyse of alsabat's recording: glitches; dropouts |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
awk -F'\t' '{ printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
  $1, $2, $3, $4, $6, $7, $8, $9, $10, $11, $12, $5 }' "$out/rows.tsv"
echo
echo "load average at the end: $(bench_load)"
if [ -s "$out/repeated.png" ]; then
  echo "picture: $out/repeated.png"
fi
echo "results: $out"
if [ "${LOOPCHECK_BENCH_KEEP:-0}" = 1 ]; then
  echo "boards: $base_board"
fi
