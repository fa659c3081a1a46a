#!/usr/bin/env bash
# Runs ntool tls-connect against openssl s_server with a certificate that a
# test CA signs: verified through the CA named by --ca (fingerprint compared
# with openssl x509), refused without it, accepted with --no-verify; then
# ntool ws-echo against the Python websocket echo server, plain and over TLS.
# Every process started here is stopped by its id; the directory is removed.
# usage: check-tls.sh PATH-TO-NTOOL
set -euo pipefail
ntool=$(realpath "$1")
python=/usr/bin/python3
here=$(cd "$(dirname "$0")" && pwd)
echo_server=$here/../../tests/ZuShared/net/peers/ws_echo_server.py
if [ ! -x "$python" ] || ! command -v openssl >/dev/null; then
  echo "no $python or openssl: skipped"
  exit 0
fi
dir=$(mktemp -d /tmp/zu-tls-check-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT
failures=0

free_port() {
  "$python" -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

wait_port() { # port
  for _ in $(seq 100); do
    if "$python" -c 'import socket, sys
socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$1" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  return 1
}

check() { # name expected actual
  if [ "$2" == "$3" ]; then
    echo "ok: $1"
  else
    echo "FAIL: $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}

cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Check CA' \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj '/CN=localhost' >/dev/null 2>&1
printf 'subjectAltName=DNS:localhost\n' > leaf.ext
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 -extfile leaf.ext >/dev/null 2>&1
expected=$(openssl x509 -noout -fingerprint -sha1 -in leaf.pem | cut -d= -f2 | tr 'A-F' 'a-f')

port=$(free_port)
setsid openssl s_server -accept "127.0.0.1:$port" -cert leaf.pem -key leaf.key -quiet </dev/null >s_server.log 2>&1 &
pids+=($!)
wait_port "$port"

out=$(SSL_CERT_FILE=/dev/null "$ntool" tls-connect 127.0.0.1 "$port" --ca ca.pem --name localhost) && code=0 || code=$?
check "verified through the CA" "0" "$code"
check "result line" "result 0" "$(echo "$out" | sed -n 1p)"
check "fingerprint" "fingerprint $expected" "$(echo "$out" | sed -n 2p)"
out=$(SSL_CERT_FILE=/dev/null "$ntool" tls-connect 127.0.0.1 "$port" --name localhost) && code=0 || code=$?
# Neither our check nor the system's trust knows the CA: the chain's own code.
check "refused without the CA" "1 result -12001" "$code $(echo "$out" | sed -n 1p)"
out=$("$ntool" tls-connect 127.0.0.1 "$port" --ca ca.pem --name other.example) && code=0 || code=$?
check "refused for another name" "1" "$code"
out=$("$ntool" tls-connect 127.0.0.1 "$port" --no-verify) && code=0 || code=$?
check "accepted unverified" "0 result 0" "$code $(echo "$out" | sed -n 1p)"

wsport=$(free_port)
setsid "$python" "$echo_server" --port "$wsport" </dev/null >ws.log 2>&1 &
pids+=($!)
wssport=$(free_port)
setsid "$python" "$echo_server" --port "$wssport" --tls leaf.pem leaf.key </dev/null >wss.log 2>&1 &
pids+=($!)
wait_port "$wsport"
wait_port "$wssport"
check "ws echo" "plain text" "$("$ntool" ws-echo "ws://127.0.0.1:$wsport/echo" "plain text")"
check "wss echo" "over tls" "$(SSL_CERT_FILE=ca.pem "$ntool" ws-echo "wss://localhost:$wssport/" "over tls")"
if SSL_CERT_FILE=/dev/null "$ntool" ws-echo "wss://localhost:$wssport/" "x" >/dev/null 2>&1; then
  check "wss refused without the CA" "failure" "success"
else
  check "wss refused without the CA" "failure" "failure"
fi

if [ "$failures" -ne 0 ]; then
  exit 1
fi
