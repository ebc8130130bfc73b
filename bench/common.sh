# Shared by the benchmarks (sourced from the repository's root): the build's tools, and a private
# virtual board that goes when the run ends.

# bench_tools NAME MISSING_STATUS: builds unless LOOPCHECK_BENCH_NO_BUILD=1, then sets build_dir,
# loopcheck, ramp_judge and process_stall; exits with MISSING_STATUS when one is not there.
bench_tools() {
  build_dir="${LOOPCHECK_BUILD_DIR:-build}"
  if [ "${LOOPCHECK_BENCH_NO_BUILD:-0}" != 1 ]; then
    LOOPCHECK_BUILD_DIR="$build_dir" bash scripts/build.sh >&2
  fi
  build_dir="$(cd "$build_dir" && pwd)"
  loopcheck="$build_dir/loopcheck"
  ramp_judge="$build_dir/tests/support/ramp_judge"
  process_stall="$build_dir/tests/support/process_stall"
  local tool
  for tool in "$loopcheck" "$ramp_judge" "$process_stall" "$build_dir/vboard/board-base.conf"; do
    if [ ! -e "$tool" ]; then
      echo "$1: $tool is missing: build first (bash scripts/build.sh)" >&2
      exit "$2"
    fi
  done
  bench_emulation
}

# bench_emulation: sets bench_emulator, the command put in front of the build's programs. Empty when
# the build is for this machine; for a cross build (its programs and the board's plugins for another
# processor) it is LOOPCHECK_BENCH_EMULATOR, or qemu-<machine> for the machine of the build's ELF
# files (qemu-aarch64 for the board's AArch64). bench_foreign is 1 then: a program of this machine
# (alsa-utils) cannot load the board's plugins.
bench_emulation() {
  local machine host
  machine="$(od -An -tx2 -j18 -N2 "$loopcheck" 2>/dev/null | tr -d ' ')"
  case "$machine" in
    003e) machine=x86_64 ;;
    00b7) machine=aarch64 ;;
    0028) machine=arm ;;
  esac
  host="$(uname -m)"
  bench_emulator=()
  bench_foreign=0
  if [ -n "$machine" ] && [ "$machine" != "$host" ]; then
    bench_foreign=1
    read -r -a bench_emulator <<<"${LOOPCHECK_BENCH_EMULATOR:-qemu-$machine}"
  fi
}

# bench_active FILE: loopcheck's console in FILE has said "Loopback test active". A task's report
# of a stream it recovered while the loopback started may come before that line.
bench_active() {
  grep -q $'^Loopback test active\r$' "$1" 2>/dev/null
}

# bench_board PREFIX: makes the board's folder ($board). When the run ends, loopcheck (started
# under timeout, whose pid the caller keeps in timeout_pid) is killed and the folder goes, unless
# LOOPCHECK_BENCH_KEEP=1 keeps it.
bench_board() {
  board="$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")"
  timeout_pid=""
  trap bench_cleanup EXIT
}

bench_cleanup() {
  if [ -n "$timeout_pid" ] && kill -0 "$timeout_pid" 2>/dev/null; then
    kill -KILL "$timeout_pid" 2>/dev/null || true
    local child pid
    child="$(cat "/proc/$timeout_pid/task/$timeout_pid/children" 2>/dev/null || true)"
    for pid in $child; do kill -KILL "$pid" 2>/dev/null || true; done
  fi
  if [ "${LOOPCHECK_BENCH_KEEP:-0}" = 1 ]; then
    echo "board_dir: $board"
  else
    rm -rf "$board"
  fi
}

# bench_write_board PCM_OPTIONS: the board's asound.conf, the codec behind "plug" as PCM "default"
# is on the board, with these fields (tab-separated lines, \n between them) in its definition.
# The codec is a real one unless LOOPCHECK_BENCH_CODEC names another ("ideal"); fields win.
bench_write_board() {
  local fields="$1"
  if [ -n "${LOOPCHECK_BENCH_CODEC:-}" ]; then
    fields='\tcodec "'"$LOOPCHECK_BENCH_CODEC"'"\n'"$fields"
  fi
  {
    echo "<$build_dir/vboard/board-base.conf>"
    sed -e "s|%STATE%|$board/codec.state|g" -e "s|%SINK%|$board/speaker.wav|g" \
        -e "s|%PCM_OPTIONS%|$fields|" -e "s|%CTL_OPTIONS%||" -e "s|%WRAPPER%|plug|" \
        "$build_dir/vboard/devices.conf.in"
  } >"$board/asound.conf"
}
