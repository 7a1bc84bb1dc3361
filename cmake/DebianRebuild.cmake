# Run by CPack after the .deb packages are made, before the checksums: each
# package is made again by dpkg-deb from its own files, so that
#  - its members and files carry the build's one time and normal modes
#    (CPack writes the .deb's own members with the modes the umask gave its
#    temporary files, and the times they were written at), owned by root;
#  - the library's package runs ldconfig by a trigger, as Debian does, once
#    for all packages installed together: CPack gives a package with a
#    shared library under /usr/lib maintainer scripts that call ldconfig
#    themselves, which are left out.
# The files and the control fields stay as CPack made them.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

find_program(dpkg_deb dpkg-deb REQUIRED)
foreach(deb ${CPACK_PACKAGE_FILES})
  get_filename_component(name ${deb} NAME)
  string(REGEX REPLACE "_.*" "" package ${name})
  set(tree ${CPACK_TARNWHEEL_WORK}/deb/${package})
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree})
  execute_process(COMMAND ${dpkg_deb} --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  if(package STREQUAL CPACK_DEBIAN_RUNTIME_PACKAGE_NAME)
    file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
    file(WRITE ${tree}/DEBIAN/triggers "activate-noawait ldconfig\n")
  endif()
  execute_process(COMMAND chmod -R u=rwX,go=rX ${tree} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND find ${tree} -exec touch -h -d @$ENV{SOURCE_DATE_EPOCH} {} +
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${dpkg_deb} --root-owner-group -Zgzip --build ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endforeach()
