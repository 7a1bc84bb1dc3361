# What `cmake --install` puts under the prefix, and the packages CPack makes
# of it (`cmake --build TREE --target package`), with a SHA256SUMS beside
# them:
#  - a Windows tree: Tarnwheel-5.0.0-win32.zip (win64 from a 64-bit tree)
#    with bin/Tarnwheel.dll, bin/tarnwheel-read.exe, lib/Tarnwheel.lib,
#    lib/Tarnwheel.def, include/Tarnwheel.h, README.txt (for the archive's
#    own files), README.md, docs/ and LICENSE, and the .NET assembly
#    bin/Tarnwheel.Net.dll with its .config (bindings/dotnet);
#  - natively: libtarnwheel.so.5 with its header and the spdlog sink's,
#    tarnwheel-read and its man page, a pkg-config file and a CMake package,
#    the documentation, as four .deb packages, one per component below, and
#    one .tar.gz of everything, with the .NET assembly; and beside them the
#    Python wheel (bindings/python).
#
# The components, each of which but the last is one .deb:
#  - runtime (libtarnwheel5): the shared library;
#  - development (libtarnwheel-dev): the headers (Tarnwheel.h and the spdlog
#    sink's), the libtarnwheel.so link, the pkg-config file and the CMake
#    package;
#  - tools (tarnwheel-tools): tarnwheel-read and its man page;
#  - documentation (tarnwheel-doc): README.md, docs/ and LICENSE under
#    share/doc/tarnwheel, where the man page points;
#  - dotnet: Tarnwheel.Net.dll and its library map under lib/cli/tarnwheel,
#    in the .tar.gz and a plain install alone, where this tree made them.
# Each .deb also carries its Debian copyright and changelog
# (cmake/DebianFiles.cmake). An install rule names its component; a new one
# for a package goes into the same list below and gets the package's name
# and description.

set(CPACK_PACKAGE_CONTACT "the Tarnwheel authors <tarnwheel@example.org>" CACHE STRING
    "the packages' maintainer, as Debian writes one: Name <address>")

# The documentation beside README.md, whose links lead there.
file(GLOB TARNWHEEL_DOCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
file(GLOB TARNWHEEL_DOC_IMAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/images/*.png)

# The packaging scripts see these through CPackConfig.cmake.
set(CPACK_TARNWHEEL_WORK ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${CPACK_TARNWHEEL_WORK})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/ArchiveRebuild.cmake
                              ${CMAKE_SOURCE_DIR}/cmake/Checksums.cmake)
set(CPACK_TARNWHEEL_SOURCE_DATE_EPOCH ${TARNWHEEL_SOURCE_DATE_EPOCH})
# The archives are written again by python3 (cmake/ArchiveRebuild.cmake).
find_package(Python3 COMPONENTS Interpreter)
set(CPACK_TARNWHEEL_PYTHON "${Python3_EXECUTABLE}")
set(CPACK_TARNWHEEL_ARCHIVE_REBUILD ${CMAKE_SOURCE_DIR}/cmake/archive_rebuild.py)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/CPackPerGenerator.cmake)

# What an install put in place comes out again with
# `cmake --build TREE --target uninstall`: the files of install_manifest.txt
# and the directories of the project's own that they leave empty. The
# install writes down its prefix for it (not CPack's, which stage packages).
install(CODE "
  if(NOT CMAKE_INSTALL_PREFIX MATCHES \"/_CPack_Packages/\" AND \"\$ENV{DESTDIR}\" STREQUAL \"\")
    file(WRITE \"${CMAKE_BINARY_DIR}/install_prefix.txt\" \"\${CMAKE_INSTALL_PREFIX}\")
  endif()")
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DTREE=${CMAKE_BINARY_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/Uninstall.cmake
  VERBATIM)

if(WIN32)
  math(EXPR TARNWHEEL_BITS "${CMAKE_SIZEOF_VOID_P} * 8")
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(TARNWHEEL_PACKAGE_SYSTEM win64)
    set(TARNWHEEL_MINGW x86_64-w64-mingw32)
    set(TARNWHEEL_MSVC_PROMPT x64)
    set(TARNWHEEL_DLLTOOL_NOTE "")
  else()
    set(TARNWHEEL_PACKAGE_SYSTEM win32)
    set(TARNWHEEL_MINGW i686-w64-mingw32)
    set(TARNWHEEL_MSVC_PROMPT x86)
    # Only the 32-bit .def names the export with "==" (cmake/ImportLibrary.cmake).
    set(TARNWHEEL_DLLTOOL_NOTE "

(llvm-dlltool, as llvm-mingw has it, may read the .def's \"==\" another way:
with that toolchain, link lib/Tarnwheel.lib, which llvm-dlltool made.)")
  endif()
  # The archive unpacks as the module's folder: the DLL and the reader side
  # by side, what a caller links with, and the texts at the top.
  install(TARGETS Tarnwheel tarnwheel-read RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
  install(FILES ${Tarnwheel_DEF_FILE} DESTINATION lib)
  install(FILES ${CMAKE_SOURCE_DIR}/include/Tarnwheel.h DESTINATION include)
  # The .NET assembly and its library map, shipped and listed only where
  # this tree made them (mcs found).
  if(TARNWHEEL_DOTNET_ASSEMBLY)
    install(FILES ${TARNWHEEL_DOTNET_ASSEMBLY} ${TARNWHEEL_DOTNET_ASSEMBLY}.config DESTINATION bin)
    set(TARNWHEEL_DOTNET_LINES "  bin\\Tarnwheel.Net.dll    the .NET assembly: TarnwheelLog.Write and a trace
                           listener (README.md, docs\\bindings.md)
")
  else()
    set(TARNWHEEL_DOTNET_LINES "")
  endif()
  # Filled in, then given Windows line ends throughout.
  configure_file(${CMAKE_SOURCE_DIR}/cmake/README-windows.txt.in ${CPACK_TARNWHEEL_WORK}/README.txt.unix @ONLY)
  configure_file(${CPACK_TARNWHEEL_WORK}/README.txt.unix ${CPACK_TARNWHEEL_WORK}/README.txt @ONLY
                 NEWLINE_STYLE WIN32)
  install(FILES ${CPACK_TARNWHEEL_WORK}/README.txt ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
          DESTINATION .)
  install(FILES ${TARNWHEEL_DOCS} DESTINATION docs)
  install(FILES ${TARNWHEEL_DOC_IMAGES} DESTINATION docs/images)
  set(CPACK_GENERATOR ZIP)
else()
  set(TARNWHEEL_PACKAGE_SYSTEM linux-${CMAKE_SYSTEM_PROCESSOR})
  set(TARNWHEEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tarnwheel)

  # Shared libraries are not executable (Debian policy 8.1).
  install(TARGETS tarnwheel EXPORT TarnwheelTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
                  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  install(FILES ${CMAKE_SOURCE_DIR}/include/Tarnwheel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          COMPONENT development)
  # The spdlog sink, header-only, found through the CMake package as
  # Tarnwheel::spdlog.
  install(FILES ${CMAKE_SOURCE_DIR}/bindings/spdlog/include/tarnwheel/spdlog_sink.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnwheel COMPONENT development)
  install(TARGETS tarnwheel-read RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarnwheel COMPONENT documentation)
  install(FILES ${TARNWHEEL_DOCS} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarnwheel/docs
          COMPONENT documentation)
  install(FILES ${TARNWHEEL_DOC_IMAGES} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarnwheel/docs/images
          COMPONENT documentation)

  install(FILES ${TARNWHEEL_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  # The .NET assembly, where Debian keeps those of the CLI: one for every
  # architecture.
  if(TARNWHEEL_DOTNET_ASSEMBLY)
    install(FILES ${TARNWHEEL_DOTNET_ASSEMBLY} ${TARNWHEEL_DOTNET_ASSEMBLY}.config
            DESTINATION lib/cli/tarnwheel COMPONENT dotnet)
  endif()
  set(CPACK_TARNWHEEL_WHEEL "${TARNWHEEL_WHEEL}")

  # pkg-config: `pkg-config --cflags --libs tarnwheel`, written when it is
  # installed: with the install's prefix, which pkg-config leaves out of its
  # output where it is a system directory; in the .tar.gz, relative to where
  # the file lies, so that the archive can be unpacked anywhere.
  file(RELATIVE_PATH TARNWHEEL_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" TARNWHEEL_PC_TO_PREFIX "${TARNWHEEL_PC_TO_PREFIX}")
  install(CODE "
    set(TARNWHEEL_PC_TEMPLATE \"${CMAKE_SOURCE_DIR}/cmake/tarnwheel.pc.in\")
    set(TARNWHEEL_PC_STAGED \"${CMAKE_BINARY_DIR}/pkgconfig/tarnwheel.pc\")
    set(TARNWHEEL_PC_TO_PREFIX \"${TARNWHEEL_PC_TO_PREFIX}\")
    set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    include(\"${CMAKE_SOURCE_DIR}/cmake/InstallPkgConfig.cmake\")"
    COMPONENT development)

  # CMake: find_package(Tarnwheel 5) gives Tarnwheel::tarnwheel.
  include(CMakePackageConfigHelpers)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/TarnwheelConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(EXPORT TarnwheelTargets NAMESPACE Tarnwheel:: DESTINATION ${TARNWHEEL_CMAKE_DIR}
          COMPONENT development)
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/TarnwheelConfig.cmake
                ${CMAKE_BINARY_DIR}/cmake/TarnwheelConfigVersion.cmake
          DESTINATION ${TARNWHEEL_CMAKE_DIR} COMPONENT development)

  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_COMPONENTS_ALL runtime development tools documentation)
  if(TARNWHEEL_DOTNET_ASSEMBLY)
    # Left out of the .deb packages by cmake/CPackPerGenerator.cmake.
    list(APPEND CPACK_COMPONENTS_ALL dotnet)
  endif()
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Dependencies from dpkg-shlibdeps; the shlibs file and the ldconfig
  # trigger for the library's package.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtarnwheel${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "size-bounded circular log files, one call per block
LogDataToDisk appends a block of bytes and a timestamped end marker to a
log file that never grows past its size limit: at the limit, writing
starts again over the oldest data. Every call holds a lock on the file
itself while it writes, which every writer of the file meets, whatever
path, user or container it comes with, so any number of threads and
processes may log to one file.

This package holds the shared library.")

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtarnwheel-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
      "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "size-bounded circular log files - development files
LogDataToDisk appends a block of bytes and a timestamped end marker to a
log file that never grows past its size limit.

This package holds what programs build with: the header Tarnwheel.h, the
link to the shared library, a pkg-config file (tarnwheel), a CMake package
(find_package(Tarnwheel)), and a sink for spdlog, tarnwheel/spdlog_sink.h
(the CMake target Tarnwheel::spdlog).")

  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tarnwheel-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_TOOLS_DESCRIPTION "print, summarise and follow Tarnwheel circular log files
tarnwheel-read writes the data of a Tarnwheel log file oldest first,
summarises it (also as JSON), or follows it as writers add to it, without
ever taking the writers' lock or holding them up. It reads the logs of the
Windows DLL and of the Linux library alike.")

  set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_NAME tarnwheel-doc)
  set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_SECTION doc)
  set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_DOCUMENTATION_DESCRIPTION "size-bounded circular log files - documentation
LogDataToDisk appends a block of bytes and a timestamped end marker to a
log file that never grows past its size limit.

This package holds the documentation under /usr/share/doc/tarnwheel: the
call, the file format, tarnwheel-read in full, the bindings, the Linux and
Windows builds and the packaging, as Markdown.")

  # The Debian copyright file (machine-readable, the license of LICENSE) and
  # changelog, which cmake/DebianFiles.cmake puts into each .deb.
  file(READ ${CMAKE_SOURCE_DIR}/LICENSE license)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" found "${license}")
  set(holder "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "^.*\n\n(Permission is hereby granted)" "\\1" license "${license}")
  string(REGEX REPLACE "\n+$" "" license "${license}")
  string(REPLACE "\n\n" "\n.\n" license "${license}")
  string(REPLACE "\n" "\n " license "${license}")
  file(WRITE ${CPACK_TARNWHEEL_WORK}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Tarnwheel

Files: *
Copyright: ${holder}
License: Expat
 ${license}
")
  # The release as a Debian changelog entry, dated as RFC 5322 writes it.
  set(day ${TARNWHEEL_RELEASE_DAY})
  set(year ${TARNWHEEL_RELEASE_YEAR})
  string(SUBSTRING ${TARNWHEEL_RELEASE_MONTH_NAME} 0 3 month_name)
  # The day of the week (0 Sunday): 1 January 1970 was a Thursday.
  math(EXPR weekday "(${TARNWHEEL_RELEASE_DAYS} + 4) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  list(GET weekdays ${weekday} weekday_name)
  file(WRITE ${CPACK_TARNWHEEL_WORK}/changelog
"tarnwheel (${PROJECT_VERSION}) unstable; urgency=medium

  * Tarnwheel ${PROJECT_VERSION}.

 -- ${CPACK_PACKAGE_CONTACT}  ${weekday_name}, ${day} ${month_name} ${year} 00:00:00 +0000
")
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/DebianFiles.cmake)
  list(PREPEND CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/DebianRebuild.cmake)
endif()

# A tree built under the sanitizers is for the tests: no packages of it.
if(TARNWHEEL_SANITIZE AND NOT WIN32)
  return()
endif()

set(CPACK_PACKAGE_NAME Tarnwheel)
set(CPACK_PACKAGE_VENDOR "the Tarnwheel authors")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
# Without their symbol tables and the runtime's debug sections.
set(CPACK_STRIP_FILES ON)
set(TARNWHEEL_PACKAGE_FILE_NAME Tarnwheel-${PROJECT_VERSION}-${TARNWHEEL_PACKAGE_SYSTEM})
set(CPACK_PACKAGE_FILE_NAME ${TARNWHEEL_PACKAGE_FILE_NAME})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)
