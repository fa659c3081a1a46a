#!/usr/bin/env bash
# Compares ntool's image-decode and image-encode with Pillow (Debian's
# python3-pil): Pillow's pictures decode to the pixels Pillow reads from
# them (PNG exactly, premultiplied; JPEG within a PSNR bound), and what we
# encode Pillow reads back at the right size (PNG exactly, JPEG within a
# PSNR bound). A JPEG that starts with its EXIF segment is refused.
# usage: check-image.sh PATH-TO-NTOOL
set -euo pipefail
ntool=$1
python=/usr/bin/python3
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$here/../../tests/ZuShared/media/graphics/image_fixtures.py
if ! $python -c 'import PIL' 2>/dev/null; then
  echo "SKIP: Debian's python3 with python3-pil is not installed"
  exit 0
fi
work=$(mktemp -d)
source "$here/batch.sh"
trap 'ntool_batch_stop >/dev/null || true; rm -rf "$work"' EXIT
ntool_batch_start "$ntool" "$work"
failures=0

fail() {
  echo "MISMATCH $1"
  failures=$((failures + 1))
}

cat > "$work/compare.py" <<'PY'
import io, math, struct, sys
from PIL import Image

def psnr(a, b):
    total = sum((a[i] - b[i]) ** 2 for i in range(len(a)) if i % 4 != 3)
    if total == 0:
        return float('inf')
    return 10 * math.log10(255 * 255 / (total / (len(a) * 3 / 4)))

def as_format(rgba, fmt):
    """Straight RGBA as a decoder's bitmap holds it: premultiplied, in order."""
    out = bytearray()
    for i in range(0, len(rgba), 4):
        a = rgba[i + 3]
        r, g, b = ((rgba[i + c] * a + 127) // 255 for c in range(3))
        if fmt == 'rgba32':
            out += bytes((r, g, b, a))
        elif fmt == 'bgra32':
            out += bytes((b, g, r, a))
        else:
            out += struct.pack('<H', (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3))
    return bytes(out)

def from_format(raw, fmt):
    """A bitmap's pixels back as RGBA (16-bit ones expanded)."""
    out = bytearray()
    if fmt in ('rgba32', 'bgra32'):
        for i in range(0, len(raw), 4):
            p = raw[i:i + 4]
            out += p if fmt == 'rgba32' else bytes((p[2], p[1], p[0], p[3]))
        return bytes(out)
    for i in range(0, len(raw), 2):
        w = raw[i] | raw[i + 1] << 8
        if fmt == 'rgb555':
            out += bytes((((w >> 10) & 31) << 3, ((w >> 5) & 31) << 3, (w & 31) << 3, 255))
        else:
            r, g, b = w >> 11, (w >> 5) & 63, w & 31
            out += bytes((r << 3 | r >> 2, g << 2 | g >> 4, b << 3 | b >> 2, 255))
    return bytes(out)

command = sys.argv[1]
if command == 'split':
    # fixture output -> file, expected raw for a format, "WxH"
    blob = open(sys.argv[2], 'rb').read()
    length, width, height = struct.unpack('>III', blob[4:16])
    open(sys.argv[3], 'wb').write(blob[16:16 + length])
    open(sys.argv[4], 'wb').write(as_format(blob[16 + length:], sys.argv[5]))
    print('%dx%d' % (width, height))
elif command == 'near':
    # two raws of a format: PSNR of their colours at least the bound
    fmt = sys.argv[4]
    a = from_format(open(sys.argv[2], 'rb').read(), fmt)
    b = from_format(open(sys.argv[3], 'rb').read(), fmt)
    sys.exit(0 if len(a) == len(b) and psnr(a, b) >= float(sys.argv[5]) else 1)
elif command == 'picture':
    # a test picture as raw pixels of a format (straight alpha)
    width, height, fmt = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    out = bytearray()
    for y in range(height):
        for x in range(width):
            r, g, b, a = 30 + x * 3, 50 + y * 4, 100 + x + y, (x * 7 + y * 13) & 255
            if fmt == 'rgba32':
                out += bytes((r, g, b, a))
            elif fmt == 'bgra32':
                out += bytes((b, g, r, a))
            elif fmt == 'rgb555':
                out += struct.pack('<H', (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3))
            else:
                out += struct.pack('<H', (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3))
    sys.stdout.buffer.write(bytes(out))
elif command == 'check':
    # our encoded file against the raw picture: kind, size, pixels
    data = open(sys.argv[2], 'rb').read()
    expected = from_format(open(sys.argv[3], 'rb').read(), sys.argv[4])
    kind, width, height = sys.argv[5], int(sys.argv[6]), int(sys.argv[7])
    image = Image.open(io.BytesIO(data))
    got = image.convert('RGBA').tobytes()
    ok = image.format == kind and image.size == (width, height)
    if kind == 'PNG':
        ok = ok and got == expected
    else:
        ok = ok and psnr(got, expected) >= 30
    sys.exit(0 if ok else 1)
PY

for name in png-rgba-pairs png-palette-alpha png-grey-alpha png-grey16 png-interlaced-rgba16 jpeg-jfif jpeg-progressive jpeg-grey; do
  $python "$fixtures" fixture $name > "$work/blob"
  for format in rgba32 bgra32 rgb555; do
    size=$($python "$work/compare.py" split "$work/blob" "$work/file" "$work/expected" $format)
    got=$(nt image-decode "$work/file" --format $format --out "$work/ours") || { fail "decode $name $format failed"; continue; }
    [ "$got" = "$size" ] || fail "decode $name $format: size $got, not $size"
    case $name in
      png-*) cmp -s "$work/ours" "$work/expected" || fail "decode $name $format: pixels" ;;
      *) $python "$work/compare.py" near "$work/ours" "$work/expected" $format 40 || fail "decode $name $format: PSNR" ;;
    esac
  done
done

$python "$fixtures" file jpeg-exif > "$work/exif.jpg"
if nt image-decode "$work/exif.jpg" --format rgba32 --out "$work/ours" > /dev/null 2>&1; then
  fail "decode accepted a JPEG that starts with EXIF"
fi

for format in rgba32 bgra32 rgb555 rgb565; do
  $python "$work/compare.py" picture 61 37 $format > "$work/raw"
  nt -i "$work/raw" -o "$work/ours.png" image-encode --png --size 61x37 --format $format || fail "encode png $format failed"
  $python "$work/compare.py" check "$work/ours.png" "$work/raw" $format PNG 61 37 || fail "encode png $format"
  nt -i "$work/raw" -o "$work/ours.jpg" image-encode --jpeg 0.8 --size 61x37 --format $format || fail "encode jpeg $format failed"
  $python "$work/compare.py" check "$work/ours.jpg" "$work/raw" $format JPEG 61 37 || fail "encode jpeg $format"
done

# The raw length must match the size.
if head -c 100 /dev/zero | nt -i - image-encode --png --size 61x37 --format rgba32 > /dev/null 2>&1; then
  fail "encode accepted too few pixels"
fi

ntool_batch_stop || failures=$((failures + 1))
if [ "$failures" -ne 0 ]; then
  echo "$failures mismatches"
  exit 1
fi
echo "ntool's image coding agrees with Pillow"
