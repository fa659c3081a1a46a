#!/usr/bin/env bash
# Compares ntool's clipboard conversions with Pillow (Debian's python3-pil):
# the bitmap made of a PNG, TIFF or JPEG file, given a BMP file header, is a
# BMP that Pillow reads to the same picture (exactly for PNG and TIFF, close
# for JPEG); scrap data written by Python's struct reads back as its types.
# usage: check-clipboard.sh PATH-TO-NTOOL
set -euo pipefail
ntool=$1
python=/usr/bin/python3
if ! $python -c 'import PIL' 2>/dev/null; then
  echo "SKIP: Debian's python3 with python3-pil is not installed"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for format in PNG TIFF JPEG; do
  $python - "$work/picture" "$format" <<'PY'
import sys
from PIL import Image
im = Image.new('RGB', (13, 7))
im.putdata([((x * 19) & 255, (y * 37) & 255, ((x + y) * 11) & 255) for y in range(7) for x in range(13)])
im.save(sys.argv[1], sys.argv[2], **({'quality': 95} if sys.argv[2] == 'JPEG' else {}))
PY
  size=$("$ntool" clipboard-dib "$work/picture" --out "$work/dib")
  [ "$size" = "13x7" ] || { echo "MISMATCH $format size $size"; exit 1; }
  $python - "$work/picture" "$work/dib" "$format" <<'PY'
import io, struct, sys
from PIL import Image
source = Image.open(sys.argv[1]).convert('RGB')
dib = open(sys.argv[2], 'rb').read()
assert len(dib) == 40 + 13 * 7 * 4, len(dib)
bmp = b'BM' + struct.pack('<IHHI', 14 + len(dib), 0, 0, 54) + dib
ours = Image.open(io.BytesIO(bmp)).convert('RGB')
worst = max(abs(a - b) for p, q in zip(source.getdata(), ours.getdata()) for a, b in zip(p, q))
limit = 0 if sys.argv[3] != 'JPEG' else 40
assert worst <= limit, (sys.argv[3], worst)
PY
done

$python - "$work/scrap" <<'PY'
import struct, sys
def s(b): return struct.pack('>I', len(b)) + b
def flavor(t, tags, d):
    out = s(t) + struct.pack('>II', 0, len(tags))
    for c, g in tags:
        out += s(c) + s(g)
    return out + s(d)
data = struct.pack('>I', 3) + flavor(b'public.utf8-plain-text', [(b'com.apple.ostype', b'utf8')], b'hello') \
    + flavor(b'public.png', [], b'') + flavor(b'public.file-url', [], b'file:///tmp/a%20b.txt')
open(sys.argv[1], 'wb').write(data)
PY
"$ntool" clipboard-scrap "$work/scrap" >"$work/listed"
printf '%s\n' "public.utf8-plain-text 5 com.apple.ostype=utf8" "public.png promised" "file /tmp/a b.txt" >"$work/expected"
diff -u "$work/expected" "$work/listed"

printf '<p>Fish &amp; chips</p><p>today</p>' >"$work/page.html"
[ "$("$ntool" clipboard-plain "$work/page.html" --html)" = $'Fish & chips\ntoday' ] || { echo "MISMATCH html"; exit 1; }
echo "clipboard conversions agree with Pillow and struct"
