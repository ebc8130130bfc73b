# The names of the processor the build is for, in one place:
#   LOOPCHECK_DEB_ARCH          Debian's architecture (the package, the cross build's alsa-utils)
#   LOOPCHECK_TARGET_FILE_ARCH  what file(1) says of its executables (deliverable and package tests)
# and <build>/target.sh for the shell (bench/common.sh): target_processor, target_deb_arch and
# target_emulator, the command that runs the build's programs here (empty in a native build).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(LOOPCHECK_DEB_ARCH arm64)
  set(LOOPCHECK_TARGET_FILE_ARCH "ARM aarch64")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(LOOPCHECK_DEB_ARCH amd64)
  set(LOOPCHECK_TARGET_FILE_ARCH "x86-64")
else()
  set(LOOPCHECK_DEB_ARCH "${CMAKE_SYSTEM_PROCESSOR}")
  set(LOOPCHECK_TARGET_FILE_ARCH "${CMAKE_SYSTEM_PROCESSOR}")
endif()

set(target_emulator "")
if(CMAKE_CROSSCOMPILING)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " target_emulator)
endif()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/target.sh
     CONTENT "# The processor this build is for (cmake/LoopcheckProcessor.cmake).
target_processor=\"${CMAKE_SYSTEM_PROCESSOR}\"
target_deb_arch=\"${LOOPCHECK_DEB_ARCH}\"
target_emulator=\"${target_emulator}\"
")
