#!/bin/sh
# /init of the initramfs that tests/kernel/run.sh makes for lava/jobs/qemu-arm64.yaml: Debian's
# arm64 kernel with busybox, alsa-utils, loopcheck from its arm64 package and the rig
# (loopcheck-rig). It mounts what the programs need and gives LAVA a shell on the console; the
# job's test definitions do the rest.

/bin/busybox --install -s
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
# Debian's libraries are split between /lib and /usr/lib (no merged /usr in an unpacked package).
export LD_LIBRARY_PATH=/lib/aarch64-linux-gnu:/usr/lib/aarch64-linux-gnu
export HOME=/root

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /tmp /run /root
mount -t tmpfs tmpfs /tmp

# The kernel has shown LAVA its start ("Linux version", a notice, hence loglevel=6); from here on
# only its critical messages reach the console, where they would break into the test shell's lines.
dmesg -n 3

# The prompt the job waits for.
export PS1='loopcheck-rig# '
# A shell with the console as its terminal; when it ends, so does the guest.
setsid cttyhack sh
poweroff -f
