#!/usr/bin/env bash
# Builds the queue benchmark (Release, in build/bench) and runs it: this
# library's queue against a mutex-and-deque queue, oneTBB and moodycamel,
# ending with the table of figures and ratios (bench/README.md).
#
#   scripts/bench.sh [--brief] [--all-cores | --pinned] [--cores=N] [benchmark flags...]
#   scripts/bench.sh --wine [--brief]
#
# The benchmark runs twice: on all the CPUs the script may use, then kept
# to the first N of them by taskset (--cores=N, default 4), since the
# contended rows depend on how many cores there are; --all-cores or
# --pinned runs only one of the two.
# --brief runs every scenario once, with a tenth of the messages (a few
# seconds in all): it only proves that the benchmark builds and runs; where
# the Redis plug-in is built it then runs the Redis benchmark
# (bench/redis_bench.cpp) as briefly, on a redis-server of its own. Without
# it, the scenarios run in nine rounds (every queue once per round, one
# after the other) and the tables show the medians over the rounds and the
# medians of the rounds' ratios (about four minutes for each of the two
# runs). Further flags go to the benchmark (e.g. --benchmark_filter=pair).
# --wine runs bench/portable_bench.cpp instead, built for Linux and for both
# Windows DLLs (32-bit in build/bench-windows, 64-bit in
# build/bench-windows-x64), each DLL under wine of its bitness in a prefix of
# its own: this library against a hand-written queue (Windows: SRW lock,
# condition variable, std::deque) and moodycamel's. Before each Windows run
# it counts the kernel transitions of an uncontended put-and-get pair of
# each queue: the requests the process sends the wine server (its write and
# writev calls, counted by strace -f -c for two numbers of pairs, the
# difference divided by the difference), and all its system calls the same
# way. It ends with this library's pair in the three builds. With --brief
# every figure is one short round (a few seconds for each build).
# Installs the Debian packages it needs when run as root; otherwise it names
# the missing ones and stops. Environment: QO_JOBS (build jobs, default: the
# number of processors).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/lib.sh"

brief=0
wine=0
kinds=(all pinned)
cores=4
args=()
for arg in "$@"; do
  case $arg in
    --brief) brief=1 ;;
    --wine) wine=1 ;;
    --all-cores) kinds=(all) ;;
    --pinned) kinds=(pinned) ;;
    --cores=*)
      cores=${arg#--cores=}
      [[ $cores =~ ^[1-9][0-9]*$ ]] || qo_die "--cores takes a number of CPUs ($arg)"
      ;;
    -h|--help) qo_usage ;;
    *) args+=("$arg") ;;
  esac
done

qo_require_packages cmake g++ python3 libbenchmark-dev libtbb-dev libconcurrentqueue-dev || exit 1
if ((wine)); then
  ((${#args[@]} == 0)) || qo_die "--wine takes no further flags (${args[*]})"
  ((brief)) && exec bash "$root/scripts/bench_wine.sh" --brief
  exec bash "$root/scripts/bench_wine.sh"
fi

build="$root/build/bench"
mkdir -p "$build"
qo_log "configuring $build"
qo_quiet "$build/configure.log" \
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQO_BUILD_BENCHMARKS=ON \
  -DQO_BUILD_TESTS=OFF -DQO_BUILD_EXAMPLES=OFF || qo_die "configure failed"
targets=(qo_bench)
# The Redis benchmark, in a brief run: where the plug-in is built (hiredis
# found) and a redis-server is at hand.
redis=0
if ((brief)) && grep -q '^HIREDIS_FOUND:INTERNAL=1$' "$build/CMakeCache.txt"; then
  if command -v redis-server >/dev/null; then
    redis=1
    targets+=(qo_redis_bench)
  else
    qo_log "no redis-server (Debian: redis-server): the Redis benchmark does not run"
  fi
fi
qo_log "building ${targets[*]}"
qo_quiet "$build/build.log" cmake --build "$build" --target "${targets[@]}" -j "${QO_JOBS:-$(nproc)}" ||
  qo_die "build failed"

if ((brief)); then
  flags=(--brief)
else
  flags=(--rounds=9 --benchmark_min_time=0.1)
fi
for kind in "${kinds[@]}"; do
  if [[ $kind == all ]]; then
    qo_log "running on all $(nproc) CPUs (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
    "$build/bin/qo_bench" "${flags[@]}" "${args[@]}"
  else
    # The first N CPUs the script may use.
    cpus=$(python3 -c 'import os, sys
cpus = sorted(os.sched_getaffinity(0))
n = int(sys.argv[1])
print(",".join(map(str, cpus[:n])) if len(cpus) >= n else "")' "$cores")
    if [[ -z $cpus ]]; then
      qo_log "fewer than $cores CPUs: no run pinned to $cores"
      continue
    fi
    if ! taskset -c "$cpus" true 2>/dev/null; then
      qo_log "taskset cannot keep a process to CPUs $cpus here: no pinned run"
      continue
    fi
    qo_log "running on CPUs $cpus (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
    taskset -c "$cpus" "$build/bin/qo_bench" "${flags[@]}" "${args[@]}"
  fi
done
if ((redis)); then
  qo_log "the Redis benchmark, brief"
  exec "$build/bin/qo_redis_bench" --brief
fi
