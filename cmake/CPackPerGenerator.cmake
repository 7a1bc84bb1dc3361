# Read by CPack for each generator it runs. The .deb packages leave out the
# documentation component: each carries its Debian copyright and changelog
# instead (cmake/DebianFiles.cmake).
if(CPACK_GENERATOR STREQUAL "DEB")
  list(REMOVE_ITEM CPACK_COMPONENTS_ALL documentation)
endif()
