# The programs the tests start, of the architecture the build is for.
#
# A native build starts its own programs and the machine's alsa-utils as they are. A cross build
# starts its own programs under CMAKE_CROSSCOMPILING_EMULATOR, and the alsa-utils programs a test
# starts (aplay, arecord, amixer, alsabat, speaker-test; alsaloop for the bench) load this build's
# codec plugins through libasound, so they must be of the target architecture too: the target's
# alsa-utils package, which cannot be installed beside the machine's own, unpacked into
# LOOPCHECK_TARGET_ALSA_UTILS by scripts/test-arm.sh before it configures, and run under the
# emulator; its libraries are the target's multiarch packages (scripts/install-deps.sh).
#
# Every launcher is a shell script that execs the emulator: the launched process keeps the pid a
# test signals, stalls and watches in /proc.
#
# loopcheck_target_program(<var> <target>): a path that runs <target>'s program here, in <var>.
# LOOPCHECK_TARGET_TOOLS_PATH: the folder of the target's alsa-utils launchers, put first on the
#   PATH of every test (loopcheck_target_tools_environment); empty in a native build.

set(LOOPCHECK_TARGET_TOOLS_PATH "")
set(LOOPCHECK_LAUNCHER_DIR ${PROJECT_BINARY_DIR}/emulated)

function(loopcheck_target_program var target)
  if(NOT CMAKE_CROSSCOMPILING)
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(launcher ${LOOPCHECK_LAUNCHER_DIR}/${target})
  set(${var} ${launcher} PARENT_SCOPE)
  # One launcher per program, however many tests start it.
  get_property(generated GLOBAL PROPERTY LOOPCHECK_GENERATED_LAUNCHERS)
  if(target IN_LIST generated)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY LOOPCHECK_GENERATED_LAUNCHERS ${target})
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emulator)
  file(GENERATE OUTPUT ${launcher}
       CONTENT "#!/bin/sh\nexec \"${emulator}\" \"$<TARGET_FILE:${target}>\" \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()

# loopcheck_target_tools_environment(<var>): test properties that put the target's alsa-utils
# first on PATH (nothing in a native build).
function(loopcheck_target_tools_environment var)
  if(LOOPCHECK_TARGET_TOOLS_PATH)
    set(${var} ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${LOOPCHECK_TARGET_TOOLS_PATH}" PARENT_SCOPE)
  else()
    set(${var} "" PARENT_SCOPE)
  endif()
endfunction()

if(NOT CMAKE_CROSSCOMPILING)
  return()
endif()

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "A cross build runs its tests under an emulator: set CMAKE_CROSSCOMPILING_EMULATOR "
                      "(cmake/toolchain-aarch64-linux-gnu.cmake sets qemu-aarch64)")
endif()

set(LOOPCHECK_TARGET_ALSA_UTILS ${LOOPCHECK_LAUNCHER_DIR}/alsa-utils-${LOOPCHECK_DEB_ARCH} CACHE PATH
    "The target's alsa-utils package, unpacked (scripts/test-arm.sh fetches it)")
set(alsa_utils_root ${LOOPCHECK_TARGET_ALSA_UTILS})
if(NOT EXISTS ${alsa_utils_root}/usr/bin/aplay)
  # The build goes on; the tests that start alsa-utils fail, saying the program is missing.
  message(WARNING "alsa-utils:${LOOPCHECK_DEB_ARCH} is not unpacked in ${alsa_utils_root}: "
                  "scripts/test-arm.sh fetches it there before it configures")
endif()

# alsabat's launcher preloads fftw_estimate_preload (tests/support/CMakeLists.txt: a minute less
# planning under emulation); QEMU_SET_ENV reaches the emulated program alone. The launchers are
# written when the build is generated, once that target is declared.
set(alsabat_environment "QEMU_SET_ENV=LD_PRELOAD=$<TARGET_FILE:fftw_estimate_preload> ")

set(LOOPCHECK_TARGET_TOOLS_PATH ${LOOPCHECK_LAUNCHER_DIR}/bin)
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emulator)
foreach(tool aplay arecord amixer alsabat speaker-test alsaloop)
  set(environment "")
  if(tool STREQUAL "alsabat")
    set(environment "${alsabat_environment}")
  endif()
  file(GENERATE OUTPUT ${LOOPCHECK_TARGET_TOOLS_PATH}/${tool}
       CONTENT "#!/bin/sh\n${environment}exec \"${emulator}\" \"${alsa_utils_root}/usr/bin/${tool}\" \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
