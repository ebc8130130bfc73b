#!/usr/bin/env bash
# loopcheck's arm64 package on the Linux kernel's own ALSA stack, run as a LAVA job: lava-run
# boots Debian's arm64 kernel under qemu-system-aarch64 on LAVA's qemu device type
# (lava/jobs/qemu-arm64.yaml), its sound cards qemu's HDA controller (the clock) and snd-aloop
# (the cables), and runs the test definition labs run (lava/loopcheck.yaml) for each case: the
# start-up verdicts (good devices, no card, the output already held at another geometry, "hw:0"
# without the codec's controls), a loopback of about 25 s judged on a time base in the guest, and
# loopcheck-measure's device and path on a cable that loops loopcheck's output back to its input.
# See tests/kernel/README.md.
#
# Usage: tests/kernel/run.sh
# Downloads (apt-get download, never installed here) and the initramfs's base are kept in
# $LOOPCHECK_BUILD_DIR/kernel-test (build/kernel-test), so a second run downloads nothing.
# The arm64 program, the control plugin and the judge come from the AArch64 build
# ($LOOPCHECK_ARM_BUILD_DIR, build-arm, made by scripts/test-arm.sh); without one, a build of just
# those in build/kernel-test/build-arm. LOOPCHECK_KERNEL_JOB picks another job (one that names
# the same cases). Exits non-zero when a test case fails or an expected one is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR="${LOOPCHECK_BUILD_DIR:-build}"
mkdir -p "$BUILD_DIR/kernel-test"
WORK="$(cd "$BUILD_DIR/kernel-test" && pwd)"
ARM_BUILD_DIR="${LOOPCHECK_ARM_BUILD_DIR:-build-arm}"
JOB="${LOOPCHECK_KERNEL_JOB:-lava/jobs/qemu-arm64.yaml}"

RAMP_SECONDS=34     # the ramp the rig feeds: outlasts the job's 26 s recording
# lava-run's whole run, wall time: past the job's own timeout (10 minutes), so that LAVA ends a
# stuck job itself and says where.
LAVA_SECONDS=660

started=$SECONDS

fail() {
  echo "kernel test: $*" >&2
  exit 1
}
note() {
  echo "kernel test: $*"
}

for tool in qemu-system-aarch64 cpio gzip apt-get dpkg-deb modinfo perl aarch64-linux-gnu-readelf git lava-run; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
/usr/bin/python3 -c 'import yaml' 2>/dev/null ||
  fail "Debian's python3 with python3-yaml is missing (scripts/install-deps.sh installs lava-dispatcher, which brings it)"
# lava-run needs root: it unpacks and packs the initramfs as it is, and keeps its scratch files
# under /var/lib/lava.
[ "$(id -u)" -eq 0 ] || fail "lava-run runs as root: run this as root"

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
cmake --build "$arm_build" -j"$(nproc)" --target loopcheck loopcheck-measure loopcheck_doc vboard_ctl ramp_judge >/dev/null
deb_dir="$WORK/deb"
rm -rf "$deb_dir"
mkdir -p "$deb_dir"
cpack -G DEB --config "$arm_build/CPackConfig.cmake" -B "$deb_dir" >/dev/null
rm -rf "$deb_dir/_CPack_Packages"
loopcheck_deb="$(ls "$deb_dir"/loopcheck_*_arm64.deb)"
plugin="$arm_build/vboard/ctl/libvboard_ctl.so"
judge="$arm_build/tools/ramp_judge"
[ -f "$plugin" ] || fail "the control plugin $plugin was not built"
[ -f "$judge" ] || fail "the judge $judge was not built"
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

# The guest's programs and libraries (the judge's libsndfile with its codecs), and whatever
# loopcheck's package depends on.
guest_packages=(busybox-static:arm64 libc6:arm64 libgcc-s1:arm64 libstdc++6:arm64 libasound2:arm64 libasound2-data
  alsa-utils:arm64 libsndfile1:arm64 libflac12:arm64 libmp3lame0:arm64 libmpg123-0:arm64 libogg0:arm64
  libopus0:arm64 libvorbis0a:arm64 libvorbisenc2:arm64)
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
# The kernel and the initramfs's base (programs, libraries, modules, the ramp), kept between runs.

kernel_version="$(basename "$kernel_deb" | sed 's/^linux-image-\(6\.1\.0-[0-9]*-arm64\)_.*/\1/')"
# Made again when a package or this script (which lays the base out) changes.
base_key="$(printf '%s\n' "$(basename "$kernel_deb")" "${guest_debs[@]##*/}" "$(sha256sum <tests/kernel/run.sh)" |
  sha256sum | cut -c1-16)"
base_root="$WORK/base-root"
base_stamp="$WORK/base-$base_key.made"
vmlinuz="$WORK/vmlinuz-$kernel_version"
if [ ! -f "$base_stamp" ] || [ ! -f "$vmlinuz" ]; then
  note "making the initramfs's base ($kernel_version)"
  rm -f "$WORK"/base-*.made "$WORK"/base-*.cpio.gz "$WORK"/vmlinuz-*
  kernel_root="$WORK/kernel-root"
  rm -rf "$kernel_root" "$base_root"
  dpkg-deb -x "$kernel_deb" "$kernel_root"
  for deb in "${guest_debs[@]}"; do
    dpkg-deb -x "$deb" "$base_root"
  done
  # What a run never reads.
  rm -rf "$base_root"/usr/share/{doc,man,locale,info,lintian,bug} "$base_root"/usr/lib/aarch64-linux-gnu/gconv \
    "$base_root"/usr/share/sounds
  # /home: where the driver records the microphone (loopcheck-measure path).
  mkdir -p "$base_root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,run,root,home,etc/loopcheck-rig}
  [ -e "$base_root/bin/sh" ] || ln -s busybox "$base_root/bin/sh"

  # The sound modules, each after those it depends on (modinfo reads an arm64 module too).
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
  : >"$base_root/etc/loopcheck-rig/sound.modules"
  for module in snd-hda-codec-generic snd-hda-intel snd-aloop; do
    list_module "$module" "$base_root/etc/loopcheck-rig/sound.modules"
  done

  # The rig's ramp, two channels, both the ramp: frame n holds n mod 65536, 16-bit little-endian.
  mkdir -p "$base_root/usr/share/loopcheck-rig"
  perl -e 'my $n = $ARGV[0]; for (my $f = 0; $f < $n; $f += 65536) {
      my $count = $n - $f < 65536 ? $n - $f : 65536;
      print pack("v*", map { ($_, $_) } 0 .. $count - 1); }' $((RAMP_SECONDS * 48000)) \
    >"$base_root/usr/share/loopcheck-rig/ramp.raw"

  cp "$kernel_root/boot/vmlinuz-$kernel_version" "$vmlinuz.part"
  mv "$vmlinuz.part" "$vmlinuz"
  rm -rf "$kernel_root"
  touch "$base_stamp"
fi

# ---------------------------------------------------------------------------------------------
# This run's initramfs: the base, /init, the rig, and loopcheck as a board gets it.

run_root="$WORK/run-root"
rm -rf "$run_root"
cp -al "$base_root" "$run_root"
dpkg-deb -x "$loopcheck_deb" "$run_root"
install -m 0755 tests/kernel/init.sh "$run_root/init"
install -m 0755 tests/kernel/rig.sh "$run_root/usr/sbin/loopcheck-rig"
install -D -m 0644 "$plugin" "$run_root/usr/lib/loopcheck-rig/libvboard_ctl.so"
install -m 0755 "$judge" "$run_root/usr/bin/ramp_judge"

# Every library the arm64 programs need, and those they need in turn, is in the guest (a missing
# one would only show as a program that does not start).
find_library() {
  compgen -G "$run_root/lib/aarch64-linux-gnu/$1" || compgen -G "$run_root/usr/lib/aarch64-linux-gnu/$1"
}
declare -A checked=()
to_check=("$run_root/usr/bin/loopcheck" "$run_root/usr/lib/loopcheck-rig/libvboard_ctl.so" "$run_root/usr/bin/ramp_judge"
  "$run_root/usr/bin/aplay" "$run_root/usr/bin/arecord")
while [ "${#to_check[@]}" -gt 0 ]; do
  binary="${to_check[0]}"
  to_check=("${to_check[@]:1}")
  for library in $(aarch64-linux-gnu-readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ -n "${checked[$library]:-}" ] && continue
    checked[$library]=1
    path="$(find_library "$library" | head -n 1)" ||
      fail "$library, which $(basename "$binary") needs, is in none of the guest's packages"
    to_check+=("$(readlink -f "$path")")
  done
done

ramdisk="$WORK/initramfs.cpio.gz"
(cd "$run_root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet | gzip -1) >"$ramdisk.part"
mv "$ramdisk.part" "$ramdisk"
rm -rf "$run_root"

# ---------------------------------------------------------------------------------------------
# The LAVA job. The definitions come from git, as on a lab's server: a repository of this tree's
# lava/ folder as it is now (committed or not).

lava="$WORK/lava"
rm -rf "$lava"
mkdir -p "$lava/definitions"
cp -r lava "$lava/definitions/"
git -C "$lava/definitions" init -q
git -C "$lava/definitions" add -A
git -C "$lava/definitions" -c user.name=loopcheck -c user.email=loopcheck@localhost commit -q -m "lava/ of the tree under test"
/usr/bin/python3 tests/kernel/lava-job.py render "$JOB" "$lava" "$vmlinuz" "$ramdisk" "$lava/definitions"
prepared=$((SECONDS - started))

# lava-run keeps its scratch files under /var/lib/lava/dispatcher/tmp/JOB-ID whatever
# --output-dir says: a job id of this run's own keeps parallel runs apart.
job_id="$$"
scratch="/var/lib/lava/dispatcher/tmp/$job_id"
rm -rf "$scratch"
# A qemu that lava-run left behind (it runs in a session of its own, out of timeout's reach) is
# found by the scratch folder on its command line.
end_leftovers() {
  local file pid command_line
  for file in /proc/[0-9]*/cmdline; do
    pid="${file#/proc/}"
    pid="${pid%/cmdline}"
    command_line="$({ tr '\0' ' ' <"$file"; } 2>/dev/null || true)"
    if [ "$pid" != $$ ] && [[ "$command_line" == *"$scratch/"* ]]; then
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$scratch"
}
trap end_leftovers EXIT

log="$lava/lava-run.log"
note "running $JOB with lava-run (log: $log)"
booted=$SECONDS
lava_status=0
timeout -k 10 "$LAVA_SECONDS" lava-run --job-id "$job_id" --output-dir "$lava/output" --device "$lava/device.yaml" \
  "$lava/job.yaml" </dev/null >"$log" 2>&1 || lava_status=$?
lava_time=$((SECONDS - booted))
[ "$lava_status" -eq 0 ] || note "lava-run exited $lava_status$([ "$lava_status" -ne 124 ] || echo ": stopped after $LAVA_SECONDS s")"

# ---------------------------------------------------------------------------------------------
# The results: every test case LAVA recorded, and every one the job must give.

expected=()
for name in no-card kernel-controls held-geometry; do
  expected+=("$name:setup" "$name:verdict")
done
for case in setup verdict loopback-rig loopback-latency-min loopback-latency-max loopback-outside-window \
  loopback-unexplained-changes loopback-unexplained-gaps loopback-sound loopback-console; do
  expected+=("loopback:$case")
done
# The cable: loopcheck-measure device and path on one snd-aloop cable, looped back to itself.
# Every figure of each report, and where a perfect digital loop clocked by the HDA card fixes a
# figure, its range: the pointer moves by whole periods, each task wakes within half a period of
# its interrupt (guest time counts instructions: host load cannot make it late), the loopback's
# latency is 960 frames, the tone comes back as the driver plays it (500 Hz, a peak of 14680:
# -6.97 dBFS), and its round trip is within a period either way (snd-aloop moves the sound a
# period at a time, on the card's ticks, not at the streams' starts).
expected+=(cable:setup cable:verdict cable:measure-device cable:measure-path
  cable:device.loopback.latency_frames=960..960)
for control in pcm pga left_pga_mixer_mic3r right_pga_mixer_mic3r; do
  expected+=("cable:device.mixer.$control")
done
for stream in playback capture; do
  expected+=("cable:device.$stream.rate_hz" "cable:device.$stream.pointer_step_min_frames=240..240"
    "cable:device.$stream.pointer_step_max_frames" "cable:device.$stream.xruns" "cable:path.$stream.xruns")
  for late in median p99 max; do
    expected+=("cable:device.$stream.wakeup_late_${late}_us=0..2500")
  done
done
expected+=(cable:path.path.tone_heard cable:path.path.latency_frames=-240..240
  cable:path.tone.frequency_hz=499.999..500.001 cable:path.tone.level_dbfs=-6.98..-6.97 cable:path.tone.thdn_db
  cable:path.tone.snr_db cable:path.tone.glitches cable:path.tone.dropouts cable:path.tone.first_frame)
results_status=0
/usr/bin/python3 tests/kernel/lava-job.py results "$log" "${expected[@]}" >"$lava/results.txt" || results_status=$?

console="$lava/console.log"
/usr/bin/python3 tests/kernel/lava-job.py console "$log" >"$console"
# What only the cable's console shows: each stream's rate holds 48000 Hz, the HDA card's, within
# its +- bound, and the loopback's latency is that of linked streams.
awk '/^<LAVA_SIGNAL_STARTRUN [0-9]+_cable / { on = 1 }
  /^<LAVA_SIGNAL_ENDRUN / { on = 0 }
  on && /^PASS  (playback|capture) rate / {
    bound = $0
    sub(/.*\(/, "", bound)
    sub(/\).*/, "", bound)
    split(bound, word, " ")
    ppm = word[1] + 0
    result = (ppm < 0 ? -ppm : ppm) <= word[4] + 0 ? "pass" : "fail"
    printf "%-16s %-30s %-5s %s\n", "cable", "console: " $2 " rate", result, bound " ppm"
    rates++
    failed += result == "fail"
  }
  on && /^PASS  loopback latency +960 frames .*, linked / {
    printf "%-16s %-30s %-5s %s\n", "cable", "console: loopback latency", "pass", "960 frames, linked"
    linked = 1
  }
  END {
    if (rates != 2) { printf "%-16s %-30s missing\n", "cable", "console: rate"; failed++ }
    if (!linked) { printf "%-16s %-30s missing\n", "cable", "console: loopback latency"; failed++ }
    exit failed != 0
  }' "$console" >>"$lava/results.txt" || results_status=1
echo "--- the loopback and the cable, as the guest reported them (all it printed: $console)"
# From the loopback's definition on: the script's lines, the judge's figures, loopcheck-measure's
# reports.
awk '/^<LAVA_SIGNAL_STARTRUN [0-9]+_loopback / { on = 1 }
  on && /^loopcheck-lava: / { print; figures = /the judge.s figures:$/; next }
  on && figures && /^[a-z_]+: / { print; next }
  on && /^(PASS  |FAIL  |      )[A-Za-z]|^loopcheck-measure [a-z]+: / { print; next }
  { figures = 0 }' "$console"
# When LAVA itself failed (a boot, a timeout), what the guest printed last and what LAVA said.
if [ "$lava_status" -ne 0 ] || ! grep -qE '^lava +job +pass' "$lava/results.txt"; then
  echo "--- the guest's last lines:"
  tail -n 20 "$console"
  echo "--- LAVA's errors (the whole job's log: $log):"
  grep -E '"lvl": "(error|exception)"' "$log" | tail -n 5 || true
fi
echo "--- real kernel ($kernel_version, $(basename "$loopcheck_deb")) through lava-run: prepared in ${prepared} s," \
  "lava-run ran ${lava_time} s, $((SECONDS - started)) s in all"
cat "$lava/results.txt"
[ "$results_status" -eq 0 ] && [ "$lava_status" -eq 0 ]
