# find_package(Tarnwheel) gives the imported target Tarnwheel::tarnwheel:
# libtarnwheel.so and the directory of Tarnwheel.h.
include(${CMAKE_CURRENT_LIST_DIR}/TarnwheelTargets.cmake)
