#!/usr/bin/env bash
# Runs ntool http-get against Python's http.server (directly and through
# microsocks, comparing the body with the file and with curl's download of
# it) and against a server that cuts its body short, which must fail with
# the early end's code (exit status 103) and print nothing on standard
# output. Every process started here is stopped by its id; the directory is
# removed.
# usage: check-http-get.sh PATH-TO-NTOOL
set -euo pipefail
ntool=$1
python=/usr/bin/python3
if [ ! -x "$python" ]; then
  echo "no $python: skipped"
  exit 0
fi
dir=$(mktemp -d /tmp/zu-http-get-XXXXXX)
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
fail() { echo "MISMATCH $*"; failures=$((failures + 1)); }

free_port() {
  "$python" -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

wait_port() { # host port
  for _ in $(seq 100); do
    if "$python" -c 'import socket, sys
socket.create_connection((sys.argv[1], int(sys.argv[2])), 1).close()' "$1" "$2" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  echo "MISMATCH: nothing listens on $1:$2"
  exit 1
}

mkdir "$dir/www"
head -c 200000 /dev/urandom >"$dir/www/file.bin"
http_port=$(free_port)
setsid "$python" -m http.server "$http_port" --bind 127.0.0.2 --directory "$dir/www" >"$dir/http.log" 2>&1 &
pids+=($!)
short_port=$(free_port)
setsid "$python" -c 'import socket, sys
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(4)
while True:
    client, _ = server.accept()
    client.recv(65536)
    client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 400)
    client.close()' "$short_port" >"$dir/short.log" 2>&1 &
pids+=($!)
wait_port 127.0.0.2 "$http_port"
wait_port 127.0.0.1 "$short_port"

url="http://127.0.0.2:$http_port/file.bin"
"$ntool" http-get "$url" >"$dir/direct" 2>"$dir/direct.err" || fail "direct failed: $(cat "$dir/direct.err")"
cmp -s "$dir/direct" "$dir/www/file.bin" || fail "direct body differs"
grep -q "^HTTP/1.0 200 OK" "$dir/direct.err" || fail "no status line: $(head -3 "$dir/direct.err")"
if [ -x /usr/bin/curl ]; then
  /usr/bin/curl -s -o "$dir/curl" "$url"
  cmp -s "$dir/direct" "$dir/curl" || fail "body differs from curl's"
fi

if [ -x /usr/bin/microsocks ]; then
  socks_port=$(free_port)
  setsid /usr/bin/microsocks -i 127.0.0.1 -p "$socks_port" -u zu -P s3cret >"$dir/socks.log" 2>&1 &
  pids+=($!)
  wait_port 127.0.0.1 "$socks_port"
  "$ntool" http-get --proxy "socks5://zu:s3cret@127.0.0.1:$socks_port" "$url" >"$dir/socks" 2>"$dir/socks.err" \
    || fail "socks failed: $(cat "$dir/socks.err")"
  cmp -s "$dir/socks" "$dir/www/file.bin" || fail "socks body differs"
  status=0
  "$ntool" http-get --proxy "socks5://zu:wrong@127.0.0.1:$socks_port" "$url" >/dev/null 2>"$dir/bad.err" || status=$?
  [ "$status" -ne 0 ] || fail "wrong proxy credentials fetched"
fi

status=0
"$ntool" http-get "http://127.0.0.1:$short_port/cut" >"$dir/short" 2>"$dir/short.err" || status=$?
[ "$status" -eq 103 ] || fail "short body exit $status: $(cat "$dir/short.err")"
[ ! -s "$dir/short" ] || fail "short body written to standard output"

status=0
"$ntool" http-get >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "no URL exit $status"

exit $((failures ? 1 : 0))
