# Read by CPack for each generator it runs, before it writes anything.
#
# Every time stamp of the packages is the build's one time
# (cmake/Reproducible.cmake), which CPack and dpkg-deb take from the
# environment.
set(ENV{SOURCE_DATE_EPOCH} "${CPACK_TARNWHEEL_SOURCE_DATE_EPOCH}")

# The .NET assembly is in the .tar.gz alone: no .deb carries it.
if(CPACK_GENERATOR STREQUAL "DEB")
  list(REMOVE_ITEM CPACK_COMPONENTS_ALL dotnet)
endif()
