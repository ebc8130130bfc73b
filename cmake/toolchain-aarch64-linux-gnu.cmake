# Cross build for the board (AArch64, Debian multiarch): cmake -DCMAKE_TOOLCHAIN_FILE=<this file>
# Needs g++-aarch64-linux-gnu, the :arm64 -dev packages and qemu-user (tests run under it).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries and pkg-config files of the target architecture only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# A plain ctest runs the cross-built tests under user-mode emulation.
# No -L: the multiarch loader and libraries (libc6:arm64) are found in place; pointing -L at the
# cross toolchain's own libc would mix two C libraries in one process.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
