#!/usr/bin/env bash
# Compares ntool's H.264 parameter-set conversions with an avcC record built
# by Debian's Python from the record's layout (ISO/IEC 14496-15), on random
# parameter sets free of start codes, both ways.
# usage: check-media.sh PATH-TO-NTOOL
set -euo pipefail
ntool=$1
python=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

for seed in 1 2 3 4 5 6 7 8; do
  "$python" - "$seed" "$work" <<'PY'
import random, struct, sys
seed, work = int(sys.argv[1]), sys.argv[2]
rng = random.Random(seed)
def unit(first, n):
    body = bytes(rng.randrange(1, 256) for _ in range(n))
    return bytes([first]) + body
sps = unit(0x67, rng.randrange(4, 60))
ppss = [unit(0x68, rng.randrange(1, 20)) for _ in range(rng.randrange(0, 4))]
nal = rng.choice([1, 2, 4])
annexb = b''.join(b'\0\0\0\1' + u for u in [sps] + ppss)
record = bytes([1, sps[1], sps[2], sps[3], 0xFC | (nal - 1), 0xE1]) + struct.pack('>H', len(sps)) + sps
record += bytes([len(ppss)]) + b''.join(struct.pack('>H', len(p)) + p for p in ppss)
open(work + '/annexb', 'wb').write(annexb)
open(work + '/record', 'wb').write(record)
open(work + '/nal', 'w').write(str(nal))
PY
  nal=$(cat "$work/nal")
  if ! "$ntool" avcc-from-annexb "$nal" < "$work/annexb" > "$work/ours"; then
    echo "MISMATCH avcc-from-annexb failed for seed $seed"; failures=$((failures + 1)); continue
  fi
  if ! cmp -s "$work/ours" "$work/record"; then
    echo "MISMATCH avcc-from-annexb seed $seed"; failures=$((failures + 1))
  fi
  if ! "$ntool" annexb-from-avcc < "$work/record" > "$work/back" 2> "$work/err"; then
    echo "MISMATCH annexb-from-avcc failed for seed $seed"; failures=$((failures + 1)); continue
  fi
  if ! cmp -s "$work/back" "$work/annexb" || [ "$(cat "$work/err")" != "NAL length size $nal" ]; then
    echo "MISMATCH annexb-from-avcc seed $seed"; failures=$((failures + 1))
  fi
done

# A record cut short is refused.
head -c 9 "$work/record" > "$work/cut"
if "$ntool" annexb-from-avcc < "$work/cut" > /dev/null 2>&1; then
  echo "MISMATCH annexb-from-avcc accepted a cut record"; failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures mismatches"
  exit 1
fi
echo "media conversions agree"
