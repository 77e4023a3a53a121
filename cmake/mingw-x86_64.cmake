# Cross-build for 64-bit Windows with mingw-w64 (Debian:
# g++-mingw-w64-x86-64-posix), tests under wine64: the preset windows-x64.
set(QO_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
