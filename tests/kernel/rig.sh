#!/bin/sh
# loopcheck-rig COMMAND: the sound devices of the kernel job (lava/jobs/qemu-arm64.yaml) for each
# case of lava/loopcheck.yaml, which calls it as its SETUP and CLEANUP. tests/kernel/README.md
# says what each case proves.
#   board    /etc/asound.conf: "default" the loopback cables through plug, "hw:0"'s controls the
#            codec's (the project's control plugin), and the time base's feed and recorder
#   kernel   the same, but "hw:0"'s controls are the kernel card 0's own: none of the codec's
#   cable    as board, but "default" captures the other end of its own output's cable: a loop
#            cable from the codec's output to its input, for loopcheck-measure path
#   cards    loads the sound modules and starts their clock
#   hold     another client holds loopcheck's output cable at 480-frame periods
#   release  ends that client
#   stop     ends the clock
#
# The sound cards:
#   card 1  qemu's HDA controller and codec: the clock. An aplay of zeros keeps its playback
#           substream running at 240-frame periods (align_buffer_size=0 lets it take them).
#   card 0  snd-aloop ("Loopback"), its cables timed by card 1's playback substream
#           (timer_source=1.0.0), not by jiffies (HZ is 250: too coarse for 5 ms periods).
# Cables (device 0 substream N plays into device 1 substream N):
#   0  the feed's ramp into loopcheck's microphone     (feed -> hw:Loopback,0,0 / loopcheck <- 1,0)
#   1  loopcheck's speaker into the recorder           (loopcheck -> 0,1 / recorder <- 1,1)
#      or, with "cable", back into loopcheck's microphone (loopcheck -> 0,1 / loopcheck <- 1,1)
#   2  the same ramp into the recorder, the time base  (feed -> 0,2 / recorder <- 1,2)
# The feed and the recorder are linked multi devices: both cables of each start at one moment, so
# the recorder's second channel tells the microphone's frame of every sample of its first.

RUN=/run/loopcheck-rig
mkdir -p "$RUN"

say() {
  echo "loopcheck-rig: $*"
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

# running STATUS-FILE: the substream of that /proc/asound status file runs.
running() {
  grep -q 'state: RUNNING' "$1" 2>/dev/null
}

# end NAME: ends the client started as NAME.
end() {
  [ -f "$RUN/$1.pid" ] || return 0
  pid="$(cat "$RUN/$1.pid")"
  kill "$pid" 2>/dev/null
  wait_for "! kill -0 $pid 2>/dev/null" 10 || kill -9 "$pid" 2>/dev/null
  rm -f "$RUN/$1.pid"
}

write_asound_conf() {
  microphone="hw:Loopback,1,0"
  [ "$1" = cable ] && microphone="hw:Loopback,1,1"
  {
    if [ "$1" != kernel ]; then
      cat <<'CONF'
ctl_type.vcodec {
	lib "/usr/lib/loopcheck-rig/libvboard_ctl.so"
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
CONF
    fi
    cat <<CONF
pcm.!default {
	type asym
	playback.pcm {
		type plug
		slave.pcm "hw:Loopback,0,1"
	}
	capture.pcm {
		type plug
		slave.pcm "$microphone"
	}
}
pcm.loopcheck_feed {
	type multi
	slaves.a.pcm "hw:Loopback,0,0"
	slaves.a.channels 1
	slaves.b.pcm "hw:Loopback,0,2"
	slaves.b.channels 1
	bindings.0 { slave a; channel 0; }
	bindings.1 { slave b; channel 0; }
	master 0
}
pcm.loopcheck_recorder {
	type multi
	slaves.a.pcm "hw:Loopback,1,1"
	slaves.a.channels 1
	slaves.b.pcm "hw:Loopback,1,2"
	slaves.b.channels 1
	bindings.0 { slave a; channel 0; }
	bindings.1 { slave b; channel 0; }
	master 0
}
CONF
  } >/etc/asound.conf
  rm -f /tmp/codec.state
  say "asound.conf: $1"
}

# insmod every module of the list (one path a line, each after those it needs) not loaded yet.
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
    insmod "$path" $params || {
      say "insmod $path $params failed"
      return 1
    }
  done <"$1"
}

case "$1" in
board | kernel | cable)
  write_asound_conf "$1"
  ;;
cards)
  load_modules /etc/loopcheck-rig/sound.modules || exit 1
  wait_for "[ -e /proc/asound/card1/pcm0p ]" 100 || {
    say "no HDA card (card 1)"
    exit 1
  }
  wait_for "[ -e /proc/asound/Loopback ]" 100 || {
    say "no loopback card"
    exit 1
  }
  cat /proc/asound/cards
  aplay -q -D plughw:1,0 -t raw -f S16_LE -r 48000 -c 2 --period-size=240 --buffer-size=960 /dev/zero \
    </dev/null >/dev/null 2>"$RUN/clock.err" &
  echo $! >"$RUN/clock.pid"
  wait_for "running /proc/asound/card1/pcm0p/sub0/status" 50 || {
    say "the clock does not run: $(cat "$RUN/clock.err")"
    exit 1
  }
  ;;
hold)
  arecord -q -D hw:Loopback,1,1 -t raw -f S16_LE -r 48000 -c 1 --period-size=480 --buffer-size=1920 \
    /dev/null </dev/null >/dev/null 2>"$RUN/holder.err" &
  echo $! >"$RUN/holder.pid"
  wait_for "running /proc/asound/Loopback/pcm1c/sub1/status" 50 || {
    say "the holder does not run: $(cat "$RUN/holder.err")"
    exit 1
  }
  grep -E '^(period_size|buffer_size)' /proc/asound/Loopback/pcm1c/sub1/hw_params
  ;;
release)
  end holder
  ;;
stop)
  end clock
  ;;
*)
  echo "usage: loopcheck-rig board|kernel|cable|cards|hold|release|stop" >&2
  exit 2
  ;;
esac
