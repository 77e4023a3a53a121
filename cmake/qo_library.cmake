# qo_library_file_names(<target> VERSION <x.y.z> SOVERSION <abi>)
#
# Gives a component library the file names hosts and linkers expect:
#   Linux    lib<name>.so.<x.y.z>, SONAME lib<name>.so.<abi>, and the link
#            lib<name>.so that -l<name> finds;
#   Windows  <name>.dll (no "lib" in front, as LoadLibrary callers expect),
#            with the import library lib<name>.dll.a.
# QO_LIBRARY_FILE_NAME in include/qo/version.h spells the same rule for the
# name a host passes to dlopen or LoadLibrary.
function(qo_library_file_names target)
  cmake_parse_arguments(L "" "VERSION;SOVERSION" "" ${ARGN})
  if(NOT L_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "qo_library_file_names(${target}): VERSION x.y.z expected, got '${L_VERSION}'")
  endif()
  if(NOT L_SOVERSION MATCHES "^[0-9]+$")
    message(FATAL_ERROR "qo_library_file_names(${target}): SOVERSION number expected, got '${L_SOVERSION}'")
  endif()
  set_target_properties(${target} PROPERTIES
    VERSION ${L_VERSION}
    SOVERSION ${L_SOVERSION})
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "lib")
  endif()
endfunction()

# qo_read_version(<header> <prefix> <out-var>): the version x.y.z that
# <header> defines as <prefix>_VERSION_MAJOR, _MINOR and _PATCH, and in
# <out-var>_abi the binary interface's number, <prefix>_ABI_VERSION.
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
  file(STRINGS ${header} line REGEX "^#define ${prefix}_ABI_VERSION +[0-9]+ *$")
  if(NOT line MATCHES "([0-9]+) *$")
    message(FATAL_ERROR "${header}: no #define ${prefix}_ABI_VERSION")
  endif()
  set(${out}_abi ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# The functions below read the top-level settings of CMakeLists.txt
# (QO_THREAD_SAFETY, QO_SANITIZE, qo_lto, QO_PLATFORM_LIBS), so they are
# called after those are set.

# qo_library_code(<target>): how code that goes into a component library is
# compiled, whether in an object library or in the component library's own
# sources: the headers of include/ and src/, QO_BUILDING_LIBRARY (the
# exports are defined here, not imported), the locking checks where
# QO_THREAD_SAFETY is on, and fat link-time-optimised objects where LTO is
# on. All of it private: a host that links the library gets none of it. The
# warnings come from the top-level options, which every target shares; a
# switch over an enumeration that leaves a value out fails the build in any
# case (a queue class that places no value for an option of the table).
function(qo_library_code target)
  target_include_directories(${target} PRIVATE
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${target} PRIVATE QO_BUILDING_LIBRARY)
  target_compile_options(${target} PRIVATE -Werror=switch)
  if(QO_THREAD_SAFETY)
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  if(qo_lto)
    target_compile_options(${target} PRIVATE -flto=auto -ffat-lto-objects)
  endif()
endfunction()

# qo_component_library(<target>): what every plug-in library a host loads
# shares: its own sources compiled as qo_library_code says, the public
# headers, the platform's libraries, link-time optimisation where it is on,
# the file names of the naming rule, (ELF) exactly the four exports and
# (Windows) a version resource of the project's version, described by the
# target's QO_DESCRIPTION property when set.
function(qo_component_library target)
  qo_library_code(${target})
  if(WIN32)
    set(qo_rc_name ${target})
    get_target_property(qo_rc_description ${target} QO_DESCRIPTION)
    if(NOT qo_rc_description)
      set(qo_rc_description "${target} component library")
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in
      ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  endif()
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:include>)
  # What the public headers need of a host (qo/cpp.h included); the library
  # itself is built as C++17.
  target_compile_features(${target} INTERFACE cxx_std_11)
  target_link_libraries(${target} PRIVATE ${QO_PLATFORM_LIBS})
  if(qo_lto)
    target_link_options(${target} PRIVATE -flto=auto)
  endif()
  qo_library_file_names(${target} VERSION ${PROJECT_VERSION} SOVERSION ${QO_ABI_VERSION})
  if(NOT WIN32)
    set(exports_map ${PROJECT_SOURCE_DIR}/cmake/qo_exports.map)
    target_link_options(${target} PRIVATE LINKER:--version-script=${exports_map})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${exports_map})
    if(NOT QO_SANITIZE)
      # An unresolved symbol fails the link here rather than the host's
      # dlopen. (The sanitizer runtimes resolve some of theirs only at load
      # time.)
      target_link_options(${target} PRIVATE LINKER:--no-undefined)
    endif()
  endif()
endfunction()
