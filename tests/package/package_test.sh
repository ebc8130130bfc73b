#!/usr/bin/env bash
# The Debian package of this build, checked as a board engineer meets it.
# Usage: package_test.sh deb|lintian|contents|board
#   deb       cpack makes the package into the scratch folder (the other checks look at it)
#   lintian   lintian finds no error and no warning but those doc/board-build.md explains
#   contents  the programs, their manual pages and the documentation, and no file of the virtual board
#   board     the installed loopcheck starts its loopback on the virtual board
# Set by CTest (tests/package/CMakeLists.txt): PACKAGE_BUILD_DIR, PACKAGE_TEST_DIR, PACKAGE_NAME,
# PACKAGE_ARCH, PACKAGE_FILE_ARCH, PACKAGE_EMULATOR, PACKAGE_CPACK.
set -euo pipefail

deb_dir="$PACKAGE_TEST_DIR/deb"
deb="$deb_dir/$PACKAGE_NAME"
SKIP=77

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

need_deb() {
  [ -f "$deb" ] || fail "$deb is not there (package.deb makes it)"
}

# Warnings that only apply to a package in Debian's archive; doc/board-build.md ("The Debian package")
# says why each one stays.
EXPLAINED_TAGS=(
)

make_deb() {
  rm -rf "$deb_dir"
  mkdir -p "$deb_dir"
  "$PACKAGE_CPACK" -G DEB --config "$PACKAGE_BUILD_DIR/CPackConfig.cmake" -B "$deb_dir"
  local made
  made="$(cd "$deb_dir" && ls -- *.deb)"
  [ "$made" = "$PACKAGE_NAME" ] || fail "cpack made '$made', not $PACKAGE_NAME"
  dpkg-deb --info "$deb"
}

run_lintian() {
  need_deb
  local suppress
  suppress="$(IFS=,; echo "${EXPLAINED_TAGS[*]}")"
  lintian --display-info --fail-on error,warning ${suppress:+--suppress-tags "$suppress"} "$deb" ||
    fail "lintian reports the errors or warnings above"
  echo "lintian: no error, no unexplained warning"
}

field() {
  dpkg-deb --field "$deb" "$1"
}

check_contents() {
  need_deb
  [ "$(field Package)" = loopcheck ] || fail "Package: $(field Package)"
  [ "$(field Architecture)" = "$PACKAGE_ARCH" ] || fail "Architecture: $(field Architecture), not $PACKAGE_ARCH"
  local depends
  depends="$(field Depends)"
  echo "Depends: $depends"
  [[ "$depends" =~ (^|, )libasound2\  ]] || fail "Depends names no libasound2"
  [[ "$depends" =~ (^|, )libc6\  ]] || fail "Depends names no libc6"
  [ "$(field Section)" = sound ] || fail "Section: $(field Section)"

  # Mode, owner and path of every entry, as dpkg will install them.
  local listing
  listing="$(dpkg-deb --contents "$deb" | awk '{ print $1, $2, $6 }')"
  echo "$listing"
  # Exactly these files, and nothing of the virtual board or the tests.
  local expected="-rw-r--r-- root/root ./usr/share/doc/loopcheck/README.md
-rw-r--r-- root/root ./usr/share/doc/loopcheck/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/loopcheck/copyright
-rw-r--r-- root/root ./usr/share/man/man1/loopcheck-measure.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/loopcheck.1.gz
-rwxr-xr-x root/root ./usr/bin/loopcheck
-rwxr-xr-x root/root ./usr/bin/loopcheck-measure"
  diff <(sort <<<"$expected") <(grep -vE '^d' <<<"$listing" | sort) || fail "the package's files are not the expected ones (diff above)"
  ! grep -E '^d' <<<"$listing" | grep -vE '^drwxr-xr-x root/root ' || fail "folders with other modes (above)"

  # The manual pages are there as man reads them: loopcheck(1), loopcheck-measure(1).
  local root="$PACKAGE_TEST_DIR/root-contents"
  rm -rf "$root"
  dpkg-deb --extract "$deb" "$root"
  local page
  page="$(MANWIDTH=80 man -l "$root/usr/share/man/man1/loopcheck.1.gz")"
  grep -q "loopcheck - prove a board's audio path" <<<"$page" || fail "man -l shows no NAME line for loopcheck"
  page="$(MANWIDTH=80 man -l "$root/usr/share/man/man1/loopcheck-measure.1.gz")"
  grep -q "loopcheck-measure - measure a board's audio path through loopcheck$" <<<"$page" ||
    fail "man -l shows no NAME line for loopcheck-measure"
  local program description
  for program in loopcheck loopcheck-measure; do
    description="$(file -b "$root/usr/bin/$program")"
    echo "usr/bin/$program: $description"
    [[ "$description" == *"$PACKAGE_FILE_ARCH"* ]] || fail "$program is not built for $PACKAGE_FILE_ARCH"
    [[ "$description" == *", stripped"* ]] || fail "$program is not stripped"
  done
  # The installed loopcheck-measure runs with what Depends brings.
  local usage
  # shellcheck disable=SC2086 # the emulator is a command with its arguments, or nothing
  usage="$($PACKAGE_EMULATOR "$root/usr/bin/loopcheck-measure" --help)" ||
    fail "the installed loopcheck-measure does not run"
  grep -q "^usage: loopcheck-measure COMMAND" <<<"$usage" || fail "loopcheck-measure --help prints no usage"
  rm -rf "$root"
}

board_pid=""
stop_board() {
  if [ -n "$board_pid" ] && kill -0 "$board_pid" 2>/dev/null; then
    kill -KILL "$board_pid" 2>/dev/null || true
  fi
}

run_on_board() {
  need_deb
  if ! chrt -f 80 true 2>/dev/null; then
    echo "SKIP: no permission for SCHED_FIFO 80 here (root or CAP_SYS_NICE needed)"
    exit "$SKIP"
  fi
  local work="$PACKAGE_TEST_DIR/board"
  rm -rf "$work"
  mkdir -p "$work/root" "$work/board"
  dpkg-deb --extract "$deb" "$work/root"
  local program="$work/root/usr/bin/loopcheck"
  file -b "$program"

  # A board of its own, built from this build's plugins, so a run of scripts/run.sh in the same
  # tree keeps its speaker recording: the run configuration with a private state and speaker.
  local board="$work/board"
  # shellcheck disable=SC2086 # the emulator is a command with its arguments, or nothing
  $PACKAGE_EMULATOR "$PACKAGE_BUILD_DIR/tools/vboard_config" --out "$board/asound.conf" \
    --state "$board/codec.state" --sink "$board/speaker.wav" --pcm 'mic "sine"' --pcm 'mic_freq 440' \
    --pcm 'mic_level -12'

  local output="$work/stdout"
  trap stop_board EXIT
  # shellcheck disable=SC2086 # the emulator is a command with its arguments, or nothing
  ALSA_CONFIG_PATH="$board/asound.conf" timeout -s KILL 60 $PACKAGE_EMULATOR "$program" >"$output" 2>"$work/stderr" &
  board_pid=$!

  local waited=0
  while ! grep -q "Loopback test active" "$output" && [ "$waited" -lt 300 ]; do
    kill -0 "$board_pid" 2>/dev/null || break
    sleep 0.1
    waited=$((waited + 1))
  done
  sleep 2 # the loop runs on: the speaker fills, the program stays
  echo "--- stdout"
  cat -A "$output"
  echo "--- stderr"
  cat "$work/stderr"
  # A task's report of a stream it recovered while starting may come before the line.
  grep -qx $'Loopback test active\r' "$output" || fail "no line 'Loopback test active' CR LF"
  kill -0 "$board_pid" 2>/dev/null || fail "loopcheck ended by itself"

  kill -TERM "$board_pid"
  local status=0
  wait "$board_pid" || status=$?
  board_pid=""
  [ "$status" -eq $((128 + 15)) ] || fail "loopcheck did not end by SIGTERM (status $status)"

  # The microphone's tone reached the speaker: past the header, the recording is not all zeros.
  local sound
  sound="$(tail -c +4097 "$board/speaker.wav" | tr -d '\0' | wc -c)"
  [ "$sound" -gt 0 ] || fail "the speaker recording is silent"
  echo "the installed loopcheck looped the microphone to the speaker"
  rm -rf "$work"
}

case "${1:-}" in
deb) make_deb ;;
lintian) run_lintian ;;
contents) check_contents ;;
board) run_on_board ;;
*)
  echo "usage: $0 deb|lintian|contents|board" >&2
  exit 2
  ;;
esac
