# cmake -DTREE=BUILD_TREE -P Uninstall.cmake, run by the target `uninstall`:
# takes out again what the tree's last `cmake --install` put in place. It
# removes every file of TREE/install_manifest.txt, then each directory of
# the project's own that it left empty (include/tarnwheel,
# share/doc/tarnwheel and those below it, the CMake package's
# cmake/Tarnwheel, lib/cli/tarnwheel). Directories that other software
# shares (bin, include, the library directory and its pkgconfig and cmake,
# share/man/man1, ...) stay, empty or not: the install may not have been the
# first to make them.
set(manifest ${TREE}/install_manifest.txt)
if(NOT EXISTS ${manifest})
  message(FATAL_ERROR "no ${manifest}: nothing was installed from this tree")
endif()
file(STRINGS ${manifest} files)
set(prefix "")
if(EXISTS ${TREE}/install_prefix.txt)
  file(READ ${TREE}/install_prefix.txt prefix)
endif()

set(removed 0)
set(directories "")
foreach(file ${files})
  if(EXISTS ${file} OR IS_SYMLINK ${file})
    file(REMOVE ${file})
    math(EXPR removed "${removed} + 1")
  endif()
  get_filename_component(directory ${file} DIRECTORY)
  list(APPEND directories ${directory})
endforeach()

# A directory is the project's own where its path below the prefix names
# the project: the directories above it are not.
function(own directory result)
  set(${result} FALSE PARENT_SCOPE)
  if(prefix STREQUAL "")
    return()
  endif()
  file(RELATIVE_PATH below ${prefix} ${directory})
  if(below MATCHES "^\\.\\./" OR below STREQUAL "")
    return()
  endif()
  string(TOLOWER "/${below}/" below)
  if(below MATCHES "/tarnwheel/")
    set(${result} TRUE PARENT_SCOPE)
  endif()
endfunction()

# Deepest first, each one's parent after it.
set(gone 0)
while(directories)
  list(REMOVE_DUPLICATES directories)
  list(SORT directories ORDER DESCENDING)
  list(POP_FRONT directories directory)
  own(${directory} mine)
  if(mine AND IS_DIRECTORY ${directory})
    file(GLOB left LIST_DIRECTORIES true ${directory}/* ${directory}/.*)
    if(NOT left)
      file(REMOVE_RECURSE ${directory})
      math(EXPR gone "${gone} + 1")
      get_filename_component(parent ${directory} DIRECTORY)
      list(APPEND directories ${parent})
    endif()
  endif()
endwhile()
message(STATUS "Removed ${removed} files and ${gone} directories installed from ${TREE}")
if(prefix STREQUAL "")
  message(STATUS "No install_prefix.txt in ${TREE}: the directories were left as they are")
endif()
