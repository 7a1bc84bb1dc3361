# The import library of a Windows module, made by llvm-dlltool from its .def
# in place of the one the mingw linker writes.
#
# GNU dlltool and ld write import libraries of long-format members: small
# COFF objects without the safe-exception-handler marker. MSVC's linker
# refuses them under /SAFESEH and otherwise drops the caller's whole SafeSEH
# table. llvm-dlltool writes short-import members, as `lib /def:` does, which
# both MSVC's linker and mingw's ld take.
#
# On 32-bit x86 the .def names the stdcall export `LogDataToDisk@24 ==
# LogDataToDisk`: callers get `_LogDataToDisk@24` and `__imp__LogDataToDisk@24`,
# which import the undecorated name. GNU dlltool and ld read the "==" so;
# llvm-dlltool 14 takes it for a weak alias, so it is given the .def without
# it and -k, which imports the name without its `@24`. A 64-bit module has
# no stdcall decoration: there the .def's names lose their `@n` and the "==".
#
# tarnwheel_import_library(TARGET DEF) writes the import library to the
# target's linker file after every link, and leaves the .def it was made from
# in the build tree as ${TARGET}_DEF_FILE: the module is linked with it, and
# the packages ship it.

find_program(TARNWHEEL_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)

function(tarnwheel_import_library target def)
  file(READ ${def} text)
  get_filename_component(name ${def} NAME)
  string(REGEX REPLACE "[ \t]*==[ \t]*[A-Za-z_][A-Za-z0-9_]*" "" without_import_name "${text}")
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(machine i386:x86-64)
    set(kill_at "")
    # LogDataToDisk@24 @1 -> LogDataToDisk @1; the ordinal keeps its space.
    string(REGEX REPLACE "([A-Za-z_][A-Za-z0-9_]*)@[0-9]+" "\\1" text "${without_import_name}")
    set(llvm_text "${text}")
  else()
    set(machine i386)
    set(kill_at -k)
    set(llvm_text "${without_import_name}")
  endif()
  set(out ${CMAKE_BINARY_DIR}/def/${name})
  set(llvm_out ${CMAKE_BINARY_DIR}/def/llvm-dlltool/${name})
  tarnwheel_write_if_changed(${out} "${text}")
  tarnwheel_write_if_changed(${llvm_out} "${llvm_text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${TARNWHEEL_LLVM_DLLTOOL} -m ${machine} ${kill_at} -d ${llvm_out}
            -l $<TARGET_LINKER_FILE:${target}>
    VERBATIM)
  set(${target}_DEF_FILE ${out} PARENT_SCOPE)
endfunction()

# Rewrites FILE only when TEXT differs, so that what depends on it is not
# rebuilt at every configure.
function(tarnwheel_write_if_changed file text)
  set(old "")
  if(EXISTS ${file})
    file(READ ${file} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${file} "${text}")
  endif()
endfunction()
