#!/usr/bin/env bash
# The benchmark of the Windows DLLs under wine (scripts/bench.sh --wine runs
# it; bench/README.md has the figures): bench/portable_bench.cpp built for
# Linux (build/bench), for the 32-bit DLL (build/bench-windows) and for the
# 64-bit one (build/bench-windows-x64), all Release, each run once; the
# Windows ones under wine of their bitness, each in a fresh prefix of its
# own. Before each Windows run it counts, per uncontended put-and-get pair
# of each queue, the requests the process sends the wine server (its write
# and writev system calls) and all its system calls: strace -f -c over two
# runs of different numbers of pairs, the difference divided by the
# difference, so that start-up and exit cancel out. Where the builds have
# the Redis plug-in and redis-server is installed, each also runs
# bench/redis_portable_bench.cpp (pair, 1p1c, and a bare socket's PING round trip,
# the floor of each system) against one redis-server
# the script starts on the loopback, and the end compares the three.
#
#   scripts/bench_wine.sh [--brief]
#
# --brief: one short round per figure and fewer counted pairs (a few
# seconds per build). Environment: QO_JOBS (build jobs, default: the number
# of processors).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/lib.sh"

brief=0
for arg in "$@"; do
  case $arg in
    --brief) brief=1 ;;
    -h|--help) qo_usage ;;
    *) qo_die "unknown argument '$arg' (try --help)" ;;
  esac
done

qo_require_packages cmake g++ libbenchmark-dev libtbb-dev libconcurrentqueue-dev strace \
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine32:i386 wine64 || exit 1

jobs=${QO_JOBS:-$(nproc)}
run_flags=()
pairs=(200 2200)
if ((brief)); then
  run_flags=(--brief)
  pairs=(50 550)
fi

# build DIR [cmake flags...]: configures DIR for the benchmark and builds
# qo_portable_bench there.
build() {
  local dir=$1
  shift
  mkdir -p "$dir"
  qo_log "building qo_portable_bench in ${dir#"$root"/}"
  qo_quiet "$dir/configure.log" \
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQO_BUILD_BENCHMARKS=ON \
    -DQO_BUILD_TESTS=OFF -DQO_BUILD_EXAMPLES=OFF "$@" || qo_die "configure failed"
  qo_quiet "$dir/build.log" cmake --build "$dir" --target qo_portable_bench -j "$jobs" ||
    qo_die "build failed"
  # The Redis plug-in's benchmark, where the build has the plug-in.
  if grep -q 'qo_redis_portable_bench' "$dir/build.ninja" "$dir/Makefile" 2>/dev/null; then
    qo_quiet "$dir/build-redis.log" \
      cmake --build "$dir" --target qo_redis_portable_bench -j "$jobs" ||
      qo_die "build of qo_redis_portable_bench failed"
  fi
}

# calls OUT CMD...: runs CMD under strace -f -c and prints the number of its
# write and writev calls, then of all its system calls.
calls() {
  local out=$1
  shift
  strace -f -c -o "$out" "$@" >/dev/null 2>&1 || return 1
  awk '$NF == "write" || $NF == "writev" { requests += $4 }
       $NF == "total" { total = $4 }
       END { if (total == "") exit 1; print requests + 0, total }' "$out"
}

# per_pair LOADER EXE QUEUE: "requests,syscalls" per uncontended pair of
# the queue, to two decimals; "-,-" when strace cannot count.
per_pair() {
  local loader=$1 exe=$2 queue=$3 a b
  a=$(calls "$work/strace-a" "$loader" "$exe" --count-pairs "${pairs[0]}" --queue "$queue") &&
    b=$(calls "$work/strace-b" "$loader" "$exe" --count-pairs "${pairs[1]}" --queue "$queue") ||
    { echo "-,-"; return; }
  awk -v a="$a" -v b="$b" -v n=$((pairs[1] - pairs[0])) 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    r = (y[1] - x[1]) / n; c = (y[2] - x[2]) / n
    printf "%.2f,%.2f\n", r < 0 ? 0 : r, c < 0 ? 0 : c }'
}

work=$(mktemp -d "${TMPDIR:-/tmp}/qo-bench-wine.XXXXXX")
qo_at_exit "rm -rf '$work'"

build "$root/build/bench"
build "$root/build/bench-windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
build "$root/build/bench-windows-x64" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake"

declare -A pair
# The library's pair from a run's table (its second column).
pair_of() { sed -n 's/^| put+get pair[^|]*| *\([0-9.e+-]*\) .*/\1/p' "$1"; }

# One redis-server on a free loopback port for the Redis figures of all
# three builds, in a directory of its own, nothing saved to disk.
redis_connect=
if command -v redis-server >/dev/null && [[ -x $root/build/bench/bin/qo_redis_portable_bench ]]; then
  redis_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$work/redis"
  redis-server --bind 127.0.0.1 --port "$redis_port" --dir "$work/redis" --save "" \
    --appendonly no </dev/null >"$work/redis/redis.log" 2>&1 &
  redis_pid=$!
  qo_at_exit "kill $redis_pid 2>/dev/null || true"
  for _ in $(seq 100); do
    redis-cli -p "$redis_port" ping 2>/dev/null | grep -q PONG && break
    sleep 0.1
  done
  redis_connect=redis://127.0.0.1:$redis_port
  qo_log "Redis figures on one redis-server at $redis_connect"
fi
declare -A redis_pair redis_flow redis_ping
# redis_figures NAME OUTPUT: the pair, 1p1c and bare socket figures of one run.
redis_figures() {
  redis_pair[$1]=$(sed -n 's/^redis pair: \([0-9.]*\) .*/\1/p' "$2")
  redis_flow[$1]=$(sed -n 's/^redis 1p1c: \([0-9.]*\) .*/\1/p' "$2")
  redis_ping[$1]=$(sed -n 's/^redis ping: \([0-9.]*\) .*/\1/p' "$2")
}

qo_log "Linux build (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
"$root/build/bench/bin/qo_portable_bench" "${run_flags[@]}" | tee "$work/linux.out"
pair[linux]=$(pair_of "$work/linux.out")
if [[ -n $redis_connect ]]; then
  "$root/build/bench/bin/qo_redis_portable_bench" --connect="$redis_connect" "${run_flags[@]}" |
    tee "$work/linux-redis.out"
  redis_figures linux "$work/linux-redis.out"
fi

for bits in 32 64; do
  if ((bits == 32)); then
    dir=$root/build/bench-windows
    loader=wine
  else
    dir=$root/build/bench-windows-x64
    loader=$(command -v wine64 || echo /usr/lib/wine/wine64)
  fi
  echo
  qo_log "$bits-bit DLL under wine: starting a $bits-bit prefix"
  qo_wine_start "$bits" || qo_die "wine failed to start"
  exe=$dir/bin/qo_portable_bench.exe
  counted=()
  if command -v strace >/dev/null; then
    qo_log "counting system calls per pair (${pairs[0]} and ${pairs[1]} pairs per queue)"
    requests=()
    syscalls=()
    for queue in 0 1 2; do
      both=$(per_pair "$loader" "$exe" "$queue")
      requests+=("${both%%,*}")
      syscalls+=("${both#*,}")
    done
    if [[ ${requests[0]} != - ]]; then
      counted=(--transitions "$(IFS=,; echo "${requests[*]}")"
               --syscalls "$(IFS=,; echo "${syscalls[*]}")")
    else
      qo_log "strace could not trace wine: the kernel transitions are not counted"
    fi
  fi
  qo_log "running (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
  (cd "$dir/bin" && "$loader" "$exe" "${run_flags[@]}" "${counted[@]}") |
    tr -d '\r' | tee "$work/wine$bits.out"
  pair[wine$bits]=$(pair_of "$work/wine$bits.out")
  if [[ -n $redis_connect && -f $dir/bin/qo_redis_portable_bench.exe ]]; then
    (cd "$dir/bin" && "$loader" qo_redis_portable_bench.exe --connect="$redis_connect" \
      "${run_flags[@]}") | tr -d '\r' | tee "$work/wine$bits-redis.out"
    redis_figures "wine$bits" "$work/wine$bits-redis.out"
  fi
  qo_wine_stop
done

echo
echo "this library's put+get pair, ns (ratio to the Linux build):"
for build in linux wine32 wine64; do
  awk -v name="$build" -v v="${pair[$build]:-0}" -v base="${pair[linux]:-0}" 'BEGIN {
    label = name == "linux" ? "Linux build" : \
            name == "wine32" ? "32-bit DLL under wine" : "64-bit DLL under wine"
    if (v + 0 <= 0) { printf "  %-22s -\n", label; exit }
    printf "  %-22s %10s", label, v
    if (base + 0 > 0) printf "  (%.1f x)", v / base
    printf "\n" }'
done

if [[ -n $redis_connect ]]; then
  echo
  echo "the Redis plug-in on one local server (ratio to the Linux plug-in):"
  for build in linux wine32 wine64; do
    awk -v name="$build" -v p="${redis_pair[$build]:-0}" -v f="${redis_flow[$build]:-0}" \
        -v bp="${redis_pair[linux]:-0}" -v bf="${redis_flow[linux]:-0}" \
        -v g="${redis_ping[$build]:-0}" -v bg="${redis_ping[linux]:-0}" 'BEGIN {
      label = name == "linux" ? "Linux plug-in" : \
              name == "wine32" ? "32-bit DLL under wine" : "64-bit DLL under wine"
      if (p + 0 <= 0) { printf "  %-22s -\n", label; exit }
      rp = bp > 0 ? p / bp : 0
      rf = f > 0 ? bf / f : 0
      rg = bg > 0 ? g / bg : 0
      printf "  %-22s pair %7.1f us (%.2f x), 1p1c %8.0f msg/s (%.2f x), bare socket round trip %6.1f us (%.2f x)\n", label, p, rp, f, rf, g, rg }'
  done
fi
