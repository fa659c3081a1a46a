#!/usr/bin/env bash
# Compares ntool mc-decode with a packet stream written by Debian's Python
# from the format alone: data packets, channel-zero messages split across
# packets, control packets and a packet type no reader knows.
# usage: check-multichannel.sh PATH-TO-NTOOL
set -euo pipefail
ntool=$1
python=/usr/bin/python3

stream() {
  $python - "$1" <<'PY'
import sys
def vz(v):
    u = ((v << 1) ^ (v >> 63)) & ((1 << 64) - 1)
    out = bytearray()
    while u > 127:
        out.append((u & 127) | 128)
        u >>= 7
    out.append(u)
    return bytes(out)
def packet(t, ch, payload):
    return bytes([t]) + vz(ch) + vz(len(payload)) + payload
if sys.argv[1] == 'varint':
    zero = vz(1 + 3) + vz(40) + b'abc' + vz(1) + vz(62)
else:
    zero = (40).to_bytes(2, 'little') + (3).to_bytes(2, 'little') + b'abc' + bytes([62, 0, 0, 0])
out = packet(0, 0, zero[:2]) + packet(0, 3, b'hello') + packet(0, 0, zero[2:])
out += packet(1, 0, vz(500000)) + packet(7, 0, vz(3) + b'\x09') + packet(99, 0, b'xyz')
out += packet(9, 0, b'\x00' + vz(1) + b'x') + packet(0, 200, bytes(range(4)))
sys.stdout.buffer.write(out)
PY
}

expected='data 3 5 68656c6c6f
message 40 616263
message 62 
channel-priority 3 9
curtain-mode off x
data 200 4 00010203
end'
failures=0
for framing in legacy varint; do
  flag=""
  [ "$framing" = varint ] && flag=--varint
  got=$(stream "$framing" | "$ntool" mc-decode $flag)
  if [ "$got" != "$expected" ]; then
    echo "MISMATCH mc-decode ($framing):"
    echo "$got"
    failures=$((failures + 1))
  fi
done
exit $failures
