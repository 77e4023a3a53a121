#!/usr/bin/env bash
# The demo host in two processes on one CMsgQueueRedis queue: one consumes,
# one produces for a second. Passes when both pass.
#   demo_across.sh DEMO LIBRARY PORT_FILE
set -euo pipefail
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
demo=$1 library=$2 port=$(cat "$3")
# A debug channel of their own: the first demo to start listens there.
export QO_DEBUG_DIR=$out/channel
args=(--library "$library" --class CMsgQueueRedis --connect "redis://127.0.0.1:$port"
      --name "demo-across.$$" --producers 2 --consumers 2 --depth 100)
"$demo" "${args[@]}" --mode consume >"$out/consumer.out" 2>&1 &
consumer=$!
producer_rc=0
"$demo" "${args[@]}" --mode produce --seconds 1 >"$out/producer.out" 2>&1 || producer_rc=$?
consumer_rc=0
wait "$consumer" || consumer_rc=$?
cat "$out/producer.out" "$out/consumer.out"
((producer_rc == 0 && consumer_rc == 0))
