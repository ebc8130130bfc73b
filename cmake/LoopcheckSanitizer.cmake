# LOOPCHECK_SANITIZER: the whole build instrumented by a sanitizer (scripts/test-sanitizer.sh).
#   ""        a plain build
#   address   AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer
#   thread    ThreadSanitizer
# Included by the root before any target exists, so every target of the project gets the flags:
# the program, the driver, the OS layer, the virtual board's plugins, the test support and the tests.
#
# Sets LOOPCHECK_SANITIZER_RUNTIME: the sanitizer's shared runtime, for programs that are not
# instrumented (alsa-utils) but load the instrumented plugins (see tests/support/CMakeLists.txt);
# empty in a plain build.
set(LOOPCHECK_SANITIZER "" CACHE STRING "Sanitizer build: empty (none), address (ASan + UBSan) or thread (TSan)")
set_property(CACHE LOOPCHECK_SANITIZER PROPERTY STRINGS "" address thread)

# LOOPCHECK_TSAN_VARIANTS: ON in a plain native build, which builds the driver and the OS layer a
# second time instrumented for ThreadSanitizer alone (loopcheck_os_tsan, loopcheck_driver_tsan and
# the tests' driver_global_tsan) for the hand-over's stress test (tests/loopback). A sanitizer
# build instruments everything already; a cross build has no ThreadSanitizer under qemu-user
# (doc/testing.md). The variants are built only for what links them.
set(LOOPCHECK_TSAN_VARIANTS OFF)
if(LOOPCHECK_SANITIZER STREQUAL "" AND NOT CMAKE_CROSSCOMPILING)
  set(LOOPCHECK_TSAN_VARIANTS ON)
endif()

# loopcheck_thread_instrumented(<target>): <target> compiled with ThreadSanitizer, and linked
# (or what links it) with its runtime.
function(loopcheck_thread_instrumented target)
  # ThreadSanitizer does not model fences (GCC warns about each one). The hand-over's slots are
  # atomics throughout, so TSan still sees every access; the fences only order them on weakly
  # ordered processors, which no x86 run can show anyway.
  target_compile_options(${target} PRIVATE -fsanitize=thread -g -Wno-tsan)
  target_link_options(${target} PUBLIC -fsanitize=thread)
endfunction()

set(LOOPCHECK_SANITIZER_RUNTIME "")
if(LOOPCHECK_SANITIZER STREQUAL "")
  return()
elseif(LOOPCHECK_SANITIZER STREQUAL "address")
  # A UBSan report ends the process (no recovery), so it fails the test that met it.
  set(sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  set(sanitizer_runtime libasan.so.8)
elseif(LOOPCHECK_SANITIZER STREQUAL "thread")
  set(sanitizer_flags -fsanitize=thread -fno-omit-frame-pointer)
  set(sanitizer_runtime libtsan.so.2)
else()
  message(FATAL_ERROR "LOOPCHECK_SANITIZER=\"${LOOPCHECK_SANITIZER}\" is not known: "
                      "leave it empty, or use address (ASan + UBSan) or thread (TSan)")
endif()

add_compile_options(${sanitizer_flags})
add_link_options(${sanitizer_flags})
# -O1, after the build type's own level: with GCC 12 the instrumented -O2 compiles take twice as
# long (ASan with UBSan: 43 s against 22 s for the largest test file), and -O1 is the level the
# sanitizers' documentation suggests. Every test still runs at its real-time pace.
add_compile_options(-O1)
# GCC's instrumentation brings false -Wmaybe-uninitialized reports (GCC's manual says so; here
# in libstdc++'s <regex>). The plain build, which the test command also runs, keeps the warning.
add_compile_options(-Wno-maybe-uninitialized)
if(LOOPCHECK_SANITIZER STREQUAL "thread")
  # GCC warns that TSan does not model atomic_thread_fence. The loopback slots
  # (HW/HWLoopbackSlot.h) are atomics throughout, so TSan still sees every access; the fences
  # only order them on weakly ordered processors.
  add_compile_options(-Wno-tsan)
endif()

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${sanitizer_runtime}
                OUTPUT_VARIABLE LOOPCHECK_SANITIZER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${LOOPCHECK_SANITIZER_RUNTIME}" OR NOT EXISTS "${LOOPCHECK_SANITIZER_RUNTIME}")
  message(FATAL_ERROR "LOOPCHECK_SANITIZER=${LOOPCHECK_SANITIZER}: ${CMAKE_CXX_COMPILER} does not find "
                      "${sanitizer_runtime} (install its runtime package)")
endif()
get_filename_component(LOOPCHECK_SANITIZER_RUNTIME "${LOOPCHECK_SANITIZER_RUNTIME}" REALPATH)
message(STATUS "Sanitizer build: ${LOOPCHECK_SANITIZER} (runtime ${LOOPCHECK_SANITIZER_RUNTIME})")
