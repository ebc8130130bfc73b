#!/usr/bin/env bash
# loopcheck's arm64 package on the Linux kernel's own ALSA stack: Debian's arm64 kernel booted
# under qemu-system-aarch64, its sound cards qemu's HDA controller (the clock) and snd-aloop (the
# cables), loopcheck unpacked from the arm64 .deb this project makes. Cases: the start-up verdicts
# (good devices, no card, the output already held at another geometry, "hw:0" without the codec's
# controls) and a loopback of about 25 s judged by ramp_judge. See tests/kernel/README.md.
#
# Usage: tests/kernel/run.sh
# Downloads (apt-get download, never installed here) and the initramfs are kept in
# $LOOPCHECK_BUILD_DIR/kernel-test (build/kernel-test), so a second run downloads nothing.
# The arm64 program, the control plugin and the judge come from the AArch64 build
# ($LOOPCHECK_ARM_BUILD_DIR, build-arm, made by scripts/test-arm.sh); without one, a build of just
# those in build/kernel-test/build-arm. Exits non-zero when a case fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
BUILD_DIR="${LOOPCHECK_BUILD_DIR:-build}"
mkdir -p "$BUILD_DIR/kernel-test"
WORK="$(cd "$BUILD_DIR/kernel-test" && pwd)"
ARM_BUILD_DIR="${LOOPCHECK_ARM_BUILD_DIR:-build-arm}"

RECORD_SECONDS=26   # the loopback case's recording, in guest time
FEED_SECONDS=34     # the ramp fed: outlasts the recording, started just after it
MIN_SOUND_SECONDS=20
QEMU_SECONDS=240    # the whole guest run, wall time
WINDOW_MIN=720
WINDOW_MAX=960
# Where the loopback must sit on this card: loopcheck links its two streams, which start on one
# frame of the timer both cables share, so the speaker carries the microphone 960 frames late.
PLACED_MIN=960

started=$SECONDS

fail() {
  echo "kernel test: $*" >&2
  exit 1
}
note() {
  echo "kernel test: $*"
}

for tool in qemu-system-aarch64 cpio gzip apt-get dpkg-deb modinfo perl aarch64-linux-gnu-readelf; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

# ---------------------------------------------------------------------------------------------
# The arm64 build: loopcheck's package, the control plugin, the judge.

if [ -f "$ARM_BUILD_DIR/CMakeCache.txt" ]; then
  arm_build="$(cd "$ARM_BUILD_DIR" && pwd)"
else
  # No AArch64 build yet: one of its own, which makes only what this test needs (the package's
  # install step then builds nothing more).
  arm_build="$WORK/build-arm"
  if [ ! -f "$arm_build/CMakeCache.txt" ]; then
    cmake -S . -B "$arm_build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOOPCHECK_WERROR=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
  fi
fi
note "arm64 build: $arm_build"
cmake --build "$arm_build" -j"$(nproc)" --target loopcheck loopcheck_doc vboard_ctl ramp_judge >/dev/null
deb_dir="$WORK/deb"
rm -rf "$deb_dir"
mkdir -p "$deb_dir"
cpack -G DEB --config "$arm_build/CPackConfig.cmake" -B "$deb_dir" >/dev/null
rm -rf "$deb_dir/_CPack_Packages"
loopcheck_deb="$(ls "$deb_dir"/loopcheck_*_arm64.deb)"
plugin="$arm_build/vboard/ctl/libvboard_ctl.so"
judge="$arm_build/emulated/ramp_judge"
[ -f "$plugin" ] || fail "the control plugin $plugin was not built"
[ -x "$judge" ] || fail "the judge's launcher $judge is missing"
note "package: $loopcheck_deb"

# ---------------------------------------------------------------------------------------------
# Downloads, kept between runs.

debs="$WORK/debs"
mkdir -p "$debs"

# fetch PACKAGE[:ARCH]: its .deb into $debs unless one is there already.
fetch() {
  local wanted="$1"
  local name="${wanted%%:*}"
  if compgen -G "$debs/${name}_*.deb" >/dev/null; then
    return 0
  fi
  local part="$debs/.part"
  rm -rf "$part"
  mkdir -p "$part"
  note "downloading $wanted"
  local log="$part/apt.log"
  if ! (cd "$part" && timeout 300 apt-get download -q -o Acquire::http::Timeout=30 -o Acquire::Retries=1 \
    "$wanted") >"$log" 2>&1 || ! compgen -G "$part/${name}_*.deb" >/dev/null; then
    cat "$log" >&2
    fail "cannot download the package $wanted (apt-get download $wanted): is the arm64 architecture added and the" \
      "package list up to date (scripts/install-deps.sh)?"
  fi
  mv "$part/${name}"_*.deb "$debs/"
  rm -rf "$part"
}

# The kernel linux-image-arm64 depends on; one already downloaded is kept.
kernel_deb="$(compgen -G "$debs/linux-image-6.1.0-*-arm64_*_arm64.deb" | head -n 1 || true)"
if [ -z "$kernel_deb" ]; then
  kernel_package="$(apt-cache depends linux-image-arm64:arm64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*-arm64\).*/\1/p' | head -n 1)"
  [ -n "$kernel_package" ] ||
    fail "cannot tell which kernel the package linux-image-arm64:arm64 depends on (apt-cache depends); is the" \
      "arm64 architecture added and the package list up to date (scripts/install-deps.sh)?"
  fetch "$kernel_package:arm64"
  kernel_deb="$(compgen -G "$debs/${kernel_package}_*_arm64.deb" | head -n 1)"
fi

# The guest's programs and libraries, and whatever loopcheck's package depends on.
guest_packages=(busybox-static:arm64 libc6:arm64 libgcc-s1:arm64 libstdc++6:arm64 libasound2:arm64 libasound2-data
  alsa-utils:arm64)
depends="$(dpkg-deb --field "$loopcheck_deb" Depends)"
IFS=',' read -r -a dependencies <<<"$depends"
for dependency in "${dependencies[@]}"; do
  name="$(sed 's/^ *//; s/[ (|].*//' <<<"$dependency")"
  [ -n "$name" ] || continue
  case " ${guest_packages[*]} " in
  *" $name:arm64 "* | *" $name "*) ;;
  *) guest_packages+=("$name:arm64") ;;
  esac
done
for package in "${guest_packages[@]}"; do
  fetch "$package"
done
guest_debs=()
for package in "${guest_packages[@]}"; do
  guest_debs+=("$(compgen -G "$debs/${package%%:*}_*.deb" | head -n 1)")
done

# ---------------------------------------------------------------------------------------------
# The kernel and the base initramfs (programs, libraries, modules), kept between runs.

kernel_version="$(basename "$kernel_deb" | sed 's/^linux-image-\(6\.1\.0-[0-9]*-arm64\)_.*/\1/')"
# Made again when a package or this script (which lays the initramfs out) changes.
base_key="$(printf '%s\n' "$(basename "$kernel_deb")" "${guest_debs[@]##*/}" "$(sha256sum <tests/kernel/run.sh)" |
  sha256sum | cut -c1-16)"
base_cpio="$WORK/base-$base_key.cpio.gz"
vmlinuz="$WORK/vmlinuz-$kernel_version"
if [ ! -f "$base_cpio" ] || [ ! -f "$vmlinuz" ]; then
  note "making the guest's initramfs ($kernel_version)"
  rm -f "$WORK"/base-*.cpio.gz "$WORK"/vmlinuz-*
  kernel_root="$WORK/kernel-root"
  base_root="$WORK/base-root"
  rm -rf "$kernel_root" "$base_root"
  dpkg-deb -x "$kernel_deb" "$kernel_root"
  for deb in "${guest_debs[@]}"; do
    dpkg-deb -x "$deb" "$base_root"
  done
  # What a run never reads.
  rm -rf "$base_root"/usr/share/{doc,man,locale,info,lintian,bug} "$base_root"/usr/lib/aarch64-linux-gnu/gconv \
    "$base_root"/usr/share/sounds
  mkdir -p "$base_root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,share,etc/loopcheck-test}
  [ -e "$base_root/bin/sh" ] || ln -s busybox "$base_root/bin/sh"

  # The modules a list needs, each after those it depends on (modinfo reads an arm64 module too).
  module_dir="$kernel_root/lib/modules/$kernel_version"
  declare -A module_path=()
  while read -r path; do
    module_path["$(basename "$path" .ko | tr - _)"]="$path"
  done < <(cd "$module_dir" && find kernel -name '*.ko')
  declare -A listed=()
  list_module() {
    local name="${1//-/_}"
    [ -n "${listed[$name]:-}" ] && return 0
    local path="${module_path[$name]:-}"
    [ -n "$path" ] || fail "the kernel package has no module $1"
    local dependency
    for dependency in $(modinfo -F depends "$module_dir/$path" | tr , ' '); do
      list_module "$dependency" "$2"
    done
    listed[$name]=1
    mkdir -p "$base_root/lib/modules/$kernel_version/$(dirname "$path")"
    cp "$module_dir/$path" "$base_root/lib/modules/$kernel_version/$path"
    echo "/lib/modules/$kernel_version/$path" >>"$2"
  }
  : >"$base_root/etc/loopcheck-test/share.modules"
  : >"$base_root/etc/loopcheck-test/sound.modules"
  for module in virtio_pci 9pnet_virtio 9p; do
    list_module "$module" "$base_root/etc/loopcheck-test/share.modules"
  done
  for module in snd-hda-codec-generic snd-hda-intel snd-aloop; do
    list_module "$module" "$base_root/etc/loopcheck-test/sound.modules"
  done

  (cd "$base_root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet | gzip -1) >"$base_cpio.part"
  cp "$kernel_root/boot/vmlinuz-$kernel_version" "$vmlinuz.part"
  mv "$vmlinuz.part" "$vmlinuz"
  mv "$base_cpio.part" "$base_cpio"
  rm -rf "$kernel_root"
fi

# ---------------------------------------------------------------------------------------------
# This run's part: /init and loopcheck as a board gets it, on top of the base.

run_root="$WORK/run-root"
rm -rf "$run_root"
mkdir -p "$run_root/opt/loopcheck-test"
dpkg-deb -x "$loopcheck_deb" "$run_root"
install -m 0755 tests/kernel/guest-init.sh "$run_root/init"
install -m 0644 "$plugin" "$run_root/opt/loopcheck-test/libvboard_ctl.so"

# Every library the arm64 programs need is in the guest (a missing one would only show as a
# program that does not start).
base_root="$WORK/base-root"
for binary in "$run_root/usr/bin/loopcheck" "$run_root/opt/loopcheck-test/libvboard_ctl.so" \
  "$base_root/usr/bin/aplay" "$base_root/usr/bin/arecord"; do
  for library in $(aarch64-linux-gnu-readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    compgen -G "$base_root/lib/aarch64-linux-gnu/$library" >/dev/null ||
      compgen -G "$base_root/usr/lib/aarch64-linux-gnu/$library" >/dev/null ||
      fail "$library, which $(basename "$binary") needs, is in none of the guest's packages"
  done
done

initrd="$WORK/initrd.gz"
(cd "$run_root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet | gzip -1) >"$WORK/run.cpio.gz"
cat "$base_cpio" "$WORK/run.cpio.gz" >"$initrd"

# The shared folder: the ramp and the settings in, the cases' files out.
share="$WORK/share"
mkdir -p "$share/in"
rm -rf "$share/out"
mkdir -p "$share/out"
ramp="$share/in/ramp.raw"
if [ ! -f "$ramp" ] || [ "$(stat -c %s "$ramp")" -ne $((FEED_SECONDS * 48000 * 4)) ]; then
  # Two channels, both the ramp: frame n holds n mod 65536, 16-bit little-endian.
  perl -e 'my $n = $ARGV[0]; for (my $f = 0; $f < $n; $f += 65536) {
      my $count = $n - $f < 65536 ? $n - $f : 65536;
      print pack("v*", map { ($_, $_) } 0 .. $count - 1); }' $((FEED_SECONDS * 48000)) >"$ramp.part"
  mv "$ramp.part" "$ramp"
fi
echo "RECORD_SECONDS=$RECORD_SECONDS" >"$share/in/settings"
prepared=$((SECONDS - started))

# ---------------------------------------------------------------------------------------------
# The guest run. Guest time counts instructions (-icount): host load slows the run down but
# cannot make the guest's sound late.

console="$WORK/console.log"
note "booting $kernel_version under qemu-system-aarch64 (console: $console)"
booted=$SECONDS
qemu_status=0
timeout -k 10 "$QEMU_SECONDS" qemu-system-aarch64 -M virt -cpu cortex-a57 -smp 1 -m 512M -nographic -nic none \
  -no-reboot -icount shift=0,sleep=off \
  -audiodev none,id=sound -device intel-hda -device hda-duplex,audiodev=sound \
  -virtfs "local,path=$share,mount_tag=share,security_model=none,id=share" \
  -kernel "$vmlinuz" -initrd "$initrd" -append "console=ttyAMA0 rdinit=/init panic=-1 loglevel=2" \
  </dev/null >"$console" 2>&1 || qemu_status=$?
guest_time=$((SECONDS - booted))
out="$share/out"
if [ ! -f "$out/finished" ]; then
  tail -n 40 "$console" >&2
  if [ "$qemu_status" -eq 124 ]; then
    fail "the guest did not finish within $QEMU_SECONDS s (console above)"
  fi
  fail "the guest stopped before it finished (qemu exit status $qemu_status; console above)"
fi

# ---------------------------------------------------------------------------------------------
# Verdicts.

results=()
failed=0
verdict() { # CASE PASS|FAIL DETAIL
  results+=("$(printf '%-40s %s  %s' "$1" "$2" "$3")")
  [ "$2" = PASS ] || failed=1
}
# What a console shows, its line ends visible.
shown() {
  if [ -f "$1" ]; then
    sed -n 'l' "$1" | tr '\n' ' ' | sed 's/\$ *$//; s/\$ /\\n /g'
  else
    echo "(no console)"
  fi
}
start_up_case() { # CASE FILE EXPECTED-LINE
  if cmp -s "$2" <(printf '%s\r\n' "$3"); then
    verdict "$1" PASS "\"$3\""
  else
    verdict "$1" FAIL "expected \"$3\\r\\n\" alone, got: $(shown "$2")"
  fi
}

# The good devices' verdict is the loopback case's first line; any later line must be a recovery.
good_line="$(head -n 1 "$out/loopback.out" 2>/dev/null || true)"
if [ "$good_line" = $'Loopback test active\r' ]; then
  verdict "start-up: good devices" PASS "\"Loopback test active\""
else
  verdict "start-up: good devices" FAIL "expected \"Loopback test active\\r\\n\", got: $(shown "$out/loopback.out")"
fi
start_up_case "start-up: no card" "$out/no-card.out" "Error starting sound driver."
start_up_case "start-up: output held at 480 frames" "$out/held-geometry.out" "Error starting sound driver."
start_up_case "start-up: hw:0 without codec controls" "$out/kernel-controls.out" "Error starting loopback test"

# The loopback. An xrun the kernel reported reaches loopcheck as a stream in the XRUN state (4),
# which it prints when it recovers; each is placed on the recording by the guest's clock, within a
# second either way (the recorder's own start is known only to its launch).
read -r recorder_started <"$out/recorder-started"
recovery_args=()
xruns=0
other_lines=()
while read -r at line; do
  line="${line%$'\r'}"
  case "$line" in
  "Loopback test active") ;;
  "Recovery attempt: 4" | "Recovered? "*)
    if [ "$line" = "Recovery attempt: 4" ]; then
      xruns=$((xruns + 1))
      sample="$(awk -v at="$at" -v from="$recorder_started" 'BEGIN { printf "%d", (at - from) * 48000 }')"
      recovery_args+=(--recovery-at-sample "$((sample > 48000 ? sample - 48000 : 0))-$((sample + 48000))")
    fi
    ;;
  *) other_lines+=("$line") ;;
  esac
done <"$out/loopback.times"

figures="$WORK/loopback-figures.txt"
loopback_detail=""
if [ ! -f "$out/recording.wav" ]; then
  verdict "loopback through kernel devices" FAIL "no recording; recorder: $(tr '\n' ' ' <"$out/recorder.err")"
elif ! timeout 120 "$judge" --time-base "${recovery_args[@]}" --describe "$out/recording.wav" >"$figures" 2>&1; then
  verdict "loopback through kernel devices" FAIL "the judge could not read the recording: $(head -n 3 "$figures")"
else
  figure() { figure_value "$1" "$figures"; }
  problems=()
  [ "$(figure time_base_breaks)" = 0 ] ||
    problems+=("the time base skips $(figure time_base_breaks) times (the feed or the recorder broke)")
  tool_xruns="$(cat "$out/feed.err" "$out/recorder.err" | grep -ciE 'underrun|overrun' || true)"
  [ "$tool_xruns" = 0 ] || problems+=("$tool_xruns xruns of the feed or the recorder")
  [ "$(figure samples_outside_window)" = 0 ] ||
    problems+=("$(figure samples_outside_window) samples outside $WINDOW_MIN..$WINDOW_MAX")
  [ "$(figure changes_without_disturbance)" = 0 ] ||
    problems+=("$(figure changes_without_disturbance) latency changes without a reported xrun")
  [ "$(figure gaps_without_disturbance)" = 0 ] ||
    problems+=("$(figure gaps_without_disturbance) silent gaps without a reported xrun")
  sound="$(figure sound_samples)"
  sound="${sound:-0}"
  [ "$sound" -ge $((MIN_SOUND_SECONDS * 48000)) ] ||
    problems+=("only $sound samples of sound (at least $((MIN_SOUND_SECONDS * 48000)) wanted)")
  [ "${#other_lines[@]}" -eq 0 ] || problems+=("loopcheck printed: ${other_lines[*]}")
  [ "$(figure latency_min_frames)" -ge "$PLACED_MIN" ] 2>/dev/null ||
    problems+=("the latency reached $(figure latency_min_frames) frames, below $PLACED_MIN")
  [ "$(figure window_frames)" = "$WINDOW_MIN..$WINDOW_MAX" ] ||
    problems+=("the judge's window is $(figure window_frames), not $WINDOW_MIN..$WINDOW_MAX")
  loopback_detail="latency $(figure latency_min_frames)..$(figure latency_max_frames) frames (median"
  loopback_detail+=" $(figure latency_median_frames), $(figure latency_median_ms) ms), $((sound / 48000)) s of sound,"
  loopback_detail+=" $(figure latency_changes) changes, $xruns xruns reported"
  if [ "${#problems[@]}" -eq 0 ]; then
    verdict "loopback through kernel devices" PASS "$loopback_detail"
  else
    verdict "loopback through kernel devices" FAIL "$loopback_detail; $(
      IFS=';'
      echo "${problems[*]}"
    )"
  fi
fi

echo "--- the loopback's figures ($figures)"
grep -E '^(time_base|first_sound|sound_samples|stream_recoveries|window|samples_outside|latency|changes|silent|gaps)[a-z_]*: ' \
  "$figures" || true
if [ "$failed" -ne 0 ]; then
  echo "--- the guest's files are in $out; its console: $console"
fi
echo "--- real kernel ($kernel_version, $(basename "$loopcheck_deb")): prepared in ${prepared} s, guest ran ${guest_time} s," \
  "$((SECONDS - started)) s in all"
printf '%s\n' "${results[@]}"
exit "$failed"
