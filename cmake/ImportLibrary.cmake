# The import library of a Windows module, made by llvm-dlltool from its .def
# in place of the one the mingw linker writes.
#
# GNU dlltool and ld write import libraries of long-format members: small
# COFF objects without the safe-exception-handler marker. MSVC's linker
# refuses them under /SAFESEH and otherwise drops the caller's whole SafeSEH
# table. llvm-dlltool writes short-import members, as `lib /def:` does, which
# both MSVC's linker and mingw's ld take. On 32-bit x86 the .def names the
# stdcall export `LogDataToDisk@24`: with -k the library gives callers
# `_LogDataToDisk@24` and `__imp__LogDataToDisk@24` and imports the
# undecorated name. A 64-bit module has no stdcall decoration: there the
# .def's names lose their `@n`.
#
# tarnwheel_import_library(TARGET DEF) writes the import library to the
# target's linker file after every link, and leaves the .def it was made from
# in the build tree as ${TARGET}_DEF_FILE: the module is linked with it, and
# the packages ship it.

find_program(TARNWHEEL_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)

function(tarnwheel_import_library target def)
  file(READ ${def} text)
  get_filename_component(name ${def} NAME)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(machine i386:x86-64)
    set(kill_at "")
    # LogDataToDisk@24 @1 -> LogDataToDisk @1; the ordinal keeps its space.
    string(REGEX REPLACE "([A-Za-z_][A-Za-z0-9_]*)@[0-9]+" "\\1" text "${text}")
  else()
    set(machine i386)
    set(kill_at -k)
  endif()
  set(out ${CMAKE_BINARY_DIR}/def/${name})
  set(old "")
  if(EXISTS ${out})
    file(READ ${out} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${out} "${text}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${TARNWHEEL_LLVM_DLLTOOL} -m ${machine} ${kill_at} -d ${out}
            -l $<TARGET_LINKER_FILE:${target}>
    VERBATIM)
  set(${target}_DEF_FILE ${out} PARENT_SCOPE)
endfunction()
