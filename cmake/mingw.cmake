# Cross-build for Windows with mingw-w64, for the target QO_MINGW_ARCH names
# (i686 or x86_64). Not a toolchain file of its own: mingw-i686.cmake and
# mingw-x86_64.cmake set the target and include it. CMake reads the toolchain
# file again for every try_compile project, so the target travels with it.
# Tests run under wine of the target's bitness through
# CMAKE_CROSSCOMPILING_EMULATOR, in a prefix whose wine server must already be
# running when cmake or ctest starts a wine process (scripts/lib.sh:
# qo_wine_start 32 or 64).
if(NOT QO_MINGW_ARCH MATCHES "^(i686|x86_64)$")
  message(FATAL_ERROR "cmake/mingw.cmake: QO_MINGW_ARCH is '${QO_MINGW_ARCH}', not i686 or "
                      "x86_64; use cmake/mingw-i686.cmake or cmake/mingw-x86_64.cmake")
endif()
set(qo_mingw ${QO_MINGW_ARCH}-w64-mingw32)

set(CMAKE_SYSTEM_NAME Windows)
if(QO_MINGW_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86)
endif()

# The -posix compilers: the -win32 ones lack std::thread and std::mutex.
set(CMAKE_C_COMPILER   ${qo_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${qo_mingw}-g++-posix)
set(CMAKE_RC_COMPILER  ${qo_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${qo_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Static runtime: the DLL and the test executables import only system DLLs
# (KERNEL32, msvcrt, dbghelp), so neither a host nor wine needs the mingw
# runtime DLLs. Each module then has its own C++ runtime: no exception may
# cross a module boundary.
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

if(QO_MINGW_ARCH STREQUAL "x86_64")
  # Debian installs the 64-bit loader beside the 32-bit one, off PATH
  # (package wine64); /usr/bin/wine prefers the 32-bit loader.
  find_program(QO_WINE64 wine64 PATHS /usr/lib/wine /usr/lib/wine64 NO_CACHE)
  if(NOT QO_WINE64)
    message(FATAL_ERROR "wine64 not found: the 64-bit tests need the Debian package wine64")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QO_WINE64})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()
