# shellcheck shell=bash
# What the shell scripts share: scripts/build.sh, scripts/run.sh and bench/common.sh source it.
# Functions only, nothing run: a script may source it whatever it does next.

# figure_value KEY [FILE]: the value of the first line "KEY: value" in FILE, or in standard input
# without one (a judge's figures); nothing when there is none.
figure_value() { sed -n "s/^$1: //p" "${2:--}" | head -n 1; }

# now_ms: the wall clock (CLOCK_REALTIME) in milliseconds.
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# configure_build DIR [CMAKE_ARGUMENT...]: configures the native build in DIR (run from the source
# folder). scripts/build.sh and scripts/run.sh share it, so either builds on what the other built.
configure_build() {
  local dir="$1"
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOOPCHECK_WERROR=ON "$@"
}
