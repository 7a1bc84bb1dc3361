# Run when the development component is installed: writes tarnwheel.pc for
# the prefix it is installed under, and installs it. Set before it:
# TARNWHEEL_PC_TEMPLATE, TARNWHEEL_PC_STAGED (where the file is written
# first), TARNWHEEL_PC_TO_PREFIX (from the file's directory up to the
# prefix), CMAKE_INSTALL_LIBDIR, CMAKE_INSTALL_INCLUDEDIR, PROJECT_VERSION.
#
# An install for real (cmake --install, a .deb) names its prefix, so that
# pkg-config can leave out a system directory such as /usr/include. CPack
# stages an archive in a directory of its own, to be unpacked anywhere: its
# file finds the prefix relative to where it lies.
if(CMAKE_INSTALL_PREFIX MATCHES "/_CPack_Packages/")
  set(TARNWHEEL_PC_PREFIX "\${pcfiledir}/${TARNWHEEL_PC_TO_PREFIX}")
else()
  set(TARNWHEEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
configure_file(${TARNWHEEL_PC_TEMPLATE} ${TARNWHEEL_PC_STAGED} @ONLY)
file(INSTALL ${TARNWHEEL_PC_STAGED} DESTINATION ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
