#!/bin/sh
# /init of the guest that tests/kernel/run.sh boots: Debian's arm64 kernel with busybox, alsa-utils
# and loopcheck from its arm64 package. It runs the cases one after the other and leaves what each
# printed, and the loopback's recording, in /share/out (the host's folder, over 9p); the host
# judges them. Nothing here decides a verdict.
#
# The sound cards, as run.sh asks for them:
#   card 1  qemu's HDA controller and codec: the clock. An aplay of zeros keeps its playback
#           substream running at 240-frame periods (align_buffer_size=0 lets it take them).
#   card 0  snd-aloop ("Loopback"), its cables timed by card 1's playback substream
#           (timer_source=1.0.0), not by jiffies (HZ is 250: too coarse for 5 ms periods).
# Cables (device 0 substream N plays into device 1 substream N):
#   0  the feed's ramp into loopcheck's microphone     (feed -> hw:Loopback,0,0 / loopcheck <- 1,0)
#   1  loopcheck's speaker into the recorder           (loopcheck -> 0,1 / recorder <- 1,1)
#   2  the same ramp into the recorder, the time base  (feed -> 0,2 / recorder <- 1,2)
# The feed and the recorder are linked multi devices: both cables of each start at one moment, so
# the recorder's second channel tells the microphone's frame of every sample of its first.

/bin/busybox --install -s
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
# Debian's libraries are split between /lib and /usr/lib (no merged /usr in an unpacked package).
export LD_LIBRARY_PATH=/lib/aarch64-linux-gnu:/usr/lib/aarch64-linux-gnu

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /tmp /share /etc
mount -t tmpfs tmpfs /tmp

say() {
  echo "guest: $*"
}

finish() {
  sync
  umount /share 2>/dev/null
  poweroff -f
}

# insmod every module of a list (one path a line, each after those it needs) that is not loaded
# yet, with the parameters given for it.
load_modules() {
  while read -r path; do
    name="$(basename "$path" .ko | tr - _)"
    [ -d "/sys/module/$name" ] && continue
    case "$name" in
    snd_hda_intel) params="index=1 align_buffer_size=0" ;;
    snd_aloop) params="index=0 timer_source=1.0.0 pcm_substreams=4" ;;
    *) params="" ;;
    esac
    # shellcheck disable=SC2086 # the parameters are separate words
    insmod "$path" $params || say "insmod $path $params failed"
  done <"$1"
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

# The devices as a board engineer's asound.conf would name them: "default" the loopback cables
# through plug; with "board", "hw:0"'s controls are the codec's (the project's control plugin),
# without it they are the kernel card 0's own.
write_asound_conf() {
  {
    if [ "$1" = board ]; then
      cat <<'EOF'
ctl_type.vcodec {
	lib "/opt/loopcheck-test/libvboard_ctl.so"
}
ctl.!hw {
	@args [ CARD ]
	@args.CARD {
		type string
		default "0"
	}
	type vcodec
	state "/tmp/codec.state"
}
EOF
    fi
    cat <<'EOF'
pcm.!default {
	type asym
	playback.pcm {
		type plug
		slave.pcm "hw:Loopback,0,1"
	}
	capture.pcm {
		type plug
		slave.pcm "hw:Loopback,1,0"
	}
}
pcm.feed {
	type multi
	slaves.a.pcm "hw:Loopback,0,0"
	slaves.a.channels 1
	slaves.b.pcm "hw:Loopback,0,2"
	slaves.b.channels 1
	bindings.0 { slave a; channel 0; }
	bindings.1 { slave b; channel 0; }
	master 0
}
pcm.recorder {
	type multi
	slaves.a.pcm "hw:Loopback,1,1"
	slaves.a.channels 1
	slaves.b.pcm "hw:Loopback,1,2"
	slaves.b.channels 1
	bindings.0 { slave a; channel 0; }
	bindings.1 { slave b; channel 0; }
	master 0
}
EOF
  } >/etc/asound.conf
  rm -f /tmp/codec.state
}

# start_up NAME: loopcheck alone; its console once it has said its verdict (or after 20 s).
start_up() {
  loopcheck >"/tmp/$1.out" 2>"/tmp/$1.err" &
  pid=$!
  wait_for "[ -s /tmp/$1.out ]" 200 || say "$1: loopcheck printed nothing in 20 s"
  # Whatever it prints just after its verdict belongs to the case too.
  sleep 1
  stop "$pid"
  cp "/tmp/$1.out" "/tmp/$1.err" /share/out/
  say "$1: done"
}

load_modules /etc/loopcheck-test/share.modules
if ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 share /share; then
  say "cannot mount the host's folder (9p)"
  finish
fi
# shellcheck disable=SC1091 # written by run.sh
. /share/in/settings
mkdir -p /share/out

# No sound card at all: the devices of a good asound.conf are not there.
write_asound_conf board
start_up no-card

load_modules /etc/loopcheck-test/sound.modules
wait_for "[ -e /proc/asound/card1/pcm0p ]" 100 || say "no HDA card (card 1)"
wait_for "[ -e /proc/asound/Loopback ]" 100 || say "no loopback card"
cat /proc/asound/cards >/share/out/cards.txt
aplay -q -D plughw:1,0 -t raw -f S16_LE -r 48000 -c 2 --period-size=240 --buffer-size=960 /dev/zero \
  2>/tmp/keep-alive.err &
keep_alive=$!
sleep 1

# "hw:0" is the loopback card itself: none of the codec's controls.
write_asound_conf kernel
start_up kernel-controls

# loopcheck's output cable already held, its other end at 480-frame periods.
write_asound_conf board
arecord -q -D hw:Loopback,1,1 -t raw -f S16_LE -r 48000 -c 1 --period-size=480 --buffer-size=1920 /dev/null \
  2>/tmp/holder.err &
holder=$!
sleep 1
start_up held-geometry
stop "$holder"
cp /tmp/holder.err /share/out/

# The loopback: recorder, then feed, then loopcheck; the recorder ends the case.
write_asound_conf board
cp /share/in/ramp.raw /tmp/ramp.raw
read -r recorder_started _ </proc/uptime
arecord -D recorder -t wav -f S16_LE -r 48000 -c 2 --period-size=240 --buffer-size=480 -d "$RECORD_SECONDS" \
  /tmp/recording.wav 2>/tmp/recorder.err &
recorder=$!
sleep 0.3
aplay -D feed -t raw -f S16_LE -r 48000 -c 2 --period-size=240 --buffer-size=480 /tmp/ramp.raw \
  2>/tmp/feed.err &
feed=$!
sleep 0.3
# Each console line with the guest's time beside it (/proc/uptime), so that the host can place a
# recovery loopcheck reports on the recording.
mkfifo /tmp/console
: >/tmp/loopback.out
: >/tmp/loopback.times
(
  while IFS= read -r line; do
    read -r now _ </proc/uptime
    printf '%s\n' "$line" >>/tmp/loopback.out
    printf '%s %s\n' "$now" "$line" >>/tmp/loopback.times
  done
) </tmp/console &
stamper=$!
loopcheck >/tmp/console 2>/tmp/loopback.err &
loopcheck=$!
if wait_for "[ -s /tmp/loopback.out ]" 200; then
  for sub in pcm0p/sub1 pcm1c/sub0; do
    echo "== $sub"
    cat "/proc/asound/Loopback/$sub/hw_params" "/proc/asound/Loopback/$sub/status"
  done >/share/out/loopback-streams.txt 2>&1
fi
wait "$recorder"
stop "$loopcheck" "$feed"
wait "$stamper" 2>/dev/null
echo "$recorder_started" >/tmp/recorder-started
cp /tmp/recording.wav /tmp/recorder.err /tmp/feed.err /tmp/loopback.out /tmp/loopback.times /tmp/loopback.err \
  /tmp/recorder-started /tmp/keep-alive.err /share/out/
say "loopback: done"

stop "$keep_alive"
dmesg >/share/out/dmesg.txt
echo finished >/share/out/finished
finish
