# What `cmake --install` puts under the prefix, and the packages CPack makes
# of it (`cmake --build TREE --target package`):
#  - a Windows tree: Tarnwheel-5.0.0-win32.zip (win64 from a 64-bit tree)
#    with bin/Tarnwheel.dll, bin/tarnwheel-read.exe, lib/Tarnwheel.lib,
#    lib/Tarnwheel.def, include/Tarnwheel.h, README.md and LICENSE, and the
#    .NET assembly bin/Tarnwheel.Net.dll with its .config (bindings/dotnet);
#  - natively: libtarnwheel.so.5 with its header and the spdlog sink's,
#    tarnwheel-read and its man page, a pkg-config file and a CMake package,
#    as a .deb and a .tar.gz.

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(TARNWHEEL_PACKAGE_SYSTEM win64)
  else()
    set(TARNWHEEL_PACKAGE_SYSTEM win32)
  endif()
  # The archive unpacks as the module's folder: the DLL and the reader side
  # by side, what a caller links with, and the texts at the top.
  install(TARGETS Tarnwheel tarnwheel-read RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
  install(FILES ${Tarnwheel_DEF_FILE} DESTINATION lib)
  install(FILES ${CMAKE_SOURCE_DIR}/include/Tarnwheel.h DESTINATION include)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  set(TARNWHEEL_PACKAGE_SYSTEM linux-${CMAKE_SYSTEM_PROCESSOR})
  set(TARNWHEEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tarnwheel)

  install(TARGETS tarnwheel EXPORT TarnwheelTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(TARGETS tarnwheel-read RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/include/Tarnwheel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  # The spdlog sink, header-only, found through the CMake package as
  # Tarnwheel::spdlog.
  install(FILES ${CMAKE_SOURCE_DIR}/bindings/spdlog/include/tarnwheel/spdlog_sink.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnwheel COMPONENT development)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarnwheel)

  # The man page is the reader's own --help, so that it follows the options.
  find_program(TARNWHEEL_HELP2MAN help2man)
  if(TARNWHEEL_HELP2MAN)
    set(man ${CMAKE_BINARY_DIR}/man/tarnwheel-read.1)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
    add_custom_command(OUTPUT ${man}
      COMMAND ${TARNWHEEL_HELP2MAN} --no-info --version-string=${PROJECT_VERSION}
              "--name=print and follow Tarnwheel circular log files"
              --output=${man} $<TARGET_FILE:tarnwheel-read>
      DEPENDS tarnwheel-read
      VERBATIM)
    add_custom_target(tarnwheel-read-man ALL DEPENDS ${man})
    install(FILES ${man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    message(STATUS "help2man not found: tarnwheel-read gets no man page")
  endif()

  # pkg-config: `pkg-config --cflags --libs tarnwheel`.
  file(RELATIVE_PATH TARNWHEEL_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" TARNWHEEL_PC_TO_PREFIX "${TARNWHEEL_PC_TO_PREFIX}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/tarnwheel.pc.in
                 ${CMAKE_BINARY_DIR}/pkgconfig/tarnwheel.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/tarnwheel.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  # CMake: find_package(Tarnwheel 5) gives Tarnwheel::tarnwheel.
  include(CMakePackageConfigHelpers)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/TarnwheelConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(EXPORT TarnwheelTargets NAMESPACE Tarnwheel:: DESTINATION ${TARNWHEEL_CMAKE_DIR})
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/TarnwheelConfig.cmake
                ${CMAKE_BINARY_DIR}/cmake/TarnwheelConfigVersion.cmake
          DESTINATION ${TARNWHEEL_CMAKE_DIR})

  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_DEBIAN_PACKAGE_NAME tarnwheel)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The shlibs file, and the trigger that runs ldconfig on install and removal.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
endif()

# A tree built under the sanitizers is for the tests: no packages of it.
if(TARNWHEEL_SANITIZE AND NOT WIN32)
  return()
endif()

set(CPACK_PACKAGE_NAME Tarnwheel)
set(CPACK_PACKAGE_VENDOR "the Tarnwheel authors")
set(CPACK_PACKAGE_CONTACT "the Tarnwheel authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "size-bounded circular log files, written by one call per block")
set(CPACK_PACKAGE_DESCRIPTION "LogDataToDisk appends a block of bytes and a timestamped end marker to a
log file that never grows past its size limit: at the limit, writing starts
again over the oldest data. Every call takes a cross-process lock named
after the file, so any number of threads and processes may log to one file.
tarnwheel-read prints such a log oldest first, summarises it, or follows it.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
# Without their symbol tables and the runtime's debug sections.
set(CPACK_STRIP_FILES ON)
set(TARNWHEEL_PACKAGE_FILE_NAME Tarnwheel-${PROJECT_VERSION}-${TARNWHEEL_PACKAGE_SYSTEM})
set(CPACK_PACKAGE_FILE_NAME ${TARNWHEEL_PACKAGE_FILE_NAME})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)
