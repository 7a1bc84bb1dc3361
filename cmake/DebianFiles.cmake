# Run by CPack once a generator's files are staged: for the .deb packages,
# each package's /usr/share/doc/<package>/copyright and changelog.gz, which
# Debian asks of every package.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

find_program(gzip gzip REQUIRED)
set(changelog ${CPACK_TARNWHEEL_WORK}/changelog.gz)
execute_process(COMMAND ${gzip} -9 -n -c ${CPACK_TARNWHEEL_WORK}/changelog
                OUTPUT_FILE ${changelog} COMMAND_ERROR_IS_FATAL ANY)

foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(staged ${CPACK_TEMPORARY_DIRECTORY}/${component})
  if(NOT package OR NOT EXISTS ${staged})
    message(FATAL_ERROR "component ${component}: no package name, or nothing staged in ${staged}")
  endif()
  # file(COPY), not file(INSTALL): CPack has set DESTDIR for its install.
  file(COPY ${CPACK_TARNWHEEL_WORK}/copyright ${changelog}
       DESTINATION ${staged}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${package}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
