# Install rules and the Debian package of the programs.
#   cmake --install <build> [--strip]   loopcheck and loopcheck-measure, their manual pages and
#                                       the documentation
#   cpack -G DEB --config <build>/CPackConfig.cmake
#                                       loopcheck_<version>_<arch>.deb, <arch> the target's
# Everything installed belongs to the component "loopcheck", and the package holds that component
# only: the virtual board and the tests are development tools of this tree, never installed.
include(GNUInstallDirs)

set(LOOPCHECK_PACKAGE_MAINTAINER "loopcheck maintainers <loopcheck@example.com>" CACHE STRING
    "Maintainer field of the Debian package: Name <address>")

find_program(LOOPCHECK_GZIP gzip REQUIRED)

# The changelog's newest entry names the version the package carries: a version bump without an
# entry would ship a changelog that contradicts the package.
file(STRINGS ${PROJECT_SOURCE_DIR}/doc/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^loopcheck \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "doc/changelog: the newest entry is \"${changelog_head}\", "
                      "but the project's version is ${PROJECT_VERSION}: add an entry for it")
endif()

# The manual pages and the changelog as Debian wants them: gzip -9, without name or time stamp,
# so that two builds of one source give the same bytes.
set(doc_build_dir ${PROJECT_BINARY_DIR}/doc)
configure_file(${PROJECT_SOURCE_DIR}/doc/loopcheck.1.in ${doc_build_dir}/loopcheck.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/doc/loopcheck-measure.1.in ${doc_build_dir}/loopcheck-measure.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/doc/changelog ${doc_build_dir}/changelog COPYONLY)
add_custom_command(
  OUTPUT ${doc_build_dir}/loopcheck.1.gz ${doc_build_dir}/loopcheck-measure.1.gz ${doc_build_dir}/changelog.gz
  COMMAND ${LOOPCHECK_GZIP} -9nfk loopcheck.1 loopcheck-measure.1 changelog
  DEPENDS ${doc_build_dir}/loopcheck.1 ${doc_build_dir}/loopcheck-measure.1 ${doc_build_dir}/changelog
  WORKING_DIRECTORY ${doc_build_dir}
  COMMENT "Compressing the manual pages and the changelog"
  VERBATIM)
add_custom_target(loopcheck_doc ALL DEPENDS ${doc_build_dir}/loopcheck.1.gz ${doc_build_dir}/loopcheck-measure.1.gz
                                            ${doc_build_dir}/changelog.gz)

install(TARGETS loopcheck loopcheck-measure RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT loopcheck)
install(FILES ${doc_build_dir}/loopcheck.1.gz ${doc_build_dir}/loopcheck-measure.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT loopcheck)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/doc/copyright ${doc_build_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT loopcheck)

# The package's architecture is the target's, not the host's (LOOPCHECK_DEB_ARCH,
# cmake/LoopcheckProcessor.cmake): a cross build makes an arm64 package on an amd64 machine.

set(CPACK_GENERATOR DEB)
# Values reach CPackConfig.cmake as written (the description quotes device names).
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME loopcheck)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${LOOPCHECK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "audio path test for an ALSA board: mic looped to speaker, and measured")
# Lines of the long description stay under 80 columns (Debian policy); dpkg indents them.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "loopcheck proves that a board's sound card records and plays. It opens
the ALSA PCM device \"default\" for capture and for playback (48 kHz, mono,
16-bit, 5 ms periods), sets the codec's mixer on \"hw:0\" and loops the
microphone to the speaker through two real-time tasks (SCHED_FIFO,
priority 80), 20 ms from input to output.

Run it as root (or with CAP_SYS_NICE) on the board and speak into the
microphone. It prints \"Loopback test active\" when both streams run, or
which part failed to start, and loops until a signal ends it (Ctrl-C).
See loopcheck(1).

loopcheck-measure measures the same path through the same driver, with a
PASS or FAIL line per figure, a verdict, JSON and an exit status for a
lab: \"device\" gives each stream's true rate, pointer step, wake-up
lateness and xruns, the mixer's controls and the loopback's latency;
\"path\" plays a 500 Hz tone through a cable from line-out to mic-in and
gives the round-trip latency and the tone's analysis; \"analyse\" reads a
recording. See loopcheck-measure(1).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${LOOPCHECK_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is what the binary links, found by dpkg-shlibdeps (libasound2, libc6, libstdc++6, ...).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Modes that do not follow the umask of whoever builds the package.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};loopcheck;/")
# Read by cpack when it runs: dpkg-shlibdeps has to look at the target's libraries.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/LoopcheckCPackOptions.cmake)
configure_file(${CMAKE_CURRENT_LIST_DIR}/LoopcheckCPackOptions.cmake.in ${CPACK_PROJECT_CONFIG_FILE} @ONLY)
include(CPack)
