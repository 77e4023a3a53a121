#!/usr/bin/env bash
# Redis servers of the test suites, on free loopback ports, each with its
# own directory under DIR and nothing saved to disk:
#
#   redis_servers.sh start DIR     a single server "plain" (with an ACL user
#                                  qo_user), a server "secured" whose default
#                                  user needs a password, a server "spare"
#                                  for the suites that stop, pause or break
#                                  their server (it writes every change to
#                                  its append-only file before answering),
#                                  and a three-node cluster "node1".."node3";
#                                  each server's port goes to DIR/<name>.port
#   redis_servers.sh stop DIR      stops every server started in DIR
#   redis_servers.sh kill DIR NAME    stops server NAME (SIGTERM)
#   redis_servers.sh crash DIR NAME   kills server NAME (SIGKILL)
#   redis_servers.sh revive DIR NAME  starts server NAME again on its port
#
# The passwords are those the suites expect (QO_REDIS_* in CMakeLists.txt).
set -euo pipefail

cmd=${1:?usage: redis_servers.sh start|stop|kill|revive DIR [NAME]}
dir=${2:?missing DIR}
user_password=qo-user-secret
default_password=qo-default-secret

# A TCP port on 127.0.0.1 that is free, and whose cluster bus port (10000
# above it) is free as well.
free_port() {
  python3 - <<'PY'
import socket
while True:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    if port + 10000 > 65535:
        s.close()
        continue
    t = socket.socket()
    try:
        t.bind(("127.0.0.1", port + 10000))
    except OSError:
        s.close()
        continue
    t.close()
    s.close()
    print(port)
    break
PY
}

launch() {  # NAME PORT EXTRA...
  local name=$1 port=$2
  shift 2
  mkdir -p "$dir/$name"
  redis-server --bind 127.0.0.1 --port "$port" --dir "$dir/$name" \
    --daemonize yes --pidfile "$dir/$name.pid" --logfile "$dir/$name.log" \
    --save '' --appendonly no "$@" >/dev/null
  printf '%s\n' "$*" >"$dir/$name.args"
  echo "$port" >"$dir/$name.port"
  local i
  for ((i = 0; i < 100; i++)); do
    if redis-cli -h 127.0.0.1 -p "$port" --no-auth-warning \
         ${REDISCLI_AUTH:+-a "$REDISCLI_AUTH"} ping 2>/dev/null | grep -q PONG; then
      return 0
    fi
    sleep 0.05
  done
  echo "redis-server $name did not answer on 127.0.0.1:$port" >&2
  cat "$dir/$name.log" >&2 || true
  return 1
}

stop_one() {  # NAME [SIGNAL]
  local pidfile="$dir/$1.pid" pid
  [[ -f $pidfile ]] || return 0
  pid=$(cat "$pidfile")
  if kill "-${2:-TERM}" "$pid" 2>/dev/null; then
    local i
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
}

case $cmd in
  start)
    # Servers a run that ended early left behind go first.
    for pidfile in "$dir"/*.pid; do
      [[ -e $pidfile ]] && stop_one "$(basename "$pidfile" .pid)"
    done
    rm -rf "$dir"
    mkdir -p "$dir"
    launch plain "$(free_port)"
    redis-cli -h 127.0.0.1 -p "$(cat "$dir/plain.port")" \
      ACL SETUSER qo_user on ">$user_password" '~*' '+@all' >/dev/null
    REDISCLI_AUTH=$default_password launch secured "$(free_port)" \
      --requirepass "$default_password"
    launch spare "$(free_port)" --appendonly yes --appendfsync always
    nodes=()
    for n in 1 2 3; do
      launch "node$n" "$(free_port)" --cluster-enabled yes \
        --cluster-config-file "$dir/node$n/nodes.conf" --cluster-node-timeout 2000
      nodes+=("127.0.0.1:$(cat "$dir/node$n.port")")
    done
    redis-cli --cluster create "${nodes[@]}" --cluster-replicas 0 \
      --cluster-yes >"$dir/cluster-create.log" 2>&1
    for ((i = 0; i < 200; i++)); do
      ok=0
      for n in 1 2 3; do
        redis-cli -h 127.0.0.1 -p "$(cat "$dir/node$n.port")" cluster info |
          grep -q 'cluster_state:ok' && ok=$((ok + 1))
      done
      ((ok == 3)) && exit 0
      sleep 0.05
    done
    echo "the cluster did not come up" >&2
    cat "$dir/cluster-create.log" >&2
    exit 1
    ;;
  stop)
    for pidfile in "$dir"/*.pid; do
      [[ -e $pidfile ]] || continue
      stop_one "$(basename "$pidfile" .pid)" &
    done
    wait
    ;;
  kill)
    stop_one "${3:?missing NAME}"
    ;;
  crash)
    stop_one "${3:?missing NAME}" KILL
    ;;
  revive)
    name=${3:?missing NAME}
    read -r -a extra <"$dir/$name.args" || extra=()
    launch "$name" "$(cat "$dir/$name.port")" "${extra[@]}"
    ;;
  *)
    echo "unknown command $cmd" >&2
    exit 2
    ;;
esac
