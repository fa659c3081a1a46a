#!/usr/bin/env bash
# Runs ntool http-serve over a directory and checks it with curl: a file by
# GET and HEAD, keep-alive reuse, HTTP/1.0, a path outside the directory,
# Basic credentials, and HTTPS with a test CA made here; then downloads two
# files and a missing one with ntool download. Every process started here is
# stopped by its id; the directory is removed.
# usage: check-http-serve.sh PATH-TO-NTOOL
set -euo pipefail
ntool=$1
python=/usr/bin/python3
if ! command -v curl >/dev/null || [ ! -x "$python" ]; then
  echo "no curl or python3: skipped"
  exit 0
fi
dir=$(mktemp -d /tmp/zu-http-serve-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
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
wait_port() {
  for _ in $(seq 100); do
    if "$python" -c 'import socket, sys
socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$1" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  echo "MISMATCH: nothing listens on $1"
  exit 1
}

mkdir -p "$dir/root/sub" "$dir/out"
head -c 200000 /dev/urandom > "$dir/root/sub/blob.bin"
echo "outside" > "$dir/secret.txt"

port=$(free_port)
"$ntool" http-serve --port "$port" --root "$dir/root" --user u:pw 2>"$dir/serve.log" &
pids+=($!)
wait_port "$port"
base="http://127.0.0.1:$port"
curl -sf -u u:pw "$base/sub/blob.bin" -o "$dir/got.bin" && cmp -s "$dir/got.bin" "$dir/root/sub/blob.bin" || fail "GET body"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/sub/blob.bin")" = 401 ] || fail "no credentials"
[ "$(curl -s -o /dev/null -w '%{http_code}' -u u:bad "$base/sub/blob.bin")" = 401 ] || fail "wrong credentials"
[ "$(curl -s --path-as-is -o /dev/null -w '%{http_code}' -u u:pw "$base/../secret.txt")" = 403 ] || fail "outside the root"
curl -sI -u u:pw "$base/sub/blob.bin" | tr -d '\r' | grep -q '^Content-Length: 200000$' || fail "HEAD length"
curl -sI -u u:pw "$base/sub/blob.bin" | grep -q '^Server: NHTTPAsyncServer/1.0' || fail "Server header"
curl -sv -u u:pw -H 'Connection: keep-alive' "$base/sub/blob.bin" "$base/sub/blob.bin" -o /dev/null -o /dev/null 2>&1 \
  | grep -q 'Re-using existing connection' || fail "keep-alive reuse"
curl -sf --http1.0 -u u:pw "$base/sub/blob.bin" -o "$dir/old.bin" && cmp -s "$dir/old.bin" "$dir/root/sub/blob.bin" || fail "HTTP/1.0"

# HTTPS with a CA made here.
(
  cd "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj '/CN=check CA' >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost\n' > leaf.ext
  openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj '/CN=localhost' >/dev/null 2>&1
  openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 1 -extfile leaf.ext >/dev/null 2>&1
)
tls=$(free_port)
"$ntool" http-serve --port "$tls" --root "$dir/root" --cert "$dir/leaf.pem" --key "$dir/leaf.key" 2>"$dir/tls.log" &
pids+=($!)
wait_port "$tls"
curl -sf --cacert "$dir/ca.pem" --resolve "localhost:$tls:127.0.0.1" "https://localhost:$tls/sub/blob.bin" -o "$dir/tls.bin" \
  && cmp -s "$dir/tls.bin" "$dir/root/sub/blob.bin" || fail "HTTPS body"

# The download queue against the plain-text server without credentials.
plain=$(free_port)
"$ntool" http-serve --port "$plain" --root "$dir/root" 2>"$dir/plain.log" &
pids+=($!)
wait_port "$plain"
set +e
"$ntool" download --dir "$dir/out" "http://127.0.0.1:$plain/sub/blob.bin" "http://127.0.0.1:$plain/missing" >"$dir/download.txt" 2>/dev/null
status=$?
set -e
[ "$status" = 1 ] || fail "download exit status $status"
grep -q "^finished http://127.0.0.1:$plain/sub/blob.bin -> $dir/out/blob.bin (200000 bytes)$" "$dir/download.txt" || fail "download finished line"
grep -q "^failed http://127.0.0.1:$plain/missing: -600 .* status 404$" "$dir/download.txt" || fail "download failed line"
cmp -s "$dir/out/blob.bin" "$dir/root/sub/blob.bin" || fail "downloaded body"

if [ "$failures" -ne 0 ]; then
  echo "$failures mismatches"
  exit 1
fi
echo "http-serve and download: all checks passed"
