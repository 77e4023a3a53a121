# Cross-build for 32-bit Windows with mingw-w64 (Debian: g++-mingw-w64-i686-posix).
# Tests run under wine through CMAKE_CROSSCOMPILING_EMULATOR; the wine server
# must already be running when cmake or ctest starts a wine process
# (scripts/lib.sh: qo_wine_start).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

# The -posix compilers: the -win32 ones lack std::thread and std::mutex.
set(CMAKE_C_COMPILER   i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER  i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Static runtime: the DLL and the test executables import only system DLLs
# (KERNEL32, msvcrt, dbghelp), so neither a host nor wine needs the mingw
# runtime DLLs. Each module then has its own C++ runtime: no exception may
# cross a module boundary.
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
