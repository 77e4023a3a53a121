#!/usr/bin/env bash
# Installs a build of the library into a temporary prefix, then builds the
# consumer project in examples/consumer against it twice, once through
# find_package(qoMsgQueueStl CONFIG) and once through pkg-config, and runs
# both programs; then builds examples/runtime_load from the installed
# headers alone and runs it, loading the library by its documented name.
#
#   scripts/consumer_check.sh [--preset linux|windows] [--build-dir DIR]
#
# The build directory defaults to build/<preset> and is configured with that
# preset when it does not exist yet; only the library targets are built.
# windows: the consumer is cross-built with mingw-w64 and runs under wine.
# Environment: QO_JOBS (default: the number of processors).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/lib.sh"

preset=linux
build=
while (($#)); do
  case $1 in
    --preset) preset=${2:?--preset needs a value}; shift 2 ;;
    --preset=*) preset=${1#*=}; shift ;;
    --build-dir) build=${2:?--build-dir needs a value}; shift 2 ;;
    --build-dir=*) build=${1#*=}; shift ;;
    -h|--help) qo_usage ;;
    *) qo_die "unknown argument '$1' (try --help)" ;;
  esac
done
case $preset in
  linux|windows) ;;
  *) qo_die "--preset must be linux or windows, not '$preset'" ;;
esac
build=${build:-$root/build/$preset}
jobs=${QO_JOBS:-$(nproc)}

if [[ $preset == windows ]]; then
  qo_require_packages cmake ninja-build pkg-config g++-mingw-w64-i686-posix wine wine32:i386
  qo_wine_start || qo_die "wine failed to start"
  cxx=i686-w64-mingw32-g++-posix
  cxx_flags=(-static)
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake")
  run=(wine)
  exe=.exe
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

if [[ ! -f $build/CMakeCache.txt ]]; then
  qo_log "configuring $build (preset $preset)"
  (cd "$root" && qo_quiet "$work/configure.log" cmake --preset "$preset" -B "$build") ||
    qo_die "configure failed"
fi
qo_log "building the library in $build"
qo_quiet "$work/build.log" cmake --build "$build" -j "$jobs" --target qoMsgQueueStl ||
  qo_die "build failed"

qo_log "installing into a temporary prefix"
qo_quiet "$work/install.log" cmake --install "$build" --prefix "$prefix" ||
  qo_die "install failed"
grep -v 'Install configuration' "$work/install.log" | sed "s|$prefix|<prefix>|; s/^/  /" || true
if [[ $preset == windows ]]; then
  expected=(bin/qoMsgQueueStl.dll lib/libqoMsgQueueStl.dll.a)
else
  # The real file, its SONAME link and the link -lqoMsgQueueStl finds.
  version=$(sed -En 's/^#define QO_MSGQUEUESTL_VERSION_(MAJOR|MINOR|PATCH) ([0-9]+)$/\2/p' \
    "$root/include/qo/version.h" | paste -sd.)
  expected=(lib/libqoMsgQueueStl.so.$version lib/libqoMsgQueueStl.so.1 lib/libqoMsgQueueStl.so)
  soname=$(objdump -p "$prefix/lib/libqoMsgQueueStl.so" | awk '$1 == "SONAME" {print $2}')
  [[ $soname == libqoMsgQueueStl.so.${version%%.*} ]] ||
    qo_die "SONAME is '$soname', not libqoMsgQueueStl.so.${version%%.*}"
  echo "  SONAME $soname"
fi
expected+=(include/qo/msg_queue.h include/qo/version.h include/qo/cpp.h
  lib/pkgconfig/qoMsgQueueStl.pc lib/cmake/qoMsgQueueStl/qoMsgQueueStlConfig.cmake
  share/doc/qoMsgQueueStl/LICENSE)
for file in "${expected[@]}"; do
  [[ -e $prefix/$file ]] || qo_die "not installed: $file"
done

qo_log "consumer through find_package"
qo_quiet "$work/consumer-configure.log" \
  cmake -S "$root/examples/consumer" -B "$work/cmake" -G Ninja "${toolchain[@]}" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo ||
  qo_die "consumer configure failed"
grep -- '-- qoMsgQueueStl' "$work/consumer-configure.log" | sed "s|$prefix|<prefix>|"
qo_quiet "$work/consumer-build.log" cmake --build "$work/cmake" ||
  qo_die "consumer build failed"
"${run[@]}" "$work/cmake/qo_consumer$exe"

qo_log "consumer through pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
pc_flags=$(pkg-config --cflags --libs qoMsgQueueStl)
libdir=$(pkg-config --variable=libdir qoMsgQueueStl)
echo "  pkg-config qoMsgQueueStl $(pkg-config --modversion qoMsgQueueStl): ${pc_flags//$prefix/<prefix>}"
[[ $preset == windows || " $pc_flags " == *" -lqoMsgQueueStl "* ]] ||
  qo_die "pkg-config does not link with -lqoMsgQueueStl"
mkdir -p "$work/pc"
if [[ $preset == windows ]]; then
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

# A host that loads the library at run time needs the headers alone.
qo_log "run-time loading example, headers only"
mkdir -p "$work/rt"
if [[ $preset == windows ]]; then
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

qo_log "consumer check passed ($preset)"
