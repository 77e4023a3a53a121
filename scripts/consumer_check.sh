#!/usr/bin/env bash
# Installs a build of the library into a temporary prefix, then builds the
# consumer project in examples/consumer against it twice, once through
# find_package(qoMsgQueueStl CONFIG) and once through pkg-config, and runs
# both programs; then builds examples/runtime_load from the installed
# headers alone and runs it, loading the library by its documented name.
# Where the build has the Redis plug-in (linux, windows, windows-x64): checks
# that it is installed with its names, in the CMake package (component
# Redis) and in pkg-config, and that a host loads it by
# QO_MSGQUEUEREDIS_LIBRARY_FILE and finds its class; on linux also that a
# host linked to the main library alone loads it by the path the package
# gives (qoMsgQueueStl_REDIS_PLUGIN), with no library path set.
#
#   scripts/consumer_check.sh [--preset linux|windows|windows-x64] [--build-dir DIR]
#                             [--after-demo]
#
# The build directory defaults to build/<preset> and is configured with that
# preset when it does not exist yet; only what the install step installs is
# built (the target qo_package). --after-demo (linux) follows the README's
# order instead: scripts/demo.sh builds a fresh directory, then that is
# installed. The last line says what was checked ("package: ...").
# windows, windows-x64: the consumer is cross-built with mingw-w64 for the
# DLL's bitness (32 or 64) and runs under wine of that bitness; each Windows
# package is installed into a prefix of its own.
# Environment: QO_JOBS (default: the number of processors).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/lib.sh"

preset=linux
build=
after_demo=0
while (($#)); do
  case $1 in
    --after-demo) after_demo=1; shift ;;
    --preset) preset=${2:?--preset needs a value}; shift 2 ;;
    --preset=*) preset=${1#*=}; shift ;;
    --build-dir) build=${2:?--build-dir needs a value}; shift 2 ;;
    --build-dir=*) build=${1#*=}; shift ;;
    -h|--help) qo_usage ;;
    *) qo_die "unknown argument '$1' (try --help)" ;;
  esac
done
case $preset in
  linux|windows|windows-x64) ;;
  *) qo_die "--preset must be linux, windows or windows-x64, not '$preset'" ;;
esac
[[ $after_demo == 0 || $preset == linux ]] || qo_die "--after-demo is for the linux preset"
build=${build:-$root/build/$preset}
jobs=${QO_JOBS:-$(nproc)}
checked_files=0
checked_sonames=0
hosts=()

if [[ $preset == windows ]]; then
  qo_require_packages cmake ninja-build pkg-config g++-mingw-w64-i686-posix wine wine32:i386
  qo_wine_start 32 || qo_die "wine failed to start"
  cxx=i686-w64-mingw32-g++-posix
  cxx_flags=(-static)
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake")
  run=(wine)
  exe=.exe
  dll_format=pei-i386
elif [[ $preset == windows-x64 ]]; then
  qo_require_packages cmake ninja-build pkg-config g++-mingw-w64-x86-64-posix wine wine64
  qo_wine_start 64 || qo_die "wine failed to start"
  cxx=x86_64-w64-mingw32-g++-posix
  cxx_flags=(-static)
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake")
  run=("$(command -v wine64 || echo /usr/lib/wine/wine64)")
  exe=.exe
  dll_format=pei-x86-64
else
  qo_require_packages cmake ninja-build pkg-config g++
  cxx=g++
  cxx_flags=()
  toolchain=()
  run=()
  exe=
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qo-consumer.XXXXXX")
qo_at_exit "rm -rf '$work'"
prefix=$work/prefix

if ((after_demo)); then
  # What a new user does first: the demo, in a build directory of its own.
  build=$work/demo-build
  qo_log "scripts/demo.sh in a fresh build directory, then the install"
  qo_quiet "$work/demo.log" "$root/scripts/demo.sh" --build-dir "$build" --seconds 1 ||
    qo_die "scripts/demo.sh failed"
fi
if [[ ! -f $build/CMakeCache.txt ]]; then
  qo_log "configuring $build (preset $preset)"
  (cd "$root" && qo_quiet "$work/configure.log" cmake --preset "$preset" -B "$build") ||
    qo_die "configure failed"
fi
# The Redis plug-in is part of a Linux build that found hiredis, and of a
# Windows build that has hiredis's Debian sources.
redis=0
if grep -q '^QO_BUILD_REDIS:BOOL=ON$' "$build/CMakeCache.txt"; then
  if [[ $preset == windows* ]]; then
    grep -q 'qoMsgQueueRedis\.dll' "$build/build.ninja" 2>/dev/null && redis=1
  else
    grep -q '^HIREDIS_FOUND:INTERNAL=1$' "$build/CMakeCache.txt" && redis=1
  fi
fi
# Everything the install step installs (qo_package): the library, the Linux
# debug-line listener and, where it is built, the Redis plug-in.
# After the demo nothing more is built: the install must work as it stands.
if ((!after_demo)); then
  qo_log "building qo_package in $build"
  qo_quiet "$work/build.log" cmake --build "$build" -j "$jobs" --target qo_package ||
    qo_die "build failed"
fi

qo_log "installing into a temporary prefix"
qo_quiet "$work/install.log" cmake --install "$build" --prefix "$prefix" ||
  qo_die "install failed"
grep -v 'Install configuration' "$work/install.log" | sed "s|$prefix|<prefix>|; s/^/  /" || true
if [[ $preset == windows* ]]; then
  expected=(bin/qoMsgQueueStl.dll lib/libqoMsgQueueStl.dll.a)
  # The DLL of the preset's bitness.
  format=$(objdump -f "$prefix/bin/qoMsgQueueStl.dll" | sed -n 's/.*file format //p')
  [[ $format == "$dll_format" ]] ||
    qo_die "bin/qoMsgQueueStl.dll is $format, not $dll_format"
  echo "  bin/qoMsgQueueStl.dll: $format"
else
  # The real file, its SONAME link and the link -lqoMsgQueueStl finds. The
  # file carries the version, the SONAME the binary interface's number.
  version=$(sed -En 's/^#define QO_MSGQUEUESTL_VERSION_(MAJOR|MINOR|PATCH) ([0-9]+)$/\2/p' \
    "$root/include/qo/version.h" | paste -sd.)
  abi=$(sed -En 's/^#define QO_MSGQUEUESTL_ABI_VERSION ([0-9]+)$/\1/p' "$root/include/qo/version.h")
  [[ -n $abi ]] || qo_die "include/qo/version.h defines no QO_MSGQUEUESTL_ABI_VERSION"
  expected=(lib/libqoMsgQueueStl.so.$version lib/libqoMsgQueueStl.so.$abi lib/libqoMsgQueueStl.so
    bin/qo_debug_listen)
  soname=$(objdump -p "$prefix/lib/libqoMsgQueueStl.so" | awk '$1 == "SONAME" {print $2}')
  [[ $soname == libqoMsgQueueStl.so.$abi ]] ||
    qo_die "SONAME is '$soname', not libqoMsgQueueStl.so.$abi"
  echo "  SONAME $soname"
fi
expected+=(include/qo/msg_queue.h include/qo/version.h include/qo/cpp.h
  lib/pkgconfig/qoMsgQueueStl.pc lib/cmake/qoMsgQueueStl/qoMsgQueueStlConfig.cmake
  share/doc/qoMsgQueueStl/LICENSE share/doc/qoMsgQueueStl/CHANGELOG.md)
for file in "${expected[@]}"; do
  [[ -e $prefix/$file ]] || qo_die "not installed: $file"
done
checked_files=${#expected[@]}
[[ $preset == windows ]] || checked_sonames=1

qo_log "consumer through find_package"
qo_quiet "$work/consumer-configure.log" \
  cmake -S "$root/examples/consumer" -B "$work/cmake" -G Ninja "${toolchain[@]}" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo ||
  qo_die "consumer configure failed"
grep -- '-- qoMsgQueueStl' "$work/consumer-configure.log" | sed "s|$prefix|<prefix>|"
qo_quiet "$work/consumer-build.log" cmake --build "$work/cmake" ||
  qo_die "consumer build failed"
"${run[@]}" "$work/cmake/qo_consumer$exe"
hosts+=(find_package)

qo_log "consumer through pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
pc_flags=$(pkg-config --cflags --libs qoMsgQueueStl)
libdir=$(pkg-config --variable=libdir qoMsgQueueStl)
echo "  pkg-config qoMsgQueueStl $(pkg-config --modversion qoMsgQueueStl): ${pc_flags//$prefix/<prefix>}"
[[ $preset == windows* || " $pc_flags " == *" -lqoMsgQueueStl "* ]] ||
  qo_die "pkg-config does not link with -lqoMsgQueueStl"
mkdir -p "$work/pc"
if [[ $preset == windows* ]]; then
  # The DLL beside the program.
  cp "$prefix/bin/qoMsgQueueStl.dll" "$work/pc/"
  rpath=()
else
  rpath=(-Wl,-rpath,"$libdir")
fi
# shellcheck disable=SC2086 # pkg-config's flags are meant to be split
"$cxx" -std=c++17 -Wall -Wextra -Werror "${cxx_flags[@]}" -o "$work/pc/qo_consumer$exe" \
  "$root/examples/consumer/main.cpp" $pc_flags "${rpath[@]}"
"${run[@]}" "$work/pc/qo_consumer$exe"
hosts+=(pkg-config)

# A host that loads the library at run time needs the headers alone.
qo_log "run-time loading example, headers only"
mkdir -p "$work/rt"
if [[ $preset == windows* ]]; then
  cp "$prefix/bin/qoMsgQueueStl.dll" "$work/rt/"
  dl_libs=()
  search=()
else
  dl_libs=(-ldl)
  search=(env LD_LIBRARY_PATH="$prefix/lib")
fi
"$cxx" -std=c++17 -Wall -Wextra -Werror "${cxx_flags[@]}" -o "$work/rt/qo_runtime_load$exe" \
  -I"$prefix/include" "$root/examples/runtime_load/main.cpp" "${dl_libs[@]}"
"${search[@]}" "${run[@]}" "$work/rt/qo_runtime_load$exe"
hosts+=("run-time loading from the headers alone")

if ((redis)); then
  qo_log "the Redis plug-in, installed and loaded by its name"
  if [[ $preset == windows* ]]; then
    for file in bin/qoMsgQueueRedis.dll lib/libqoMsgQueueRedis.dll.a \
                lib/pkgconfig/qoMsgQueueRedis.pc; do
      [[ -e $prefix/$file ]] || qo_die "not installed: $file"
      checked_files=$((checked_files + 1))
    done
    format=$(objdump -f "$prefix/bin/qoMsgQueueRedis.dll" | sed -n 's/.*file format //p')
    [[ $format == "$dll_format" ]] ||
      qo_die "bin/qoMsgQueueRedis.dll is $format, not $dll_format"
    echo "  bin/qoMsgQueueRedis.dll: $format"
    plugin_file=$prefix/bin/qoMsgQueueRedis.dll
  else
    for file in lib/libqoMsgQueueRedis.so.$version lib/libqoMsgQueueRedis.so.$abi \
                lib/libqoMsgQueueRedis.so lib/pkgconfig/qoMsgQueueRedis.pc; do
      [[ -e $prefix/$file ]] || qo_die "not installed: $file"
      checked_files=$((checked_files + 1))
    done
    soname=$(objdump -p "$prefix/lib/libqoMsgQueueRedis.so" | awk '$1 == "SONAME" {print $2}')
    [[ $soname == libqoMsgQueueRedis.so.$abi ]] ||
      qo_die "SONAME of the Redis plug-in is '$soname', not libqoMsgQueueRedis.so.$abi"
    echo "  SONAME $soname"
    plugin_file=$prefix/lib/libqoMsgQueueRedis.so.$abi
  fi
  plugin=$(pkg-config --variable=plugin qoMsgQueueRedis)
  [[ $plugin -ef $plugin_file ]] ||
    qo_die "pkg-config's plugin of qoMsgQueueRedis is '$plugin', not the installed plug-in"
  echo "  pkg-config qoMsgQueueRedis $(pkg-config --modversion qoMsgQueueRedis): plugin=${plugin//$prefix/<prefix>}"
  # A host project that requires the component, builds from the installed
  # headers and loads the plug-in at run time, by file name.
  mkdir -p "$work/redis-src"
  cat >"$work/redis-src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(qo_redis_load LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(qoMsgQueueStl 2.0 CONFIG REQUIRED COMPONENTS Redis)
get_target_property(qo_redis_file qoMsgQueueStl::qoMsgQueueRedis IMPORTED_LOCATION_RELWITHDEBINFO)
message(STATUS "qoMsgQueueStl::qoMsgQueueRedis ${qo_redis_file}")
get_target_property(qo_plugin_file qoMsgQueueStl::qoMsgQueueRedis QO_PLUGIN_FILE)
if(NOT qoMsgQueueStl_REDIS_PLUGIN OR NOT EXISTS "${qoMsgQueueStl_REDIS_PLUGIN}"
   OR NOT qo_plugin_file STREQUAL qoMsgQueueStl_REDIS_PLUGIN)
  message(FATAL_ERROR "qoMsgQueueStl_REDIS_PLUGIN '${qoMsgQueueStl_REDIS_PLUGIN}' names no installed "
                      "plug-in, or differs from QO_PLUGIN_FILE '${qo_plugin_file}'")
endif()
message(STATUS "qoMsgQueueStl_REDIS_PLUGIN ${qoMsgQueueStl_REDIS_PLUGIN}")
# A host that loads the plug-in by its file name through the system's search.
add_executable(qo_redis_load main.cpp)
target_compile_options(qo_redis_load PRIVATE -Wall -Wextra -Werror)
target_link_libraries(qo_redis_load PRIVATE qoMsgQueueStl::msg ${CMAKE_DL_LIBS})
# A host linked to the main library alone, which loads the plug-in by the
# path the package gives (a Linux path; a Windows host finds the DLL beside
# itself).
if(NOT WIN32)
  add_executable(qo_redis_by_path main.cpp)
  target_compile_options(qo_redis_by_path PRIVATE -Wall -Wextra -Werror)
  target_compile_definitions(qo_redis_by_path PRIVATE QO_REDIS_PLUGIN="${qoMsgQueueStl_REDIS_PLUGIN}")
  target_link_libraries(qo_redis_by_path PRIVATE qoMsgQueueStl::qoMsgQueueStl ${CMAKE_DL_LIBS})
endif()
CMAKE
  cat >"$work/redis-src/main.cpp" <<'CPP'
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstring>

#include "qo/msg_queue.h"
#include "qo/object.h"
#include "qo/status.h"
#include "qo/version.h"

#if defined(_WIN32)
template <class Fn>
Fn Resolve(HMODULE library, const char* name) {
  Fn fn = nullptr;
  FARPROC address = GetProcAddress(library, name);
  std::memcpy(&fn, &address, sizeof fn);
  return fn;
}
#else
template <class Fn>
Fn Resolve(void* library, const char* name) {
  Fn fn = nullptr;
  void* address = dlsym(library, name);
  std::memcpy(&fn, &address, sizeof fn);
  return fn;
}
#endif

#ifdef QO_REDIS_PLUGIN
const char* const kFile = QO_REDIS_PLUGIN;
#else
const char* const kFile = QO_MSGQUEUEREDIS_LIBRARY_FILE;
#endif

int main() {
#if defined(_WIN32)
  HMODULE library = LoadLibraryA(kFile);
  if (library == nullptr) {
    std::printf("cannot load %s: error %lu\n", kFile,
                static_cast<unsigned long>(GetLastError()));
    return 1;
  }
#else
  void* library = dlopen(kFile, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::printf("cannot load %s: %s\n", kFile, dlerror());
    return 1;
  }
#endif
  auto query = Resolve<qo::QueryObjectsFn>(library, "QueryObjects");
  auto create = Resolve<qo::CreateObjectFn>(library, "CreateObject");
  auto release = Resolve<qo::ReleaseObjectFn>(library, "ReleaseObject");
  if (query == nullptr || create == nullptr || release == nullptr) {
    std::printf("%s lacks an export\n", kFile);
    return 1;
  }
  unsigned short count = 0;
  qo::ClassInfo* list[4] = {};
  if (query(&count, list, 4) != qo::kOk || count != 1 ||
      std::strcmp(list[0]->name, "CMsgQueueRedis") != 0) {
    std::printf("FAILED: the plug-in does not list CMsgQueueRedis alone\n");
    return 1;
  }
  qo::IObject* object = nullptr;
  if (create(&object, "CMsgQueueRedis") != qo::kOk || object == nullptr) {
    std::printf("FAILED: no CMsgQueueRedis\n");
    return 1;
  }
  auto* queue = static_cast<qo::IMsgQueue*>(object);
  char kind[16] = {};
  const bool ok = queue->Initialize() == qo::kOk &&
                  queue->GetOptions(qo::OPT_MSGQUEUE_KIND, kind, sizeof kind) == qo::kOk &&
                  std::strcmp(kind, "redis") == 0;
  std::printf("loaded %s: %s %s, kind \"%s\"\n", kFile,
              object->GetClassInfo()->name, object->GetClassInfo()->version, kind);
  queue->Uninitialize();
  release(object);
  return ok ? 0 : 1;
}
CPP
  cmake -S "$work/redis-src" -B "$work/redis" -G Ninja "${toolchain[@]}" \
    -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/redis-configure.log" 2>&1 ||
    { cat "$work/redis-configure.log"; qo_die "the Redis host's configure failed"; }
  grep -- '-- qoMsgQueueStl::qoMsgQueueRedis\|-- qoMsgQueueStl_REDIS_PLUGIN' \
    "$work/redis-configure.log" | sed "s|$prefix|<prefix>|"
  cmake --build "$work/redis" >"$work/redis-build.log" 2>&1 ||
    { cat "$work/redis-build.log"; qo_die "the Redis host's build failed"; }
  if [[ $preset == windows* ]]; then
    # By its plain name, beside the program, as a Windows host finds it.
    cp "$prefix/bin/qoMsgQueueRedis.dll" "$work/redis/"
    "${run[@]}" "$work/redis/qo_redis_load$exe" | tr -d '\r'
    hosts+=("the Redis component loaded by name")
  else
    env LD_LIBRARY_PATH="$prefix/lib" "$work/redis/qo_redis_load"
    checked_sonames=$((checked_sonames + 1))
    hosts+=("the Redis component loaded by name")
    env -u LD_LIBRARY_PATH "$work/redis/qo_redis_by_path" | sed "s|$prefix|<prefix>|"
    hosts+=("the Redis plug-in loaded by qoMsgQueueStl_REDIS_PLUGIN")
  fi
else
  qo_log "the Redis plug-in is not part of this build (QO_BUILD_REDIS off or no hiredis): not checked"
fi

qo_log "consumer check passed ($preset)"
# The closing figure line, which the test command's summary shows.
joined=$(printf '%s, ' "${hosts[@]}")
echo "package: $checked_files installed files and $checked_sonames SONAMEs checked," \
     "${#hosts[@]} hosts built and run (${joined%, })$( ((after_demo)) &&
     echo ", installed after scripts/demo.sh in a fresh build")"
