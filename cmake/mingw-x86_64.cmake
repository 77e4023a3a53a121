# Cross-build for 64-bit Windows with mingw-w64 (Debian:
# g++-mingw-w64-x86-64-posix). Tests run under the 64-bit wine loader through
# CMAKE_CROSSCOMPILING_EMULATOR, in a 64-bit prefix whose wine server must
# already be running when cmake or ctest starts a wine process
# (scripts/lib.sh: qo_wine_start 64).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

# The -posix compilers: the -win32 ones lack std::thread and std::mutex.
set(CMAKE_C_COMPILER   x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER  x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Static runtime, as for 32 bits (mingw-i686.cmake): the DLL and the test
# executables import only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Debian installs the 64-bit loader beside the 32-bit one, off PATH (package
# wine64); /usr/bin/wine prefers the 32-bit loader.
find_program(QO_WINE64 wine64 PATHS /usr/lib/wine /usr/lib/wine64 NO_CACHE)
if(NOT QO_WINE64)
  message(FATAL_ERROR "wine64 not found: the 64-bit tests need the Debian package wine64")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${QO_WINE64})
