#!/usr/bin/env bash
# Builds loopcheck and makes its Debian package, for this machine or (--arm64) for the board,
# then checks it with lintian.
# Usage: scripts/package.sh [--arm64] [OUT_DIR]
#   OUT_DIR  where loopcheck_<version>_<arch>.deb goes (default: the package build's folder)
# The package build has a folder of its own (build-package, build-package-arm64) without the
# tests and the virtual board, so packaging builds only the program and its manual page.
set -euo pipefail
cd "$(dirname "$0")/.."

arch_args=()
build_dir="${LOOPCHECK_PACKAGE_BUILD_DIR:-build-package}"
if [ "${1:-}" = "--arm64" ]; then
  arch_args=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake)
  build_dir="${LOOPCHECK_PACKAGE_BUILD_DIR:-build-package-arm64}"
  shift
fi
out_dir="${1:-$build_dir}"

bash scripts/install-deps.sh
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOOPCHECK_WERROR=ON \
  -DBUILD_TESTING=OFF -DLOOPCHECK_BUILD_VBOARD=OFF "${arch_args[@]}"
cmake --build "$build_dir" -j"$(nproc)"
mkdir -p "$out_dir"
out_dir="$(cd "$out_dir" && pwd)"
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$out_dir"
rm -rf "$out_dir/_CPack_Packages"

deb="$(ls -t "$out_dir"/loopcheck_*.deb | head -n 1)"
dpkg-deb --info "$deb"
lintian --fail-on error "$deb"
echo "Package: $deb"
