#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine needs to build, run and test loopcheck.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libasound2-dev libsndfile1-dev
  googletest libgtest-dev libgmock-dev
  alsa-utils util-linux valgrind
  clang-format
  clang-tidy-14 cppcheck
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
