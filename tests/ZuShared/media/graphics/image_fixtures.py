# Test pictures made with Pillow and Python's zlib, and Pillow's reading of
# pictures the system wrote. Run with Debian's /usr/bin/python3.
#
#   image_fixtures.py fixture NAME   header, encoded file, expected pixels
#   image_fixtures.py file NAME      the encoded file alone
#   image_fixtures.py read           (file on stdin) "FORMAT W H\n" + RGBA bytes
#   image_fixtures.py quant Q        (JPEG on stdin) "same" when its tables are
#                                    those Pillow writes at quality Q
#
# The header is b"ZUFX" and three big-endian 32-bit words: the file's length,
# the width and the height. The expected pixels are straight R, G, B, A bytes
# as an independent decoder reads the file: 16-bit samples keep their high
# byte; no gamma is applied.
import io
import random
import struct
import sys
import zlib

from PIL import Image

ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body) & 0xFFFFFFFF)


def png_file(width, height, color_type, depth, pixels, interlaced=False):
    """A PNG written by hand: pixels is a list of rows of per-pixel bytes."""
    raw = bytearray()
    if interlaced:
        for xs, ys, dx, dy in ADAM7:
            if xs >= width or ys >= height:
                continue
            for y in range(ys, height, dy):
                raw += b'\0' + b''.join(pixels[y][x] for x in range(xs, width, dx))
    else:
        for row in pixels:
            raw += b'\0' + b''.join(row)
    header = struct.pack('>IIBBBBB', width, height, depth, color_type, 0, 0, 1 if interlaced else 0)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(bytes(raw)))
            + chunk(b'IEND', b''))


def saved(image, kind, **options):
    out = io.BytesIO()
    image.save(out, kind, **options)
    return out.getvalue()


def pillow_rgba(data):
    return Image.open(io.BytesIO(data)).convert('RGBA').tobytes()


def pattern_rgb(width, height):
    image = Image.new('RGB', (width, height))
    image.putdata([((x * 255) // max(width - 1, 1), (y * 255) // max(height - 1, 1), (x * 3 + y * 5) & 255)
                   for y in range(height) for x in range(width)])
    return image


def smooth_rgb(width, height):
    image = Image.new('RGB', (width, height))
    image.putdata([(40 + x * 2, 60 + y * 3, 200 - x - y) for y in range(height) for x in range(width)])
    return image


def with_exif(image):
    exif = Image.Exif()
    exif[0x010E] = 'fixture'
    return saved(image, 'JPEG', quality=90, exif=exif.tobytes())


def fixture(name):
    """Answers (file, width, height, expected RGBA)."""
    rnd = random.Random(name)
    if name == 'png-rgba-pairs':
        # Every colour value meets every alpha value once.
        raw = bytes(v for y in range(256) for x in range(256) for v in (x, 255 - x, (x * 7) & 255, y))
        return saved(Image.frombytes('RGBA', (256, 256), raw), 'PNG'), 256, 256, raw
    if name == 'png-rgb':
        data = saved(pattern_rgb(37, 23), 'PNG')
        return data, 37, 23, pillow_rgba(data)
    if name in ('png-palette', 'png-palette-alpha'):
        image = Image.new('P', (40, 30))
        image.putpalette([v for i in range(16) for v in (i * 16, 255 - i * 16, (i * 40) & 255)])
        image.putdata([(x // 3 + y) % 16 for y in range(30) for x in range(40)])
        options = {'transparency': bytes([0, 40, 80, 120, 160, 200, 255, 255, 7, 99])} if name.endswith('alpha') else {}
        data = saved(image, 'PNG', **options)
        return data, 40, 30, pillow_rgba(data)
    if name == 'png-grey-alpha':
        image = Image.new('LA', (29, 17))
        image.putdata([((x * 9) & 255, (y * 15 + x) & 255) for y in range(17) for x in range(29)])
        data = saved(image, 'PNG')
        return data, 29, 17, pillow_rgba(data)
    if name == 'png-grey-trns':
        image = Image.new('L', (20, 10))
        image.putdata([(x * 13 + y) % 100 for y in range(10) for x in range(20)])
        data = saved(image, 'PNG', transparency=77)
        return data, 20, 10, pillow_rgba(data)
    if name == 'png-grey1':
        image = Image.new('1', (21, 7))
        image.putdata([255 if (x + y) % 3 else 0 for y in range(7) for x in range(21)])
        data = saved(image, 'PNG')
        return data, 21, 7, pillow_rgba(data)
    if name == 'png-grey16':
        width, height = 23, 5
        values = [rnd.randrange(65536) for _ in range(width * height)]
        pixels = [[struct.pack('>H', values[y * width + x]) for x in range(width)] for y in range(height)]
        expected = bytes(v for value in values for v in (value >> 8, value >> 8, value >> 8, 255))
        return png_file(width, height, 0, 16, pixels), width, height, expected
    if name in ('png-rgba16', 'png-interlaced-rgba16'):
        width, height = 19, 13
        pixels = [[bytes(rnd.randrange(256) for _ in range(8)) for x in range(width)] for y in range(height)]
        expected = b''.join(bytes(p[0::2]) for row in pixels for p in row)
        data = png_file(width, height, 6, 16, pixels, interlaced='interlaced' in name)
        assert pillow_rgba(data) == expected
        return data, width, height, expected
    if name in ('png-interlaced-rgba', 'png-interlaced-rgb'):
        width, height = 33, 19
        size = 4 if name.endswith('rgba') else 3
        pixels = [[bytes(rnd.randrange(256) for _ in range(size)) for x in range(width)] for y in range(height)]
        data = png_file(width, height, 6 if size == 4 else 2, 8, pixels, interlaced=True)
        expected = b''.join(p if size == 4 else p + b'\xff' for row in pixels for p in row)
        assert pillow_rgba(data) == expected
        return data, width, height, expected
    if name in ('png-widest', 'png-too-wide'):
        width = 16384 if name == 'png-widest' else 16385
        pixels = [[bytes((x & 255, (x >> 8) & 255, 9)) for x in range(width)]]
        expected = b''.join(p + b'\xff' for p in pixels[0])
        return png_file(width, 1, 2, 8, pixels), width, 1, expected
    if name in ('png-dot', 'png-thread', 'jpeg-thread'):
        # One pixel, and a picture one pixel wide and 4097 high.
        height = 1 if name == 'png-dot' else 4097
        kind = 'JPEG' if name.startswith('jpeg') else 'PNG'
        data = saved(pattern_rgb(1, height), kind, **({'quality': 90} if kind == 'JPEG' else {}))
        return data, 1, height, pillow_rgba(data)
    if name in ('jpeg-jfif', 'jpeg-progressive', 'jpeg-grey', 'jpeg-jfif-exif', 'jpeg-exif', 'jpeg-too-wide'):
        image = smooth_rgb(64, 48)
        if name == 'jpeg-grey':
            image = image.convert('L')
        if name == 'jpeg-progressive':
            data = saved(image, 'JPEG', quality=90, progressive=True)
        elif name in ('jpeg-jfif-exif', 'jpeg-exif'):
            data = with_exif(image)
            assert data[:4] == b'\xff\xd8\xff\xe0' and data[20:22] == b'\xff\xe1'
            if name == 'jpeg-exif':
                # Drop the JFIF segment: the file starts with the EXIF one,
                # as cameras write them.
                data = data[:2] + data[4 + (data[4] << 8 | data[5]):]
                assert data[:4] == b'\xff\xd8\xff\xe1'
        else:
            data = saved(image, 'JPEG', quality=90)
        expected = pillow_rgba(data)
        if name == 'jpeg-too-wide':
            at = data.index(b'\xff\xc0')
            data = data[:at + 7] + struct.pack('>H', 16385) + data[at + 9:]
        return data, 64, 48, expected
    if name in ('tiff-rgba', 'tiff-rgb-lzw', 'tiff-grey', 'tiff-big-endian'):
        width, height = 27, 11
        raw = bytes(v for y in range(height) for x in range(width)
                    for v in ((x * 9) & 255, (y * 23) & 255, (x * y) & 255, (x * 17 + y * 5) & 255))
        image = Image.frombytes('RGBA', (width, height), raw)
        if name == 'tiff-rgba':
            data = saved(image, 'TIFF')
        elif name == 'tiff-grey':
            data = saved(image.convert('L'), 'TIFF')
        else:
            data = saved(image.convert('RGB'), 'TIFF', compression='tiff_lzw')
            if name == 'tiff-big-endian':
                # The same picture in Motorola byte order, written by hand:
                # one uncompressed strip of RGB pixels.
                pixels = image.convert('RGB').tobytes()
                entries = [(256, 3, 1, width), (257, 3, 1, height), (258, 3, 3, 0), (259, 3, 1, 1),
                           (262, 3, 1, 2), (273, 4, 1, 0), (277, 3, 1, 3), (278, 3, 1, height),
                           (279, 4, 1, len(pixels))]
                directory = 8
                bits_at = directory + 2 + 12 * len(entries) + 4
                pixels_at = bits_at + 6
                body = struct.pack('>H', len(entries))
                for tag, kind, count, value in entries:
                    if tag == 258:
                        value = bits_at
                    if tag == 273:
                        value = pixels_at
                    if kind == 3 and count == 1:
                        body += struct.pack('>HHIHH', tag, kind, count, value, 0)
                    else:
                        body += struct.pack('>HHII', tag, kind, count, value)
                body += struct.pack('>I', 0)
                data = b'MM\x00\x2a' + struct.pack('>I', directory) + body + struct.pack('>HHH', 8, 8, 8) + pixels
        return data, width, height, pillow_rgba(data)
    raise SystemExit('unknown fixture ' + name)


def main():
    out = sys.stdout.buffer
    command = sys.argv[1]
    if command in ('fixture', 'file'):
        data, width, height, expected = fixture(sys.argv[2])
        if command == 'file':
            out.write(data)
        else:
            out.write(b'ZUFX' + struct.pack('>III', len(data), width, height) + data + expected)
    elif command == 'read':
        image = Image.open(io.BytesIO(sys.stdin.buffer.read()))
        image.load()
        out.write(('%s %d %d\n' % (image.format, image.width, image.height)).encode())
        out.write(image.convert('RGBA').tobytes())
    elif command == 'quant':
        ours = Image.open(io.BytesIO(sys.stdin.buffer.read()))
        theirs = Image.open(io.BytesIO(saved(smooth_rgb(16, 16), 'JPEG', quality=int(sys.argv[2]))))
        out.write(b'same\n' if ours.quantization == theirs.quantization else b'different\n')
    else:
        raise SystemExit('unknown command ' + command)


main()
