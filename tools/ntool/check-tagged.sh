#!/usr/bin/env bash
# Compares ntool's tagged coding (tagged-encode, tagged-decode) with a small
# reference written here in Python from the wire format alone: zig-zag
# varints, keys of field * 8 + wire type, little-endian floats, varint
# lengths. Random messages with nested objects go both ways, the worked
# examples are checked byte for byte, and malformed bytes must be refused.
# usage: check-tagged.sh PATH-TO-NTOOL
set -euo pipefail
ntool=$1
python=/usr/bin/python3
if [ ! -x "$python" ]; then
  echo "no $python: skipped"
  exit 0
fi

"$python" - "$ntool" "$(cd "$(dirname "$0")" && pwd)" <<'PY'
import json, random, struct, sys

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[2])
from ntool_batch import NToolBatch

batch = NToolBatch(sys.argv[1])
failures = 0

def varint(v):
    u = ((v << 1) ^ (v >> 63)) & (2**64 - 1)
    out = bytearray()
    while u > 127:
        out.append((u & 127) | 128)
        u >>= 7
    out.append(u)
    return bytes(out)

def encode(fields):
    out = bytearray()
    for number, kind, *value in fields:
        wire = {'int': 0, 'float': 1, 'double': 2, 'bytes': 3, 'string': 4, 'null': 5, 'object': 6}[kind]
        out += varint(number * 8 + wire)
        if kind == 'int':
            out += varint(value[0])
        elif kind == 'float':
            out += struct.pack('<f', value[0])
        elif kind == 'double':
            out += struct.pack('<d', value[0])
        elif kind in ('bytes', 'string', 'object'):
            payload = bytes.fromhex(value[0]) if kind == 'bytes' else \
                value[0].encode('utf-8') if kind == 'string' else encode(value[0])
            out += varint(len(payload)) + payload
    return bytes(out)

def canon(fields):
    # Floats compare as the bits of their binary32 form.
    out = []
    for number, kind, *value in fields:
        if kind == 'float':
            value = [struct.pack('<f', value[0]).hex()]
        elif kind == 'object':
            value = [canon(value[0])]
        out.append([number, kind] + value)
    return out

def run(arguments, stdin=b''):
    code, out, _ = batch.run(arguments, stdin)
    return code, out.decode().strip()

def mismatch(name, expected, actual):
    global failures
    failures += 1
    print('MISMATCH %s: expected [%s], got [%s]' % (name, expected, actual))

rng = random.Random(20240131)

def random_fields(depth):
    fields = []
    for _ in range(rng.randrange(0 if depth else 1, 8)):
        number = rng.choice([0, 1, 2, 5, 15, 16, 17, 300, 2**31 - 1])
        kind = rng.choice(['int', 'int', 'float', 'double', 'bytes', 'string', 'null'] + (['object'] if depth < 3 else []))
        if kind == 'int':
            value = rng.choice([0, -1, 1, 63, -64, 64, 300, -300, 2**31 - 1, -2**31, 2**62, 2**63 - 1, -2**63,
                                rng.randrange(-2**63, 2**63)])
        elif kind == 'float':
            value = struct.unpack('<f', struct.pack('<f', rng.uniform(-1e6, 1e6)))[0]
        elif kind == 'double':
            value = rng.choice([0.0, -0.0, 0.1, 1e-300, 1e300, rng.uniform(-1e9, 1e9)])
        elif kind == 'bytes':
            value = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40))).hex()
        elif kind == 'string':
            value = ''.join(rng.choice('abc xyz\u00e9\u20ac\U0001F600"\\\n') for _ in range(rng.randrange(0, 20)))
        elif kind == 'object':
            value = random_fields(depth + 1)
        fields.append([number, kind] if kind == 'null' else [number, kind, value])
    return fields

for round in range(40):
    fields = random_fields(0)
    reference = encode(fields).hex()
    code, ours = run(['tagged-encode'], json.dumps(fields).encode())
    if code != 0 or ours != reference:
        mismatch('tagged-encode %s' % json.dumps(fields), reference, ours)
        continue
    code, text = run(['tagged-decode', reference])
    try:
        decoded = json.loads(text) if code == 0 else None
    except ValueError:
        decoded = None
    if decoded is None or canon(decoded) != canon(fields):
        mismatch('tagged-decode %s' % reference, json.dumps(fields), text)

examples = [
    ('000a', [[0, 'int', 5]]),
    ('3001', [[3, 'int', -1]]),
    ('10d804', [[1, 'int', 300]]),
    ('2806616263', [[2, 'string', 'abc']]),
    ('120000803f', [[1, 'float', 1.0]]),
    ('24000000000000f03f', [[2, 'double', 1.0]]),
    ('4a', [[4, 'null']]),
    ('3600', [[3, 'bytes', '']]),
    ('5c04000e', [[5, 'object', [[0, 'int', 7]]]]),
    ('10ffffffffffffffffff01', [[1, 'int', -2**63]]),
    ('800200', [[16, 'int', 0]]),
]
for wire, fields in examples:
    code, ours = run(['tagged-encode'], json.dumps(fields).encode())
    if ours != wire:
        mismatch('example %s' % wire, wire, ours)
    code, text = run(['tagged-decode', wire])
    if code != 0 or canon(json.loads(text)) != canon(fields):
        mismatch('example decode %s' % wire, json.dumps(fields), text)

refused = ['0e', '01', '80', '0080', '3601', '2803', '03', '0080808080808080808080', '00ffffffffffffffffff03',
           '2802ff', '000a28066162', '1c020e', '12000080']
for wire in refused:
    code, text = run(['tagged-decode', wire])
    if code == 0:
        mismatch('refuse %s' % wire, 'a failure', text)

status = batch.close()
if status != 0:
    print('ntool batch ended with status %d' % status)
sys.exit(1 if failures or status else 0)
PY
