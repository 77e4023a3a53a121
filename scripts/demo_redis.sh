#!/usr/bin/env bash
# Moves records between two processes through a local Redis server: builds
# the demo host and libqoMsgQueueRedis.so.1 with the linux preset, starts a
# redis-server of its own on a free 127.0.0.1 port with a temporary
# directory, runs one demo process that only consumes and one that only
# produces, on one CMsgQueueRedis queue, and stops the server at the end.
#
#   scripts/demo_redis.sh [--build-dir DIR] [--seconds S] [--producers N]
#                         [--consumers N] [--depth D]
#
# The consuming process checks that every record arrived exactly once and in
# its producer's order; the exit status is 0 only if both processes passed.
# Installs the Debian packages it needs when run as root; otherwise it names
# the missing ones and stops. Environment: QO_JOBS (default: the number of
# processors).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/lib.sh"

build=$root/build/linux
seconds=3
producers=2
consumers=2
depth=1000
while (($#)); do
  case $1 in
    --build-dir) build=${2:?--build-dir needs a value}; shift 2 ;;
    --seconds) seconds=${2:?--seconds needs a value}; shift 2 ;;
    --producers) producers=${2:?--producers needs a value}; shift 2 ;;
    --consumers) consumers=${2:?--consumers needs a value}; shift 2 ;;
    --depth) depth=${2:?--depth needs a value}; shift 2 ;;
    -h|--help) sed -n '2,15s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) qo_die "unknown argument $1" ;;
  esac
done

qo_require_packages cmake g++ ninja-build googletest pkg-config python3 \
  redis-server libhiredis-dev || exit 1

cd "$root"
work=$(mktemp -d "${TMPDIR:-/tmp}/qo-demo-redis.XXXXXX")
# Stops the server (if it started) and removes its directory.
cleanup() {
  [[ -f $work/redis.pid ]] && kill "$(cat "$work/redis.pid")" 2>/dev/null
  rm -rf "$work"
}
qo_at_exit cleanup
# qo_package: the Redis plug-in with all else `cmake --install` installs.
qo_log "building the demo and the Redis plug-in in $build"
if ! { cmake --preset linux -B "$build" &&
       cmake --build "$build" -j "${QO_JOBS:-$(nproc)}" --target qo_demo_host qo_package
     } >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log"
  qo_die "the build failed (full log above)"
fi

[[ -f $build/bin/libqoMsgQueueRedis.so.1 ]] ||
  qo_die "the Redis plug-in was not built (hiredis not found, or QO_BUILD_REDIS off in $build)"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
redis-server --bind 127.0.0.1 --port "$port" --dir "$work" --save '' --appendonly no \
  --daemonize yes --pidfile "$work/redis.pid" --logfile "$work/redis.log" >/dev/null
for ((i = 0; i < 100; i++)); do
  redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null | grep -q PONG && break
  sleep 0.05
done
qo_log "redis-server on 127.0.0.1:$port"

# A debug channel of the demo's own: the consuming process listens there,
# and other processes of the user, which write to the user's channel, stay
# apart from the count.
mkdir -m 700 "$work/debug"
export QO_DEBUG_DIR=$work/debug

demo=("$build/bin/qo_demo_host" --library "$build/bin/libqoMsgQueueRedis.so.1"
      --class CMsgQueueRedis --connect "redis://127.0.0.1:$port" --name demo
      --producers "$producers" --depth "$depth")
"${demo[@]}" --mode consume --consumers "$consumers" >"$work/consumer.out" 2>&1 &
consumer=$!
producer_rc=0
"${demo[@]}" --mode produce --seconds "$seconds" >"$work/producer.out" 2>&1 || producer_rc=$?
consumer_rc=0
wait "$consumer" || consumer_rc=$?

echo "==== producing process (exit $producer_rc)"
cat "$work/producer.out"
echo
echo "==== consuming process (exit $consumer_rc)"
cat "$work/consumer.out"
((producer_rc == 0 && consumer_rc == 0))
