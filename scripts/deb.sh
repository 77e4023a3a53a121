#!/usr/bin/env bash
# Builds the Debian packages from the tree and checks them from a consumer:
# dpkg-buildpackage -us -uc -b on a copy of the tree, the .deb files into
# build/deb/; then each package's files and dependencies, and, from the
# packages unpacked (dpkg -x) into a temporary root, examples/consumer built
# through find_package and through pkg-config and run, and the Redis plug-in
# loaded by the path the CMake package gives. Nothing is installed on the
# system.
#
#   scripts/deb.sh [--out DIR] [--no-check]
#
# --out puts the packages elsewhere (default build/deb); --no-check builds
# them only. The last line says what was built and checked ("debian: ...").
# Environment: QO_JOBS (default: the number of processors).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/lib.sh"

out=$root/build/deb
check=1
while (($#)); do
  case $1 in
    --out) out=${2:?--out needs a value}; shift 2 ;;
    --out=*) out=${1#*=}; shift ;;
    --no-check) check=0; shift ;;
    -h|--help) qo_usage ;;
    *) qo_die "unknown argument '$1' (try --help)" ;;
  esac
done

qo_require_packages debhelper dpkg-dev fakeroot build-essential cmake ninja-build pkg-config g++ \
  binutils libhiredis-dev libssl-dev || exit 1
jobs=${QO_JOBS:-$(nproc)}

# The version of include/qo/version.h must be the Debian changelog's.
version=$(sed -En 's/^#define QO_MSGQUEUESTL_VERSION_(MAJOR|MINOR|PATCH) ([0-9]+)$/\2/p' \
  "$root/include/qo/version.h" | paste -sd.)
abi=$(sed -En 's/^#define QO_MSGQUEUESTL_ABI_VERSION ([0-9]+)$/\1/p' "$root/include/qo/version.h")
deb_version=$(cd "$root" && dpkg-parsechangelog -SVersion)
[[ ${deb_version%-*} == "$version" ]] ||
  qo_die "debian/changelog is at $deb_version, include/qo/version.h at $version"
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# dpkg-buildpackage writes beside the source directory: a copy of the tree
# (without build/ and .git) under $out/src keeps the packages in $out.
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -rf "$out/src" "$out"/*.deb "$out"/*.buildinfo "$out"/*.changes
mkdir "$out/src"
# An --out inside the tree stays out of its own copy.
exclude=()
[[ $out == "$root"/* ]] && exclude=(--exclude="./${out#"$root"/}")
tar -C "$root" --exclude=./build --exclude=./.git "${exclude[@]}" -cf - . | tar -C "$out/src" -xf -
qo_log "dpkg-buildpackage -us -uc -b (qomsgqueuestl $deb_version)"
(cd "$out/src" && export DEB_BUILD_OPTIONS="parallel=$jobs nocheck" &&
  qo_quiet "$out/build.log" dpkg-buildpackage -us -uc -b) ||
  qo_die "dpkg-buildpackage failed (log: $out/build.log)"
rm -rf "$out/src"

packages=(libqomsgqueuestl1 libqomsgqueueredis1 libqomsgqueuestl-dev)
for pkg in "${packages[@]}"; do
  deb=$out/${pkg}_${deb_version}_$arch.deb
  [[ -f $deb ]] || qo_die "not built: $(basename "$deb")"
  echo "  $(basename "$deb"): $(($(stat -c %s "$deb") / 1024)) KB"
done
((check)) || { echo "debian: ${#packages[@]} packages built into ${out#"$root"/}"; exit 0; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qo-deb.XXXXXX")
qo_at_exit "rm -rf '$work'"

# What each package must hold, and what it must depend on.
lib=usr/lib/$multiarch
declare -A holds=(
  [libqomsgqueuestl1]="$lib/libqoMsgQueueStl.so.$version $lib/libqoMsgQueueStl.so.$abi"
  [libqomsgqueueredis1]="$lib/libqoMsgQueueRedis.so.$version $lib/libqoMsgQueueRedis.so.$abi"
  [libqomsgqueuestl-dev]="usr/include/qo/msg_queue.h usr/include/qo/version.h usr/include/qo/cpp.h
    $lib/libqoMsgQueueStl.so $lib/libqoMsgQueueRedis.so
    $lib/cmake/qoMsgQueueStl/qoMsgQueueStlConfig.cmake
    $lib/pkgconfig/qoMsgQueueStl.pc $lib/pkgconfig/qoMsgQueueRedis.pc
    usr/bin/qo_debug_listen usr/share/doc/qoMsgQueueStl/CHANGELOG.md.gz"
)
declare -A depends=(
  [libqomsgqueuestl1]="libc6;libstdc++6"
  [libqomsgqueueredis1]="libhiredis;libssl"
  [libqomsgqueuestl-dev]="libqomsgqueuestl1 (= $deb_version);libqomsgqueueredis1 (= $deb_version)"
)
files=0
unpacked=$work/root
for pkg in "${packages[@]}"; do
  deb=$out/${pkg}_${deb_version}_$arch.deb
  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' >"$work/$pkg.list"
  for file in ${holds[$pkg]}; do
    grep -qx "$file" "$work/$pkg.list" || qo_die "$pkg lacks $file"
    files=$((files + 1))
  done
  deps=$(dpkg-deb -f "$deb" Depends)
  IFS=';' read -ra wanted <<<"${depends[$pkg]}"
  for dep in "${wanted[@]}"; do
    [[ $deps == *"$dep"* ]] || qo_die "$pkg does not depend on $dep: $deps"
  done
  echo "  $pkg depends on: $deps"
  dpkg -x "$deb" "$unpacked"
done
# The libraries are stripped, as Debian installs them.
for so in "$unpacked/$lib"/libqoMsgQueueStl.so."$version" "$unpacked/$lib"/libqoMsgQueueRedis.so."$version"; do
  ! objdump -h "$so" | grep -q ' \.symtab ' || qo_die "$(basename "$so") is not stripped"
  echo "  $(basename "$so"): $(($(stat -c %s "$so") / 1024)) KB stripped"
done

# A consumer built against the unpacked packages, as it would be against
# the installed ones (CMAKE_PREFIX_PATH and PKG_CONFIG_PATH stand for /usr).
qo_log "consumer through find_package, from the packages"
qo_quiet "$work/cmake.log" cmake -S "$root/examples/consumer" -B "$work/cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$unpacked/usr" -DCMAKE_BUILD_TYPE=RelWithDebInfo ||
  qo_die "consumer configure failed"
grep -- '-- qoMsgQueueStl' "$work/cmake.log" | sed "s|$unpacked|<root>|"
qo_quiet "$work/cmake-build.log" cmake --build "$work/cmake" || qo_die "consumer build failed"
"$work/cmake/qo_consumer"

qo_log "consumer through pkg-config, from the packages"
export PKG_CONFIG_PATH=$unpacked/$lib/pkgconfig
# shellcheck disable=SC2046 # pkg-config's flags are meant to be split
g++ -std=c++17 -Wall -Wextra -Werror -o "$work/pc_consumer" "$root/examples/consumer/main.cpp" \
  $(pkg-config --cflags --libs qoMsgQueueStl)
env LD_LIBRARY_PATH="$unpacked/$lib" "$work/pc_consumer"
plugin=$(pkg-config --variable=plugin qoMsgQueueRedis)
[[ -e $plugin ]] || qo_die "pkg-config's plugin of qoMsgQueueRedis, $plugin, does not exist"

# The Redis plug-in by the path the CMake package gives, from a host linked
# to the main library alone.
qo_log "the Redis plug-in by qoMsgQueueStl_REDIS_PLUGIN, from the packages"
mkdir -p "$work/redis-src"
cat >"$work/redis-src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(qo_deb_redis LANGUAGES CXX)
find_package(qoMsgQueueStl 2.0 CONFIG REQUIRED COMPONENTS Redis)
add_executable(qo_deb_redis main.cpp)
target_compile_options(qo_deb_redis PRIVATE -Wall -Wextra -Werror)
target_compile_definitions(qo_deb_redis PRIVATE QO_REDIS_PLUGIN="${qoMsgQueueStl_REDIS_PLUGIN}")
target_link_libraries(qo_deb_redis PRIVATE qoMsgQueueStl::qoMsgQueueStl)
CMAKE
cat >"$work/redis-src/main.cpp" <<'CPP'
#include <cstdio>
#include <string>

#include "qo/cpp.h"

int main() {
  std::string error;
  qo::Library redis = qo::Library::Load(QO_REDIS_PLUGIN, &error);
  if (!redis) {
    std::printf("%s\n", error.c_str());
    return 1;
  }
  qo::Queue queue = qo::Queue::Create(redis, "CMsgQueueRedis");
  if (!queue) return 1;
  std::printf("loaded %s: %s %s\n", QO_REDIS_PLUGIN, queue->GetClassInfo()->name,
              queue->GetClassInfo()->version);
  return 0;
}
CPP
qo_quiet "$work/redis.log" cmake -S "$work/redis-src" -B "$work/redis" -G Ninja \
  -DCMAKE_PREFIX_PATH="$unpacked/usr" || qo_die "the Redis host's configure failed"
qo_quiet "$work/redis-build.log" cmake --build "$work/redis" || qo_die "the Redis host's build failed"
env -u LD_LIBRARY_PATH "$work/redis/qo_deb_redis" | sed "s|$unpacked|<root>|"

echo "debian: ${#packages[@]} packages built into ${out#"$root"/} (qomsgqueuestl $deb_version)," \
     "$files files and their dependencies checked, 3 consumers built and run from the unpacked packages"
