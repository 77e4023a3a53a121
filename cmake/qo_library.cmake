# qo_library_file_names(<target> VERSION <x.y.z>)
#
# Gives a component library the file names hosts and linkers expect:
#   Linux    lib<name>.so.<x.y.z>, SONAME lib<name>.so.<x>, and the link
#            lib<name>.so that -l<name> finds;
#   Windows  <name>.dll (no "lib" in front, as LoadLibrary callers expect),
#            with the import library lib<name>.dll.a.
# QO_LIBRARY_FILE_NAME in include/qo/version.h spells the same rule for the
# name a host passes to dlopen or LoadLibrary.
function(qo_library_file_names target)
  cmake_parse_arguments(L "" "VERSION" "" ${ARGN})
  if(NOT L_VERSION MATCHES "^([0-9]+)\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "qo_library_file_names(${target}): VERSION x.y.z expected, got '${L_VERSION}'")
  endif()
  set_target_properties(${target} PROPERTIES
    VERSION ${L_VERSION}
    SOVERSION ${CMAKE_MATCH_1})
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "lib")
  endif()
endfunction()

# qo_read_version(<header> <prefix> <out-var>): the version x.y.z that
# <header> defines as <prefix>_VERSION_MAJOR, _MINOR and _PATCH.
function(qo_read_version header prefix out)
  set(parts "")
  foreach(part MAJOR MINOR PATCH)
    file(STRINGS ${header} line REGEX "^#define ${prefix}_VERSION_${part} +[0-9]+ *$")
    if(NOT line MATCHES "([0-9]+) *$")
      message(FATAL_ERROR "${header}: no #define ${prefix}_VERSION_${part}")
    endif()
    list(APPEND parts ${CMAKE_MATCH_1})
  endforeach()
  list(JOIN parts "." version)
  set(${out} ${version} PARENT_SCOPE)
endfunction()
