#!/usr/bin/env bash
# Runs ntool connect against Python's http.server, directly and through
# microsocks (SOCKS5 with a user name and password, named by all_proxy) and
# dante (SOCKS4), and compares the answers' bodies with the file served.
# Every process started here is stopped by its id; the directory is removed.
# usage: check-connect.sh PATH-TO-NTOOL
set -euo pipefail
ntool=$1
python=/usr/bin/python3
if [ ! -x "$python" ] || [ ! -x /usr/bin/microsocks ]; then
  echo "no $python or microsocks: skipped"
  exit 0
fi
dir=$(mktemp -d /tmp/zu-connect-XXXXXX)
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
head -c 70000 /dev/urandom | base64 > "$dir/www/file.txt"
http_port=$(free_port)
# 127.0.0.2 is no local host to the connector, so a proxy is used for it.
setsid "$python" -m http.server "$http_port" --bind 127.0.0.2 --directory "$dir/www" >"$dir/http.log" 2>&1 &
pids+=($!)
socks_port=$(free_port)
setsid /usr/bin/microsocks -i 127.0.0.1 -p "$socks_port" -u zu -P s3cret >"$dir/socks.log" 2>&1 &
pids+=($!)
wait_port 127.0.0.2 "$http_port"
wait_port 127.0.0.1 "$socks_port"

fetch() { # host port
  printf 'GET /file.txt HTTP/1.0\r\nHost: %s\r\n\r\n' "$1" | "$ntool" connect "$1" "$2" 2>"$dir/stderr" \
    | "$python" -c 'import sys
data = sys.stdin.buffer.read()
head, _, body = data.partition(b"\r\n\r\n")
sys.stdout.buffer.write(body)' >"$dir/body"
}

check() { # name
  if ! cmp -s "$dir/body" "$dir/www/file.txt"; then
    echo "MISMATCH $1: body differs ($(wc -c <"$dir/body") bytes); $(cat "$dir/stderr")"
    failures=$((failures + 1))
  fi
}

(unset all_proxy ALL_PROXY; fetch 127.0.0.2 "$http_port") && check direct || { echo "MISMATCH direct failed"; failures=$((failures + 1)); }
all_proxy="socks5://zu:s3cret@127.0.0.1:$socks_port" fetch 127.0.0.2 "$http_port" && check socks5 \
  || { echo "MISMATCH socks5 failed: $(cat "$dir/stderr")"; failures=$((failures + 1)); }
grep -q "through <NProxyInfo: socks:127.0.0.1:$socks_port" "$dir/stderr" \
  || { echo "MISMATCH socks5 went direct"; failures=$((failures + 1)); }
# Wrong credentials fail with the proxy's refusal.
if all_proxy="socks5://zu:wrong@127.0.0.1:$socks_port" fetch 127.0.0.2 "$http_port"; then
  echo "MISMATCH wrong credentials connected"
  failures=$((failures + 1))
fi
grep -q "failed (-701)" "$dir/stderr" || { echo "MISMATCH wrong credentials: $(cat "$dir/stderr")"; failures=$((failures + 1)); }

if [ -x /usr/sbin/danted ]; then
  dante_port=$(free_port)
  user_lines=""
  [ "$(id -u)" -eq 0 ] && user_lines=$'user.privileged: root\nuser.unprivileged: nobody'
  cat >"$dir/danted.conf" <<CONF
logoutput: $dir/danted.log
internal: 127.0.0.1 port = $dante_port
external: 127.0.0.1
clientmethod: none
socksmethod: none
$user_lines
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }
CONF
  setsid /usr/sbin/danted -f "$dir/danted.conf" -N 1 -p "$dir/danted.pid" >"$dir/dante.out" 2>&1 &
  pids+=($!)
  wait_port 127.0.0.1 "$dante_port"
  all_proxy="socks4://127.0.0.1:$dante_port" fetch 127.0.0.2 "$http_port" && check socks4 \
    || { echo "MISMATCH socks4 failed: $(cat "$dir/stderr")"; failures=$((failures + 1)); }
fi

# A local host never goes through the proxy, even a dead one.
dead=$(free_port)
printf 'x' | all_proxy="socks5://127.0.0.1:$dead" "$ntool" connect localhost "$http_port" >/dev/null 2>"$dir/stderr" \
  && { echo "MISMATCH: localhost reached a server that listens on 127.0.0.2 only"; failures=$((failures + 1)); }
grep -q "through" "$dir/stderr" && { echo "MISMATCH: localhost went through the proxy"; failures=$((failures + 1)); }

exit $((failures ? 1 : 0))
