#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine needs to build, run and test loopcheck: the native
# tool chain and libraries, the analysers, the AArch64 cross build (the arm64 architecture, the
# cross compiler, the arm64 libraries and qemu-user to run its tests), the packaging tools, the
# real-kernel test's qemu-system and LAVA dispatcher, and the benchmarks' tools.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config file
  libasound2-dev libsndfile1-dev
  # loopcheck-measure: the spectrum and the JSON report.
  libfftw3-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev
  alsa-utils util-linux valgrind
  clang-format
  clang-tidy-14 cppcheck
  # The AArch64 build and its tests under user-mode emulation.
  g++-aarch64-linux-gnu qemu-user
  libasound2-dev:arm64 libsndfile1-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libfftw3-dev:arm64
  libasan8:arm64 libubsan1:arm64 libtsan2:arm64
  # The libraries of the arm64 alsabat and alsaloop the cross build's tests start (that alsa-utils
  # cannot be installed beside the amd64 one: scripts/test-arm.sh fetches it into the build folder).
  libfftw3-single3:arm64 libsamplerate0:arm64
  # Debian packages: dpkg-shlibdeps, lintian, and man to read the manual page.
  dpkg-dev lintian man-db
  # The benchmark: load, real-time latency and the picture.
  stress-ng rt-tests gnuplot-nox
  # The real-kernel test (tests/kernel): qemu-system-aarch64, the initramfs, the modules' needs
  # (lava-dispatcher, which runs it, is installed below). busybox runs the test definition's
  # script as a board with busybox would (tests/lava).
  qemu-system-arm cpio kmod busybox
  # The third-party real-time clients of bench/clients.sh: JACK's server, jack_connect, jack_lsp
  # (its debconf question on real-time limits is answered with the default: no).
  jackd2
)

# Installed without its recommends (a server's worth of tools the local lava-run does not use).
NO_RECOMMENDS_PACKAGES=(lava-dispatcher)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

# The :arm64 packages come from Debian's multiarch archive.
added_architecture=0
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
  added_architecture=1
fi

# not_installed PACKAGE...: those of them dpkg does not have installed.
not_installed() {
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      echo "$package"
    fi
  done
}
mapfile -t missing < <(not_installed "${PACKAGES[@]}")
mapfile -t missing_no_recommends < <(not_installed "${NO_RECOMMENDS_PACKAGES[@]}")

if [ "${#missing[@]}" -gt 0 ] || [ "${#missing_no_recommends[@]}" -gt 0 ] || [ "$added_architecture" -eq 1 ]; then
  $SUDO apt-get update -qq
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
if [ "${#missing_no_recommends[@]}" -gt 0 ]; then
  echo "Installing without recommends: ${missing_no_recommends[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing_no_recommends[@]}"
fi
