# Shared by the benchmarks (sourced from the repository's root): their seconds and the machine
# they ran on, the build's tools, a private virtual board that goes when the run ends, the boards
# of a run's rows, the command lines of the loopbacks and the handling of their processes. Reading
# a judge's figures (figure_value) and the clock (now_ms) are scripts/lib.sh's, shared with
# scripts/run.sh.

# shellcheck source=scripts/lib.sh
source scripts/lib.sh

# bench_seconds NAME UNIT DEFAULT [SECONDS]: the seconds of each UNIT (a row, a client) in
# $seconds, SECONDS or DEFAULT; exits 2 with NAME's usage unless 3 to 3600.
bench_seconds() {
  seconds="${4:-$3}"
  if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 3 ] || [ "$seconds" -gt 3600 ]; then
    echo "usage: $1 [seconds]   (3 to 3600 seconds per $2)" >&2
    exit 2
  fi
}

# bench_machine NAME WHAT: the line that opens a benchmark's output: what it runs, when, the
# machine's cores and CPU and how busy it is. bench_load: the load average.
bench_machine() {
  echo "$1: $2; $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores," \
    "$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1); load average $(bench_load)"
}
bench_load() { cut -d' ' -f1-3 /proc/loadavg; }

# bench_tools NAME MISSING_STATUS: builds unless LOOPCHECK_BENCH_NO_BUILD=1, then sets build_dir,
# loopcheck and the tools (ramp_judge, process_stall, vboard_config, latency_report); exits with
# MISSING_STATUS when one is not there.
bench_tools() {
  build_dir="${LOOPCHECK_BUILD_DIR:-build}"
  if [ "${LOOPCHECK_BENCH_NO_BUILD:-0}" != 1 ]; then
    LOOPCHECK_BUILD_DIR="$build_dir" bash scripts/build.sh >&2
  fi
  build_dir="$(cd "$build_dir" && pwd)"
  loopcheck="$build_dir/loopcheck"
  ramp_judge="$build_dir/tools/ramp_judge"
  process_stall="$build_dir/tools/process_stall"
  vboard_config="$build_dir/tools/vboard_config"
  latency_report="$build_dir/tools/latency_report"
  local tool
  for tool in "$loopcheck" "$ramp_judge" "$process_stall" "$vboard_config" "$latency_report" \
              "$build_dir/vboard/board-base.conf" "$build_dir/target.sh"; do
    if [ ! -e "$tool" ]; then
      echo "$1: $tool is missing: build first (bash scripts/build.sh)" >&2
      exit "$2"
    fi
  done
  bench_emulation
}

# bench_emulation: sets bench_emulator, the command put in front of the build's programs: empty for
# a native build; for a cross build LOOPCHECK_BENCH_EMULATOR, or the build's own emulator
# (<build>/target.sh). bench_foreign is 1 then: a program of this machine (alsa-utils) cannot load
# the board's plugins.
bench_emulation() {
  # shellcheck source=/dev/null
  source "$build_dir/target.sh"
  bench_emulator=()
  bench_foreign=0
  if [ -n "$target_emulator" ]; then
    bench_foreign=1
    read -r -a bench_emulator <<<"${LOOPCHECK_BENCH_EMULATOR:-$target_emulator}"
  fi
}

# bench_active FILE: loopcheck's console in FILE has said "Loopback test active". A task's report
# of a stream it recovered while the loopback started may come before that line.
bench_active() {
  grep -q $'^Loopback test active\r$' "$1" 2>/dev/null
}

# bench_board PREFIX: makes the board's folder ($board, and $base_board for the rows' boards in
# it). When the run ends, the process groups it started (tool_group, and beside_group: the load or
# the baseline beside the tool) are ended, loopcheck's group (bench_start_loopcheck, timeout_pid)
# is killed, and the folder goes unless LOOPCHECK_BENCH_KEEP=1 keeps it.
bench_board() {
  board="$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")"
  base_board="$board"
  timeout_pid=""
  tool_group=""
  beside_group=""
  trap bench_cleanup EXIT
}

bench_cleanup() {
  bench_end_group "$tool_group"
  bench_end_group "$beside_group"
  board="$base_board"
  if [ -n "$timeout_pid" ]; then
    kill -KILL -- "-$timeout_pid" 2>/dev/null || true
  fi
  if [ "${LOOPCHECK_BENCH_KEEP:-0}" = 1 ]; then
    echo "board_dir: $board"
  else
    rm -rf "$board"
  fi
}

# bench_write_board FIELD...: the board's asound.conf (tools/board), the codec behind "plug" as
# PCM "default" is on the board, with these fields in its definition. The codec is a real one
# unless LOOPCHECK_BENCH_CODEC names another ("ideal"); fields win.
bench_write_board() {
  local args=() field
  if [ -n "${LOOPCHECK_BENCH_CODEC:-}" ]; then
    args+=(--pcm "codec \"$LOOPCHECK_BENCH_CODEC\"")
  fi
  for field in "$@"; do args+=(--pcm "$field"); done
  "${bench_emulator[@]}" "$vboard_config" --out "$board/asound.conf" --state "$board/codec.state" \
    --sink "$board/speaker.wav" "${args[@]}"
}

# bench_sleep_until MS: sleeps until now_ms (scripts/lib.sh) reaches MS, the clock of a run's own
# moments.
bench_sleep_until() {
  local left=$(( $1 - $(now_ms) ))
  if [ "$left" -gt 0 ]; then
    sleep "$(printf '%d.%03d' $((left / 1000)) $((left % 1000)))"
  fi
}

# bench_results KIND: the results' folder, made, in $out: LOOPCHECK_BENCH_OUT, or
# <build>/bench-KIND/<date>.
bench_results() {
  out="${LOOPCHECK_BENCH_OUT:-$build_dir/bench-$1/$(date +%Y%m%d-%H%M%S)}"
  mkdir -p "$out"
  out="$(cd "$out" && pwd)"
}

# bench_need NAME PROGRAM...: exits 1 when one of the programs is missing.
bench_need() {
  local name="$1" program
  shift
  for program in "$@"; do
    if ! command -v "$program" >/dev/null; then
      echo "$name: $program is missing (bash scripts/install-deps.sh installs it)" >&2
      exit 1
    fi
  done
}

# bench_launch LIMIT DIR COMMAND...: starts COMMAND under timeout (SIGKILL after LIMIT seconds) in
# a session and process group of its own, so that a stall, the end and the cleanup reach all of
# its processes and nothing else; its output in DIR/stdout and DIR/stderr. launch_pid is timeout's
# pid, the group's id; bench_child_of finds the command's own pid under it.
bench_launch() {
  local limit="$1" dir="$2"
  shift 2
  setsid timeout -s KILL "$limit" "$@" >"$dir/stdout" 2>"$dir/stderr" </dev/null &
  launch_pid=$!
}

# bench_child_of PID: the first child of a process (the program under timeout), or nothing.
bench_child_of() {
  awk '{print $1}' "/proc/$1/task/$1/children" 2>/dev/null || true
}

# bench_start_loopcheck LIMIT: loopcheck on the board ($board/asound.conf) under timeout, its
# output in $board; sets timeout_pid and program_pid and waits up to 10 s until it says the
# loopback is active. Fails when it did not.
bench_start_loopcheck() {
  rm -f "$board/stdout" "$board/stderr"
  bench_launch "$1" "$board" env ALSA_CONFIG_PATH="$board/asound.conf" "${bench_emulator[@]}" "$loopcheck"
  timeout_pid="$launch_pid"
  program_pid=""
  local deadline=$(( $(now_ms) + 10000 ))
  while [ "$(now_ms)" -lt "$deadline" ]; do
    [ -n "$program_pid" ] || program_pid="$(bench_child_of "$timeout_pid")"
    if [ -n "$program_pid" ] && bench_active "$board/stdout"; then
      return 0
    fi
    kill -0 "$timeout_pid" 2>/dev/null || break
    sleep 0.02
  done
  return 1
}

# bench_not_started NAME STATUS: says that loopcheck did not start, with its output, and exits.
bench_not_started() {
  echo "$1: loopcheck did not start the loopback" >&2
  echo "stdout: $(cat "$board/stdout" 2>/dev/null)" >&2
  echo "stderr: $(cat "$board/stderr" 2>/dev/null)" >&2
  exit "$2"
}

# bench_judge ARGS...: ramp_judge, under the build's emulator.
bench_judge() { "${bench_emulator[@]}" "$ramp_judge" "$@"; }

# bench_row_board NAME: a board of its own in $board/NAME, its folder in $row: a fresh codec
# state (both Mic3R switches off, a new speaker recording), the ramp microphone and the event log,
# and the codec fields of LOOPCHECK_BENCH_PCM if any (a fault: "playback_xrun_ms 2000").
bench_row_board() {
  local base="$board"
  board="$base/$1"
  mkdir -p "$board"
  bench_write_board 'mic "ramp"' "events \"$board/events.log\"" ${LOOPCHECK_BENCH_PCM:+"$LOOPCHECK_BENCH_PCM"}
  row="$board"
  board="$base"
}

# bench_mic_on: the board's Mic3R switches on, for a tool that does not set the mixer (loopcheck
# does it itself). ALSA_CONFIG_PATH names the board.
bench_mic_on() {
  amixer -q -D hw:0 sset "Left PGA Mixer Mic3R" on
  amixer -q -D hw:0 sset "Right PGA Mixer Mic3R" on
}

# bench_tool_argv NAME [LATENCY_US]: the command line of a loopback in tool_argv. The peers use
# the board's format (S16_LE, 48000 Hz, mono) at SCHED_FIFO 80, the priority of loopcheck's tasks.
bench_tool_argv() {
  case "$1" in
    loopcheck) tool_argv=("${bench_emulator[@]}" "$loopcheck") ;;
    alsaloop*)
      tool_argv=(chrt -f 80 alsaloop -C default -P default -f S16_LE -r 48000 -c 1 -S 0 -t "${2:-10000}") ;;
    pipeline)
      local format="-D default -f S16_LE -r 48000 -c 1 -t raw --period-size=240 --buffer-size=480 -q"
      tool_argv=(chrt -f 80 bash -c "arecord $format | aplay $format") ;;
    *) return 1 ;;
  esac
}

# bench_end_group PGID: ends a process group bench_launch started: SIGTERM, up to 3 s, SIGKILL. The shell's report of a job ended by a signal is left out (alsaloop aborts
# on SIGTERM).
bench_end_group() {
  local group="$1"
  [ -n "$group" ] || return 0
  {
    kill -TERM -- "-$group" || true
    local deadline=$(( $(now_ms) + 3000 ))
    while pgrep -g "$group" >/dev/null && [ "$(now_ms)" -lt "$deadline" ]; do
      sleep 0.05
    done
    kill -KILL -- "-$group" || true
    wait "$group" || true
  } 2>/dev/null
}

# bench_group_pids PGID: the tool's own processes in its group (not timeout, setsid, chrt, nor the
# shell of a pipeline).
bench_group_pids() {
  local pid comm
  for pid in $(pgrep -g "$1" 2>/dev/null); do
    comm="$(cat "/proc/$pid/comm" 2>/dev/null || true)"
    case "$comm" in
      timeout | bash | chrt | setsid | "") ;;
      *) echo "$pid" ;;
    esac
  done
}

# bench_fifo80 PGID: every thread of the group's processes at SCHED_FIFO 80 (alsaloop makes itself
# SCHED_RR 99 as it starts, when it may).
bench_fifo80() {
  local pid
  for pid in $(bench_group_pids "$1"); do chrt -a -f -p 80 "$pid" >/dev/null 2>&1 || true; done
}
