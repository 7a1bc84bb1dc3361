# Run by CPack after the .tar.gz or .zip is made, before the checksums: the
# archive is written again with nothing of the build's own in it, neither
# the owner of its files nor the time zone (archive_rebuild.py). Without
# python3 the archive stays as CPack made it, which is all right for a
# build of one's own but is no release.
if(NOT CPACK_GENERATOR MATCHES "^(TGZ|ZIP)$")
  return()
endif()
if(NOT CPACK_TARNWHEEL_PYTHON)
  message(WARNING "python3 was not found: ${CPACK_PACKAGE_FILES} carry this build's owners and time zone")
  return()
endif()
execute_process(COMMAND ${CPACK_TARNWHEEL_PYTHON} ${CPACK_TARNWHEEL_ARCHIVE_REBUILD}
                        $ENV{SOURCE_DATE_EPOCH} ${CPACK_PACKAGE_FILES}
                COMMAND_ERROR_IS_FATAL ANY)
