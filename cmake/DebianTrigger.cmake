# Run by CPack after the .deb packages are made, before the checksums. CPack
# gives a package with a shared library under /usr/lib maintainer scripts
# that call ldconfig; Debian runs ldconfig by a trigger instead, once for
# all packages installed together. The library's package is made again with
# the trigger in place of those scripts; its files stay as they are.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

find_program(dpkg_deb dpkg-deb REQUIRED)
foreach(deb ${CPACK_PACKAGE_FILES})
  get_filename_component(name ${deb} NAME)
  if(NOT name MATCHES "^${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}_")
    continue()
  endif()
  set(tree ${CPACK_TARNWHEEL_WORK}/trigger/${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME})
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree})
  execute_process(COMMAND ${dpkg_deb} --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  file(WRITE ${tree}/DEBIAN/triggers "activate-noawait ldconfig\n")
  execute_process(COMMAND ${dpkg_deb} --root-owner-group -Zgzip --build ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endforeach()
