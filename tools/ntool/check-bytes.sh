#!/usr/bin/env bash
# Compares ntool's varints, digests, checksums, ciphers, key derivation and
# Base64 with outside implementations: the openssl command, coreutils and
# Debian's Python (hashlib, base64, crcmod, cryptography).
# usage: check-bytes.sh PATH-TO-NTOOL
set -euo pipefail
ntool=$1
python=/usr/bin/python3
work=$(mktemp -d)
source "$(dirname "$0")/batch.sh"
trap 'ntool_batch_stop >/dev/null || true; rm -rf "$work"' EXIT
ntool_batch_start "$ntool" "$work"
failures=0

same() { # name expected actual
  if [ "$2" != "$3" ]; then
    echo "MISMATCH $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}

# Varints: the wire examples both ways.
same varint-encode "00 01 02 7e 7f 8001 d804 d704 feffffff0f feffffffffffffffff01 ffffffffffffffffff01" \
  "$(nt varint-encode 0 -1 1 63 -64 64 300 -300 2147483647 9223372036854775807 -9223372036854775808 | tr '\n' ' ' | sed 's/ $//')"
same varint-decode "0 -1 64 -300 -9223372036854775808" \
  "$(nt varint-decode 00 01 8001 d704 ffffffffffffffffff01 | tr '\n' ' ' | sed 's/ $//')"
if nt varint-decode 8080808080808080808001 >/dev/null 2>&1; then
  echo "MISMATCH varint-decode accepted an eleven-byte varint"; failures=$((failures + 1))
fi

for size in 0 55 56 64 70000; do
  head -c "$size" /dev/urandom > "$work/in"
  for digest in md5 sha1 sha224 sha256; do
    same "$digest/$size" "$(openssl dgst -"$digest" -r < "$work/in" | cut -d' ' -f1)" "$(nt -i "$work/in" "$digest")"
  done
  if $python -c 'import crcmod' 2>/dev/null; then
    same "crc32/$size" "$($python -c 'import sys, crcmod.predefined as p; print("%08x" % p.mkCrcFun("crc-32-mpeg")(sys.stdin.buffer.read()))' < "$work/in")" \
      "$(nt -i "$work/in" crc32)"
    same "crc16/$size" "$($python -c 'import sys, crcmod; print("%04x" % crcmod.mkCrcFun(0x18005, initCrc=0, rev=False, xorOut=0xFFFF)(sys.stdin.buffer.read()))' < "$work/in")" \
      "$(nt -i "$work/in" crc16)"
  fi
  same "base64-encode/$size" "$(base64 -w0 < "$work/in")" "$(nt -i "$work/in" base64-encode)"
  nt -i "$work/in" -o "$work/b64" base64-encode
  nt -i "$work/b64" -o "$work/back" base64-decode
  cmp -s "$work/in" "$work/back" || { echo "MISMATCH base64 round trip/$size"; failures=$((failures + 1)); }
done

key=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
iv=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
for blocks in 1 85 300; do
  head -c $((blocks * 16)) /dev/urandom > "$work/plain"
  for mode in cbc ecb; do
    ivArgs=(); ivOpt=()
    [ "$mode" = cbc ] && ivArgs=("$iv") && ivOpt=(-iv "$iv")
    nt -i "$work/plain" -o "$work/ours" "aes-$mode-encrypt" "$key" "${ivArgs[@]}"
    openssl enc "-aes-128-$mode" -nopad -K "$key" "${ivOpt[@]}" < "$work/plain" > "$work/theirs"
    cmp -s "$work/ours" "$work/theirs" || { echo "MISMATCH aes-$mode-encrypt/$blocks"; failures=$((failures + 1)); }
    nt -i "$work/theirs" -o "$work/back" "aes-$mode-decrypt" "$key" "${ivArgs[@]}"
    cmp -s "$work/back" "$work/plain" || { echo "MISMATCH aes-$mode-decrypt/$blocks"; failures=$((failures + 1)); }
  done
done

same pbkdf2-rfc7914 "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783" \
  "$(nt pbkdf2 passwd salt 1 64)"
same pbkdf2-openssl "$(openssl kdf -keylen 40 -kdfopt digest:SHA256 -kdfopt pass:AB1234 -kdfopt salt:pepper -kdfopt iter:999 PBKDF2 | tr -d ':\n' | tr 'A-F' 'a-f')" \
  "$(nt pbkdf2 AB1234 pepper 999 40)"

ntool_batch_stop || failures=$((failures + 1))
if [ "$failures" -ne 0 ]; then
  echo "$failures mismatches"
  exit 1
fi
echo "ntool agrees with openssl, coreutils and Python"
