#!/usr/bin/env bash
# Runs ntool's UDP discovery against the Python test reflectors
# (tests/transport/peers/test_tunnel.py): two honest reflectors give NAT
# type 1 and the bound port; a second one reporting the port 2 higher gives
# type 2 and the three ports after it.
# usage: check-hyper.sh PATH-TO-NTOOL
set -euo pipefail
ntool=$1
python=/usr/bin/python3
here=$(cd "$(dirname "$0")" && pwd)
tunnel=$here/../../tests/transport/peers/test_tunnel.py
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
failures=0

free_udp_port() {
  "$python" -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

run_case() { # second-mode expected-nat expected-offsets...
  local mode=$1 nat=$2
  shift 2
  local a b
  a=$(free_udp_port)
  b=$(free_udp_port)
  cat > "$work/config.json" <<JSON
{"address": "127.0.0.1", "reflectors": [{"port": $a, "mode": "echo"}, {"port": $b, "mode": "$mode"}],
 "log": "$work/log", "ready": "$work/ready"}
JSON
  rm -f "$work/ready"
  "$python" "$tunnel" "$work/config.json" > "$work/tunnel.out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do [ -f "$work/ready" ] && break; sleep 0.05; done
  local out
  out=$("$ntool" hyper-discover "127.0.0.1:$a" "127.0.0.1:$b" 2>/dev/null)
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
  local first port
  first=$(echo "$out" | sed -n 2p)
  port=${first##*:}
  local expected="nat $nat"
  for offset in "$@"; do expected="$expected udp://127.0.0.1:$((port - ${1} + offset))"; done
  local got
  got=$(echo "$out" | tr '\n' ' ' | sed 's/ $//')
  if [ "$got" != "$expected" ]; then
    echo "MISMATCH $mode: expected [$expected], got [$got]"
    failures=$((failures + 1))
  fi
}

run_case echo 1 0
run_case plus:2 2 3 4 5

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "hyper-discover: all cases match"
