#!/usr/bin/env bash
# Compares ntool's property lists and JSON with Debian's Python (plistlib,
# json): byte for byte where the layout is fixed (arrays and one-key
# dictionaries, whose object order does not depend on key order), by value
# otherwise; and its INI export and import with the format's worked example
# and a small Python reader of the same rules.
# usage: check-formats.sh PATH-TO-NTOOL
set -euo pipefail
ntool=$1
python=/usr/bin/python3
work=$(mktemp -d)
source "$(dirname "$0")/batch.sh"
trap 'ntool_batch_stop >/dev/null || true; rm -rf "$work"' EXIT
ntool_batch_start "$ntool" "$work"
failures=0

fail() {
  echo "MISMATCH $1"
  failures=$((failures + 1))
}

# plist-encode, byte for byte against plistlib.
while IFS='|' read -r name json pyexpr; do
  printf '%s' "$json" | nt -i - -o "$work/ours" plist-encode || { fail "plist-encode/$name failed"; continue; }
  $python -c "import datetime, plistlib, sys; sys.stdout.buffer.write(plistlib.dumps($pyexpr, fmt=plistlib.FMT_BINARY))" > "$work/theirs"
  cmp -s "$work/ours" "$work/theirs" || fail "plist-encode/$name: $(xxd -p "$work/ours" | tr -d '\n') vs $(xxd -p "$work/theirs" | tr -d '\n')"
done <<'EOF'
one-key|{"a":1}|{'a': 1}
scalars|[0,255,256,65535,65536,4294967295,4294967296,-1,-9223372036854775808,9223372036854775807]|[0,255,256,65535,65536,4294967295,4294967296,-1,-9223372036854775808,9223372036854775807]
reals|[0.5,-2.25,1e300,0.1]|[0.5,-2.25,1e300,0.1]
strings|["","a","caf\u00e9","\ud83d\ude00","0123456789abcdefghij"]|['','a','caf\u00e9','\U0001f600','0123456789abcdefghij']
shared|["x","x",true,1,false,0]|['x','x',True,1,False,0]
data-and-date|["data:AAEC","date:2024-01-31T23:05:09Z","data:"]|[b'\x00\x01\x02',datetime.datetime(2024,1,31,23,5,9),b'']
nested|[[1,[2,[3]]],{"k":{"l":"m"}},[]]|[[1,[2,[3]]],{'k':{'l':'m'}},[]]
fifteen|[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]|list(range(1,16))
EOF

# Many keys: the order differs from plistlib's sorted keys, so by value.
json='{"msgtype":"register","id":42,"ok":true,"ratio":0.25,"tags":["a","b"],"key":"data:3q2+7w==","when":"date:2030-12-31T00:00:00.5Z","nested":{"x":-7,"y":"caf\u00e9"}}'
printf '%s' "$json" | nt -i - -o "$work/ours" plist-encode
$python -c "
import datetime, plistlib, sys
got = plistlib.loads(open('$work/ours', 'rb').read())
want = {'msgtype': 'register', 'id': 42, 'ok': True, 'ratio': 0.25, 'tags': ['a', 'b'], 'key': bytes.fromhex('deadbeef'),
        'when': datetime.datetime(2030, 12, 31, 0, 0, 0, 500000), 'nested': {'x': -7, 'y': 'caf\u00e9'}}
sys.exit(0 if got == want and type(got['ok']) is bool else 1)" || fail "plist-encode/many-keys"

# plist-decode reads what plistlib writes, including shared containers.
$python -c "
import datetime, plistlib, sys
shared = [1, 'two']
tree = {'a': shared, 'b': shared, 'big': 2**64 - 1, 'neg': -2**63, 'r': 1e-300, 's': '\U0001f600', 'd': b'\xff\x00',
        't': datetime.datetime(1999, 12, 31, 23, 59, 59), 'list': list(range(300)), 'e': {}}
sys.stdout.buffer.write(plistlib.dumps(tree, fmt=plistlib.FMT_BINARY))" > "$work/theirs"
nt -i "$work/theirs" -o "$work/decoded" plist-decode || fail "plist-decode failed"
$python -c "
import json, sys
got = json.load(open('$work/decoded'))
want = {'a': [1, 'two'], 'b': [1, 'two'], 'big': 2**64 - 1, 'neg': -2**63, 'r': 1e-300, 's': '\U0001f600',
        'd': 'data:/wA=', 't': 'date:1999-12-31T23:59:59Z', 'list': list(range(300)), 'e': {}}
sys.exit(0 if got == want else 1)" || fail "plist-decode: $(cat "$work/decoded")"

# Dates just short of a whole second: rounded once to microseconds, as
# plistlib reads them, then printed.
for seconds in 0.9999997 -0.0000003 59.9999999 86399.9999996 123456789.25 -1.000001 0.000001; do
  $python -c "
import struct, sys
sys.stdout.buffer.write(b'bplist00' + b'\x33' + struct.pack('>d', $seconds) + b'\x08' + bytes(6) + bytes([1, 1])
    + struct.pack('>QQQ', 1, 0, 17))" > "$work/date"
  want=$($python -c "
import plistlib
d = plistlib.loads(open('$work/date', 'rb').read())
text = d.strftime('%Y-%m-%dT%H:%M:%S')
if d.microsecond:
    text += ('.%06d' % d.microsecond).rstrip('0')
print('\"date:' + text + 'Z\"')")
  got=$(nt -i "$work/date" plist-decode) || { fail "plist-decode of date $seconds failed"; continue; }
  [ "$got" = "$want" ] || fail "plist-decode of date $seconds: $got, plistlib $want"
done

# A list that is not one fails.
if printf 'bplist00 not really a list at all here!' | nt -i - plist-decode >/dev/null 2>&1; then
  fail "plist-decode accepted garbage"
fi

# json-format: what Python writes, read and written back, is the same value.
$python -c "
import json
print(json.dumps({'a': [1, 2.5, 'x\u00e9\n\"', True, None, {}], 'n': -2**63, 'big': 2**63, 'tiny': 1e-9, 'esc': '\b\f\x01'}, indent=2))
" > "$work/in.json"
nt -i "$work/in.json" -o "$work/out.json" json-format || fail "json-format failed"
$python -c "
import json, sys
a = json.load(open('$work/in.json'))
b = json.load(open('$work/out.json'))
a['big'] = float(a['big'])  # beyond 64 bits an integer is read as a real
sys.exit(0 if a == b else 1)" || fail "json-format: $(cat "$work/out.json")"
[ "$(printf '[1,]' | nt -i - json-format 2>/dev/null || echo refused)" = refused ] || fail "json-format accepted [1,]"

# ini-export: the worked example, byte for byte, with both line ends.
printf '{"b":2,"a":"x"}' | nt -i - -o "$work/ours.ini" ini-export --header settings --order '["a","b"]' --comments '{"a":"first"}'
printf '; settings\n\n; first\na=x\n\nb=2\n' > "$work/want.ini"
cmp -s "$work/ours.ini" "$work/want.ini" || fail "ini-export: $(xxd -p "$work/ours.ini" | tr -d '\n')"
printf '{"b":2,"a":"x"}' | nt -i - -o "$work/ours.ini" ini-export --crlf --header settings --order '["a","b"]' --comments '{"a":"first"}'
printf '; settings\r\n\r\n; first\r\na=x\r\n\r\nb=2\r\n' > "$work/want.ini"
cmp -s "$work/ours.ini" "$work/want.ini" || fail "ini-export --crlf: $(xxd -p "$work/ours.ini" | tr -d '\n')"

# ini-import reads what a Python writer of the format writes, to what a
# Python reader of the format reads.
$python -c "
import sys
lines = ['; exported settings', ';second line', '', 'proxy_mode = 2', 'direct_port=5950', '  ; note', 'name = caf\u00e9 = bar ',
         'empty=', 'list=1,2,3', 'cr=a\rb']
sys.stdout.buffer.write('\r\n'.join(lines).encode('utf-8') + b'\r\n')" > "$work/theirs.ini"
nt -i "$work/theirs.ini" -o "$work/imported.json" ini-import || fail "ini-import failed"
$python -c "
import json, sys
got = json.load(open('$work/imported.json'))
want = {}
for line in open('$work/theirs.ini', 'rb').read().decode().replace('\r\n', '\n').split('\n'):
    t = line.strip()
    if not t or t.startswith(';'): continue
    k, v = line.split('=', 1)
    want[k.strip()] = v.strip()
sys.exit(0 if got == want else 1)" || fail "ini-import: $(cat "$work/imported.json")"
if printf 'a=1\n=2\n' | nt -i - ini-import > /dev/null 2> "$work/err"; then
  fail "ini-import accepted a line without a key"
fi
grep -q "line 2: =2" "$work/err" || fail "ini-import message: $(cat "$work/err")"

ntool_batch_stop || failures=$((failures + 1))
if [ "$failures" -ne 0 ]; then
  echo "$failures mismatches"
  exit 1
fi
echo "ntool agrees with Python's plistlib and json and the INI format"
