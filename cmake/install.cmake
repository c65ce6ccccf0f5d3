# Installation: the public header, the shared library and the host tool in
# the GNUInstallDirs places, a CMake package and a pkg-config file for hosts,
# the plot tool, the man pages and the licences; and the zip for Windows. The
# static library of the internals is not installed: it would carry the
# collector's and spdlog's symbols into hosts.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZELK_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/zelkperf_collect")

set_target_properties(zelkperf_collect PROPERTIES
  VERSION "${PROJECT_VERSION}"
  EXPORT_NAME zelkperf_collect)
if(NOT WIN32)
  set_target_properties(zelkperf_collect PROPERTIES SOVERSION "${PROJECT_VERSION_MAJOR}")
endif()

install(TARGETS zelkperf_collect EXPORT zelkperf_collectTargets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES include/zelkperf_collect.h DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
if(TARGET zelkperf-host)
  install(TARGETS zelkperf-host RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()
if(WIN32)
  # The module-definition file, and the import library for MSVC's linker made
  # from it (llvm-dlltool writes the short import members link.exe reads).
  # MinGW hosts link the libzelkperf_collect.dll.a of the build.
  set(ZELK_DEF "${PROJECT_SOURCE_DIR}/lib/platform/win/zelkperf_collect.def")
  find_program(ZELK_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool REQUIRED)
  add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/zelkperf_collect.lib"
    COMMAND "${ZELK_DLLTOOL}" -m i386:x86-64 -d "${ZELK_DEF}" -D zelkperf_collect.dll
            -l "${PROJECT_BINARY_DIR}/zelkperf_collect.lib"
    DEPENDS "${ZELK_DEF}" VERBATIM)
  add_custom_target(zelkperf_collect_msvc_lib ALL DEPENDS "${PROJECT_BINARY_DIR}/zelkperf_collect.lib")
  install(FILES "${ZELK_DEF}" "${PROJECT_BINARY_DIR}/zelkperf_collect.lib" DESTINATION "${CMAKE_INSTALL_LIBDIR}")
  # The installed binaries are stripped; their debug information is the PDB
  # the linker wrote beside each, which the binary names.
  set(ZELK_STRIPPED "$<TARGET_FILE_NAME:zelkperf_collect>")
  install(FILES "$<TARGET_FILE_DIR:zelkperf_collect>/$<TARGET_FILE_BASE_NAME:zelkperf_collect>.pdb"
    DESTINATION "${CMAKE_INSTALL_BINDIR}")
  if(TARGET zelkperf-host)
    list(APPEND ZELK_STRIPPED "$<TARGET_FILE_NAME:zelkperf-host>")
    install(FILES "$<TARGET_FILE_DIR:zelkperf-host>/$<TARGET_FILE_BASE_NAME:zelkperf-host>.pdb"
      DESTINATION "${CMAKE_INSTALL_BINDIR}")
  endif()
  install(CODE "
    foreach(name ${ZELK_STRIPPED})
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-all
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${name}\" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()")
  # The licences at the top of the zip.
  install(FILES LICENSE THIRD_PARTY_NOTICES DESTINATION .)
  # zelkperf-export for windows_exporter's textfile collector, run with a
  # Python 3 of the machine's own (py -3 tools\zelkperf_export.py).
  install(FILES tools/plot/zelkperf_log.py tools/plot/zelkperf_export.py DESTINATION tools)
endif()
install(FILES README.md DESTINATION "${CMAKE_INSTALL_DOCDIR}")
if(NOT WIN32)
  install(FILES LICENSE THIRD_PARTY_NOTICES DESTINATION "${CMAKE_INSTALL_DOCDIR}")
  if(TARGET zelkperf-host)
    install(FILES docs/man/zelkperf-host.1 docs/man/zelkperf-plot.1 docs/man/zelkperf-export.1 DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  endif()
endif()

install(EXPORT zelkperf_collectTargets
  NAMESPACE zelkperf_collect::
  DESTINATION "${ZELK_CMAKE_PACKAGE_DIR}")
configure_package_config_file(cmake/zelkperf_collectConfig.cmake.in
  "${PROJECT_BINARY_DIR}/zelkperf_collectConfig.cmake"
  INSTALL_DESTINATION "${ZELK_CMAKE_PACKAGE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/zelkperf_collectConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/zelkperf_collectConfig.cmake"
  "${PROJECT_BINARY_DIR}/zelkperf_collectConfigVersion.cmake"
  DESTINATION "${ZELK_CMAKE_PACKAGE_DIR}")

# pkg-config: the prefix is found from the .pc file's own place, so that an
# installed tree can be moved.
set(ZELK_PC_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
file(RELATIVE_PATH ZELK_PC_TO_PREFIX "/prefix/${ZELK_PC_DIR}" "/prefix")
string(REGEX REPLACE "/$" "" ZELK_PC_TO_PREFIX "${ZELK_PC_TO_PREFIX}")
configure_file(cmake/zelkperf_collect.pc.in "${PROJECT_BINARY_DIR}/zelkperf_collect.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/zelkperf_collect.pc" DESTINATION "${ZELK_PC_DIR}")

if(NOT WIN32)
  # zelkperf-plot and zelkperf-export: the drawing and the exporting program
  # and their log reader, each with a launcher in the programs folder that
  # finds them relative to itself.
  set(ZELK_PLOT_DIR "${CMAKE_INSTALL_DATADIR}/zelkperf_collect/plot")
  file(RELATIVE_PATH ZELK_BIN_TO_PLOT "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${ZELK_PLOT_DIR}")
  foreach(ZELK_LAUNCH_PROGRAM zelkperf-plot zelkperf-export)
    string(REPLACE "-" "_" ZELK_LAUNCH_MODULE "${ZELK_LAUNCH_PROGRAM}")
    configure_file(tools/plot/launcher.in "${PROJECT_BINARY_DIR}/${ZELK_LAUNCH_PROGRAM}.installed" @ONLY)
    install(PROGRAMS "${PROJECT_BINARY_DIR}/${ZELK_LAUNCH_PROGRAM}.installed"
      DESTINATION "${CMAKE_INSTALL_BINDIR}" RENAME ${ZELK_LAUNCH_PROGRAM})
  endforeach()
  install(FILES tools/plot/zelkperf_log.py tools/plot/zelkperf_plot.py tools/plot/zelkperf_export.py
    DESTINATION "${ZELK_PLOT_DIR}")
endif()

# The zip for Windows hosts. On Linux the Debian packages are built with
# debhelper from debian/ (scripts/package).
if(WIN32)
  set(CPACK_PACKAGE_NAME "zelkperf_collect")
  set(CPACK_PACKAGE_VENDOR "the zelkperf_collect developers")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Library that a host loads to watch processor, memory, disk and GPU use of the machine and its processes")
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
  set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
  set(CPACK_GENERATOR "ZIP")
  set(CPACK_SYSTEM_NAME "win64")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
endif()
