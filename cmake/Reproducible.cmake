# What makes two builds of one commit give the same files, byte for byte,
# wherever and by whomever they are made (docs/packaging.md tells how to
# check a release against a rebuild):
#  - one time for every time stamp a file carries (the DLLs' and programs'
#    link time, the members of the archives, the .deb packages and the
#    wheel): SOURCE_DATE_EPOCH as the configure step found it; where it was
#    not set, the date of the commit the sources are checked out at, and
#    outside a git checkout the release date of res/TarnwheelVersion.h;
#  - modes that do not depend on the umask: directories that an install or
#    CPack makes are 755 (files are installed 644 or 755 anyway);
#  - the .tar.gz and the zips written again, their members in order, owned
#    by root, with times in UTC (cmake/ArchiveRebuild.cmake), and the .deb
#    packages made again by dpkg-deb from a tree of normal modes and times
#    (cmake/DebianRebuild.cmake).
# Sets TARNWHEEL_SOURCE_DATE_EPOCH, and the release date's parts:
# TARNWHEEL_RELEASE_DAY, _MONTH_NAME, _YEAR and _DAYS (since 1970).

# The release date, "06 July 2009": its parts, and the days from 1970 to it
# by the civil-from-days rule (March first, so that a leap day ends a year).
string(REGEX MATCH "^([0-9]+) ([A-Za-z]+) ([0-9]+)$" release_date_found "${TARNWHEEL_VERSION_DATE}")
set(TARNWHEEL_RELEASE_DAY ${CMAKE_MATCH_1})
set(TARNWHEEL_RELEASE_MONTH_NAME ${CMAKE_MATCH_2})
set(TARNWHEEL_RELEASE_YEAR ${CMAKE_MATCH_3})
set(months January February March April May June July August September October November December)
list(FIND months "${TARNWHEEL_RELEASE_MONTH_NAME}" month)
if(release_date_found AND month GREATER_EQUAL 0)
  set(year ${TARNWHEEL_RELEASE_YEAR})
  if(month LESS 2)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ((${month} + 10) % 12) + 2) / 5 + ${TARNWHEEL_RELEASE_DAY} - 1")
  math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR TARNWHEEL_RELEASE_DAYS "${era} * 146097 + ${day_of_era} - 719468")
else()
  set(TARNWHEEL_RELEASE_DAYS "")
endif()

set(TARNWHEEL_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
set(epoch_from "SOURCE_DATE_EPOCH")
if(TARNWHEEL_SOURCE_DATE_EPOCH STREQUAL "")
  # Only a checkout of these sources themselves: not a copy of them that
  # happens to lie inside some other repository.
  find_package(Git QUIET)
  if(GIT_EXECUTABLE)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} rev-parse --show-toplevel
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${CMAKE_SOURCE_DIR}" here)
      if(top STREQUAL here)
        execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
                        OUTPUT_VARIABLE TARNWHEEL_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                        ERROR_QUIET)
        set(epoch_from "the date of the commit checked out")
      endif()
    endif()
  endif()
endif()
if(TARNWHEEL_SOURCE_DATE_EPOCH STREQUAL "")
  # The release date at midnight UTC.
  if(TARNWHEEL_RELEASE_DAYS STREQUAL "")
    message(FATAL_ERROR "TARNWHEEL_VERSION_DATE \"${TARNWHEEL_VERSION_DATE}\" is no date such as \"06 July 2009\"")
  endif()
  math(EXPR TARNWHEEL_SOURCE_DATE_EPOCH "${TARNWHEEL_RELEASE_DAYS} * 86400")
  set(epoch_from "the release date in res/TarnwheelVersion.h (no git checkout)")
endif()
if(NOT TARNWHEEL_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH \"${TARNWHEEL_SOURCE_DATE_EPOCH}\" is no count of seconds")
endif()
message(STATUS "Time stamps of the build: ${TARNWHEEL_SOURCE_DATE_EPOCH}, from ${epoch_from}")

# The linkers (GNU ld's PE timestamp) read it from their environment.
set_property(GLOBAL PROPERTY RULE_LAUNCH_LINK
             "${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${TARNWHEEL_SOURCE_DATE_EPOCH}")
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
