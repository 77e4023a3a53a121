# Installation: the public headers, the component library (with its version
# and SONAME on Linux; the DLL and its import library on Windows), a CMake
# package and a pkg-config file.
#
#   find_package(qoMsgQueueStl CONFIG) gives qoMsgQueueStl::qoMsgQueueStl (the
#   component library) and qoMsgQueueStl::msg (the headers only: the record operations
#   are inline). pkg-config --cflags --libs qoMsgQueueStl gives the same.
#   Where the build has the Redis plug-in, the package holds it as well, as
#   qoMsgQueueStl::qoMsgQueueRedis (the component Redis:
#   find_package(qoMsgQueueStl CONFIG COMPONENTS Redis) requires it), with
#   the installed file a host loads in qoMsgQueueStl_REDIS_PLUGIN, and
#   pkg-config's qoMsgQueueRedis (--variable=plugin).
#
# cmake --install --strip installs the libraries stripped; without it a
# Release build's install says so.
#
# Both files locate the installation relative to themselves, so an install
# tree may be moved and cmake --install --prefix works as expected.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(qo_package qoMsgQueueStl)
set(qo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${qo_package})
set(qo_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set_target_properties(qoMsgQueueStl_msg PROPERTIES EXPORT_NAME msg)

set(qo_installed_targets qoMsgQueueStl qoMsgQueueStl_msg)
if(TARGET qoMsgQueueRedis)
  # Hosts load it by file name (QO_MSGQUEUEREDIS_LIBRARY_FILE); hiredis is
  # linked privately, so its consumers need no hiredis of their own.
  target_include_directories(qoMsgQueueRedis PUBLIC $<INSTALL_INTERFACE:include>)
  list(APPEND qo_installed_targets qoMsgQueueRedis)
  set(QO_PACKAGE_COMPONENTS Redis)
else()
  set(QO_PACKAGE_COMPONENTS "")
endif()

# qo_package builds everything the install step installs, so that
# `cmake --install` works after any build that made it (the scripts build it
# with what they run); tools/ adds the debug-line listener.
add_custom_target(qo_package)
add_dependencies(qo_package qoMsgQueueStl)
if(TARGET qoMsgQueueRedis)
  add_dependencies(qo_package qoMsgQueueRedis)
endif()

install(TARGETS ${qo_installed_targets}
  EXPORT ${qo_package}Targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qo
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

install(EXPORT ${qo_package}Targets
  NAMESPACE ${qo_package}::
  DESTINATION ${qo_cmake_dir})

# What the static library's link interface names must be found again.
if(WIN32)
  set(QO_PACKAGE_DEPENDENCIES "")
else()
  set(QO_PACKAGE_DEPENDENCIES "find_dependency(Threads)")
endif()
# The Redis plug-in's file as a host loads it (the SONAME's name, or the
# DLL), relative to the prefix: a host linked to the main library alone has
# no run path to it.
if(WIN32)
  set(QO_REDIS_PLUGIN_FILE ${CMAKE_INSTALL_BINDIR}/qoMsgQueueRedis.dll)
else()
  set(QO_REDIS_PLUGIN_FILE ${CMAKE_INSTALL_LIBDIR}/libqoMsgQueueRedis.so.${QO_ABI_VERSION})
endif()
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/${qo_package}Config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/${qo_package}Config.cmake
  INSTALL_DESTINATION ${qo_cmake_dir}
  PATH_VARS QO_REDIS_PLUGIN_FILE)
# Same major version; the version file also refuses a consumer whose pointer
# size differs: a Windows package has its build's bitness (32-bit from the
# windows preset, 64-bit from windows-x64), each installed into its own
# prefix.
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/${qo_package}ConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/${qo_package}Config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/${qo_package}ConfigVersion.cmake
  DESTINATION ${qo_cmake_dir})

# pkg-config: the prefix is found from the .pc file's own place.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QO_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH qo_pc_up /${qo_pkgconfig_dir} /)
  string(REGEX REPLACE "/$" "" qo_pc_up "${qo_pc_up}")
  set(QO_PC_PREFIX "\${pcfiledir}/${qo_pc_up}")
  set(QO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QO_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(QO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# Linux: -l finds libqoMsgQueueStl.so. Windows: the import library by its
# path, since hosts link the C++ runtime with -static, under which -l looks
# for static archives only.
if(WIN32)
  set(QO_PC_LIBS "\${libdir}/libqoMsgQueueStl.dll.a")
else()
  set(QO_PC_LIBS "-L\${libdir} -lqoMsgQueueStl")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/${qo_package}.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/${qo_package}.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${qo_package}.pc
  DESTINATION ${qo_pkgconfig_dir})
if(TARGET qoMsgQueueRedis)
  # The plug-in's own file: its path to load (plugin), the headers, and the
  # link for a host that links it instead of the main library.
  if(WIN32)
    set(QO_PC_REDIS_PLUGIN "\${prefix}/${QO_REDIS_PLUGIN_FILE}")
    set(QO_PC_REDIS_LIBS "\${libdir}/libqoMsgQueueRedis.dll.a")
  else()
    set(QO_PC_REDIS_PLUGIN "\${libdir}/libqoMsgQueueRedis.so.${QO_ABI_VERSION}")
    set(QO_PC_REDIS_LIBS "-L\${libdir} -lqoMsgQueueRedis")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/qoMsgQueueRedis.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/qoMsgQueueRedis.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qoMsgQueueRedis.pc
    DESTINATION ${qo_pkgconfig_dir})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${qo_package})

# An optimised build installed without --strip carries its symbol tables
# and, RelWithDebInfo, its debug information (the library 642 KB against
# 52 KB stripped): say how to leave them out.
install(CODE [[
  if(NOT CMAKE_INSTALL_DO_STRIP AND NOT CMAKE_INSTALL_CONFIG_NAME STREQUAL "Debug")
    message(STATUS "Installed unstripped; cmake --install <build> --strip "
                   "leaves the symbol tables and debug information out")
  endif()
]])
