# find_package(Tarnwheel) gives the imported target Tarnwheel::tarnwheel:
# libtarnwheel.so and the directory of Tarnwheel.h.
include(${CMAKE_CURRENT_LIST_DIR}/TarnwheelTargets.cmake)

# Tarnwheel::spdlog: the spdlog sink, tarnwheel/spdlog_sink.h, which is
# header-only beside the library; spdlog::spdlog comes from the caller's own
# find_package(spdlog).
if(NOT TARGET Tarnwheel::spdlog)
  add_library(Tarnwheel::spdlog INTERFACE IMPORTED)
  set_target_properties(Tarnwheel::spdlog PROPERTIES
    INTERFACE_LINK_LIBRARIES "Tarnwheel::tarnwheel;spdlog::spdlog")
endif()
