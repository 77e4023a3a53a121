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
#                                  a three-node cluster "node1".."node3",
#                                  a server "tls" that speaks TLS only (its
#                                  certificates in DIR/tls), a server
#                                  "tls-forged" whose chain ends at a CA
#                                  that copies the name and serial number
#                                  of the test's CA, a server "unix"
#                                  on the Unix socket DIR/unix.sock only, and
#                                  a server "renamed" whose AUTH is renamed;
#                                  each server's port goes to DIR/<name>.port
#   redis_servers.sh failover DIR  a cluster of three masters and three
#                                  replicas "fo1".."fo6" with a short node
#                                  timeout (500 ms), for a suite that kills
#                                  one of them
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

# Certificates in DIR/tls: a CA, a server certificate for localhost and
# 127.0.0.1, a client certificate (PEM, and for Windows PKCS#12), and a
# second CA that signed neither.
make_certs() {
  local t=$dir/tls who
  mkdir -p "$t"
  for who in ca other-ca; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -days 2 -subj "/CN=qo-$who" -keyout "$t/$who.key" -out "$t/$who.crt" 2>/dev/null
  done
  for who in server client; do
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -subj "/CN=qo-$who" -keyout "$t/$who.key" -out "$t/$who.csr" 2>/dev/null
  done
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$t/server.ext"
  printf 'extendedKeyUsage=clientAuth\n' >"$t/client.ext"
  for who in server client; do
    openssl x509 -req -in "$t/$who.csr" -CA "$t/ca.crt" -CAkey "$t/ca.key" \
      -CAcreateserial -days 2 -extfile "$t/$who.ext" -out "$t/$who.crt" 2>/dev/null
  done
  # For the Windows hosts: a client certificate with its key in one PKCS#12
  # file without a password (client.p12), which Schannel takes; RSA, the
  # keys wine's providers import. Wine's TLS cannot sign with a key one of
  # whose numbers is shorter than its full length (a private exponent of
  # 255 bytes, about one key in 25): such a key is made again.
  local tries
  for ((tries = 0; tries < 20; tries++)); do
    openssl req -newkey rsa:2048 -nodes -subj "/CN=qo-client-rsa" \
      -keyout "$t/client-rsa.key" -out "$t/client-rsa.csr" 2>/dev/null
    rsa_full_length "$t/client-rsa.key" && break
  done
  openssl x509 -req -in "$t/client-rsa.csr" -CA "$t/ca.crt" -CAkey "$t/ca.key" \
    -CAcreateserial -days 2 -extfile "$t/client.ext" -out "$t/client-rsa.crt" 2>/dev/null
  openssl pkcs12 -export -in "$t/client-rsa.crt" -inkey "$t/client-rsa.key" -passout pass: \
    -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1 -out "$t/client.p12"
  # A CA made by the server itself, with the name and serial number of the
  # test's CA but a key of its own, and a server certificate it signed: the
  # chain (forged-chain.crt) that server "tls-forged" sends.
  local serial
  serial=$(openssl x509 -in "$t/ca.crt" -noout -serial)
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -days 2 -subj "/CN=qo-ca" -set_serial "0x${serial#serial=}" \
    -keyout "$t/forged-ca.key" -out "$t/forged-ca.crt" 2>/dev/null
  openssl x509 -req -in "$t/server.csr" -CA "$t/forged-ca.crt" -CAkey "$t/forged-ca.key" \
    -CAcreateserial -days 2 -extfile "$t/server.ext" -out "$t/forged-server.crt" 2>/dev/null
  cat "$t/forged-server.crt" "$t/forged-ca.crt" >"$t/forged-chain.crt"
}

# rsa_full_length KEY: true when each number of the RSA key KEY has its full
# length (the modulus's bytes; half of them for the primes, their exponents
# and the coefficient).
rsa_full_length() {
  openssl rsa -in "$1" -text -noout 2>/dev/null | python3 -c '
import re, sys
parts, name = {}, None
for line in sys.stdin:
    m = re.match(r"^(\w+):\s*(.*)$", line)
    if m:
        name = m.group(1)
        parts[name] = m.group(2).strip()
    elif name:
        parts[name] += line.strip()
def size(key):
    b = bytes.fromhex(parts[key].replace(":", ""))
    return len(b) - (b[0] == 0)
n = size("modulus")
ok = size("privateExponent") == n and all(
    size(k) == n // 2
    for k in ("prime1", "prime2", "exponent1", "exponent2", "coefficient"))
sys.exit(0 if ok else 1)
'
}

# Waits until every server of a cluster (ports "$@") reports it ok.
cluster_ok() {
  local i ok p
  for ((i = 0; i < 200; i++)); do
    ok=0
    for p in "$@"; do
      redis-cli -h 127.0.0.1 -p "$p" cluster info | grep -q 'cluster_state:ok' &&
        ok=$((ok + 1))
    done
    ((ok == $#)) && return 0
    sleep 0.05
  done
  return 1
}

launch() {  # NAME PORT EXTRA...  (REACH: redis-cli's arguments to reach it)
  local name=$1 port=$2
  shift 2
  local -a reach=(-h 127.0.0.1 -p "$port")
  [[ -n ${REACH:-} ]] && read -r -a reach <<<"$REACH"
  mkdir -p "$dir/$name"
  redis-server --bind 127.0.0.1 --port "$port" --dir "$dir/$name" \
    --daemonize yes --pidfile "$dir/$name.pid" --logfile "$dir/$name.log" \
    --save '' --appendonly no "$@" >/dev/null
  printf '%s\n' "$*" >"$dir/$name.args"
  echo "$port" >"$dir/$name.port"
  local i
  for ((i = 0; i < 100; i++)); do
    if redis-cli "${reach[@]}" --no-auth-warning \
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
    make_certs
    port=$(free_port)
    REACH="--tls --cacert $dir/tls/ca.crt --cert $dir/tls/client.crt --key $dir/tls/client.key -h 127.0.0.1 -p $port" \
      launch tls "$port" --port 0 --tls-port "$port" \
      --tls-cert-file "$dir/tls/server.crt" --tls-key-file "$dir/tls/server.key" \
      --tls-ca-cert-file "$dir/tls/ca.crt"
    port=$(free_port)
    REACH="--tls --insecure -h 127.0.0.1 -p $port" \
      launch tls-forged "$port" --port 0 --tls-port "$port" \
      --tls-cert-file "$dir/tls/forged-chain.crt" --tls-key-file "$dir/tls/server.key" \
      --tls-auth-clients no
    REACH="-s $dir/unix.sock" launch unix "$(free_port)" --port 0 \
      --unixsocket "$dir/unix.sock" --unixsocketperm 700
    launch renamed "$(free_port)" --rename-command AUTH qo-renamed-auth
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
  failover)
    ports=()
    nodes=()
    for n in 1 2 3 4 5 6; do
      stop_one "fo$n"
      rm -rf "${dir:?}/fo$n"
      launch "fo$n" "$(free_port)" --cluster-enabled yes \
        --cluster-config-file "$dir/fo$n/nodes.conf" --cluster-node-timeout 500
      ports+=("$(cat "$dir/fo$n.port")")
      nodes+=("127.0.0.1:$(cat "$dir/fo$n.port")")
    done
    redis-cli --cluster create "${nodes[@]}" --cluster-replicas 1 \
      --cluster-yes >"$dir/failover-create.log" 2>&1
    if ! cluster_ok "${ports[@]}"; then
      echo "the failover cluster did not come up" >&2
      cat "$dir/failover-create.log" >&2
      exit 1
    fi
    # Every replica has its master's data before anything is killed: three
    # nodes are replicas with their link up (a node the create command has
    # not made a replica yet is still a master, without slots). Under load
    # that can take a while.
    for ((i = 0; i < 1200; i++)); do
      up=0
      for p in "${ports[@]}"; do
        redis-cli -h 127.0.0.1 -p "$p" info replication |
          grep -q 'master_link_status:up' && up=$((up + 1))
      done
      ((up == 3)) && exit 0
      sleep 0.05
    done
    echo "the failover cluster's replicas did not catch up" >&2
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
