#!/usr/bin/python3
"""An independent decoder of the NVS screen codec's frames.

Reads what `ntool nvs-encode` writes (a record with the output media type,
then one record per frame: a 4-byte little-endian length and one message of
the tagged binary coding) and writes the last picture as raw B, G, R, X bytes,
as `ntool nvs-decode` does:

    nvs_decode.py FILE --out FILE.bgra

It follows the bitstream, tile cache and transform descriptions: the frame
header (T, Q, Z), the region and its tile records, the JPEG-style coefficient
coding with the typical Huffman tables of ITU-T T.81 Annex K, the decoder's
mirror of the tile cache, and dequantisation with the divisors derived from
the Annex K quantisation tables. Pixels of DCT tiles are rebuilt as the
project's decoder does: the accurate integer inverse DCT at 1/8 scale (columns
first, 2 fraction bits between the passes), plus 128, then JFIF YCbCr to RGB in
16-bit fixed point. Everything read is checked; a bad stream raises NVSError.

    nvs_decode.py --check-dht FILE.jpg

compares the four Annex K tables with the DHT segments of a JPEG file.
"""

import struct
import sys

# ITU-T T.81 Annex K: code counts by length (1..16) and symbols.
LUMA_DC = ([0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0], list(range(12)))
CHROMA_DC = ([0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0], list(range(12)))
LUMA_AC = ([0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D], [
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
    0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5,
    0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2,
    0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
    0xF9, 0xFA])
CHROMA_AC = ([0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77], [
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0,
    0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26,
    0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5,
    0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3,
    0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA,
    0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
    0xF9, 0xFA])
STANDARD_TABLES = [LUMA_DC, LUMA_AC, CHROMA_DC, CHROMA_AC]

# ITU-T T.81 Annex K.1 and K.2, row-major.
LUMA_QUANT = [
    16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55,
    14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62,
    18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]
CHROMA_QUANT = [
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99] + [99] * 32

# ITU-T T.81 Figure A.6: zigzag position -> natural index.
ZIGZAG = [
    0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63]

TILE_BLACK, TILE_WHITE, TILE_SOLID, TILE_MONO, TILE_TWO_COLOR = 0, 1, 2, 3, 4
TILE_DCT, TILE_CACHE_HIT, TILE_CACHE_CATCH_UP, TILE_SKIP = 7, 8, 9, 10
CACHE_SLOTS = 50000


class NVSError(Exception):
    pass


class BitReader:
    """Most significant bit first."""

    def __init__(self, data):
        self.data = data
        self.position = 0  # in bits

    def bits(self, n):
        value = 0
        for _ in range(n):
            byte = self.position >> 3
            if byte >= len(self.data):
                raise NVSError('frame cut short at bit %d' % self.position)
            value = (value << 1) | ((self.data[byte] >> (7 - (self.position & 7))) & 1)
            self.position += 1
        return value


class Huffman:
    """Canonical codes from a count and symbol list (T.81 Annex C)."""

    def __init__(self, counts, symbols, dc):
        if len(counts) != 16:
            raise NVSError('a table has 16 code counts')
        total = sum(counts)
        if total > 256 or total > len(symbols):
            raise NVSError('bad huff table: %d codes' % total)
        self.codes = {}
        code = 0
        k = 0
        seen = set()
        for length in range(1, 17):
            for _ in range(counts[length - 1]):
                symbol = symbols[k]
                if (dc and symbol > 15) or symbol in seen:
                    raise NVSError('bad huff table: symbol %d' % symbol)
                seen.add(symbol)
                self.codes[(length, code)] = symbol
                code += 1
                k += 1
            if code > (1 << length):
                raise NVSError('bad huff table: codes of length %d do not fit' % length)
            code <<= 1

    def read(self, reader):
        code = 0
        for length in range(1, 17):
            code = (code << 1) | reader.bits(1)
            symbol = self.codes.get((length, code))
            if symbol is not None:
                return symbol
        raise NVSError('no Huffman code at bit %d' % reader.position)


def extend(bits, category):
    """The value of `category` extra bits (T.81 F.12)."""
    if category == 0:
        return 0
    if bits < (1 << (category - 1)):
        return bits - (1 << category) + 1
    return bits


def divisors(factor, table):
    out = []
    for i in range(64):
        d = factor * (table[(i % 8) * 8 + i // 8] // 2)
        out.append(min(max(d, 16), 16384))
    return out


# The inverse transform: the accurate integer inverse DCT (13-bit constants).
FIX_0_298631336, FIX_0_390180644, FIX_0_541196100, FIX_0_765366865 = 2446, 3196, 4433, 6270
FIX_0_899976223, FIX_1_175875602, FIX_1_501321110, FIX_1_847759065 = 7373, 9633, 12299, 15137
FIX_1_961570560, FIX_2_053119869, FIX_2_562915447, FIX_3_072711026 = 16069, 16819, 20995, 25172
INVERSE_LIMIT = 16384
COLUMN_SHIFT = 13 - 2 + 3
ROW_SHIFT = 13 + 2 + 3


def clamp(x, low, high):
    return low if x < low else (high if x > high else x)


def descale(x, n):
    return (x + (1 << (n - 1))) >> n


def inverse_1d(v, shift):
    z2, z3 = v[2], v[6]
    z1 = (z2 + z3) * FIX_0_541196100
    tmp2 = z1 - z3 * FIX_1_847759065
    tmp3 = z1 + z2 * FIX_0_765366865
    tmp0 = (v[0] + v[4]) << 13
    tmp1 = (v[0] - v[4]) << 13
    tmp10, tmp13 = tmp0 + tmp3, tmp0 - tmp3
    tmp11, tmp12 = tmp1 + tmp2, tmp1 - tmp2
    o0, o1, o2, o3 = v[7], v[5], v[3], v[1]
    z1, z2, z3, z4 = o0 + o3, o1 + o2, o0 + o2, o1 + o3
    z5 = (z3 + z4) * FIX_1_175875602
    o0 *= FIX_0_298631336
    o1 *= FIX_2_053119869
    o2 *= FIX_3_072711026
    o3 *= FIX_1_501321110
    z1 *= -FIX_0_899976223
    z2 *= -FIX_2_562915447
    z3 = z3 * -FIX_1_961570560 + z5
    z4 = z4 * -FIX_0_390180644 + z5
    p0, p1, p2, p3 = o0 + z1 + z3, o1 + z2 + z4, o2 + z2 + z3, o3 + z1 + z4
    return [descale(tmp10 + p3, shift), descale(tmp11 + p2, shift), descale(tmp12 + p1, shift),
            descale(tmp13 + p0, shift), descale(tmp13 - p0, shift), descale(tmp12 - p1, shift),
            descale(tmp11 - p2, shift), descale(tmp10 - p3, shift)]


def inverse_block(coefficients, table):
    values = [clamp(coefficients[i] * table[i], -INVERSE_LIMIT, INVERSE_LIMIT) for i in range(64)]
    work = [0] * 64
    for c in range(8):
        column = inverse_1d([values[8 * r + c] for r in range(8)], COLUMN_SHIFT)
        for r in range(8):
            work[8 * r + c] = clamp(column[r], -INVERSE_LIMIT, INVERSE_LIMIT)
    samples = []
    for r in range(8):
        samples.extend(clamp(x + 128, 0, 255) for x in inverse_1d(work[8 * r:8 * r + 8], ROW_SHIFT))
    return samples


class Tile:
    __slots__ = ('type', 'coefficients', 'count', 'slot')

    def __init__(self):
        self.type = None
        self.coefficients = [0] * 192
        self.count = 0
        self.slot = -1


class Decoder:
    def __init__(self, width, height):
        if not (0 < width <= 65535 and 0 < height <= 65535):
            raise NVSError('frame size %d x %d out of range' % (width, height))
        self.width, self.height = width, height
        self.columns, self.rows = (width + 7) // 8, (height + 7) // 8
        self.tiles = [Tile() for _ in range(self.columns * self.rows)]
        self.pixels = bytearray(b'\x00\x00\x00\xff' * (width * height))
        self.tables = [Huffman(c, s, i in (0, 2)) for i, (c, s) in enumerate(STANDARD_TABLES)]
        self.factor = 0
        self.luma = self.chroma = None
        self.slots = [None] * CACHE_SLOTS  # (coefficients, count)
        self.position = 0
        self.pass_length = 1
        self.coded = []

    def decode_frame(self, data):
        # The tiles this frame codes (the rest it skips), by index.
        self.coded = []
        reader = BitReader(data)
        t, q, z = reader.bits(1), reader.bits(1), reader.bits(1)
        if t:
            tables = []
            for i in range(4):
                counts = [reader.bits(8) for _ in range(17)]
                symbols = [reader.bits(8) for _ in range(162)]
                if counts[0] != 0:
                    raise NVSError('table %d: count byte 0 is %d' % (i, counts[0]))
                tables.append(Huffman(counts[1:], symbols, i in (0, 2)))
            self.tables = tables
        if q:
            self.factor = reader.bits(6)
            self.luma = divisors(self.factor, LUMA_QUANT)
            self.chroma = divisors(self.factor, CHROMA_QUANT)
        if z:
            self.slots = [None] * CACHE_SLOTS
            self.position = 0
        region_seen = False
        while True:
            code = reader.bits(2)
            if code == 2:
                return
            if code != 0:
                raise NVSError('unknown frame code %d' % code)
            if region_seen:
                raise NVSError('second region in a frame')
            region_seen = True
            self.read_region(reader)

    def read_region(self, reader):
        column, row = reader.bits(13), reader.bits(13)
        width, height = reader.bits(16), reader.bits(16)
        self.pass_length = reader.bits(6) + 1
        if (column, row, width, height) != (0, 0, self.width, self.height):
            raise NVSError('region %d:%d %d x %d does not cover the frame' % (column, row, width, height))
        total = self.columns * self.rows
        index = 0
        while index < total:
            kind = reader.bits(4)
            if kind == TILE_SKIP:
                run = reader.bits(16)
                if run == 0 or run > total - index:
                    raise NVSError('skip run %d at tile %d of %d' % (run, index, total))
                index += run
                continue
            self.read_tile(reader, index, kind)
            self.coded.append(index)
            index += 1

    def read_block(self, reader, block, first, k0, k1, dc_table, ac_table):
        if first:
            category = dc_table.read(reader)
            if category > 11:
                raise NVSError('DC category %d' % category)
            block[0] = extend(reader.bits(category), category)
        k = k0
        while k < k1:
            symbol = ac_table.read(reader)
            if symbol == 0x00:
                return
            if symbol == 0xF0:
                k += 16
                if k > k1:
                    raise NVSError('zero run past the range')
                continue
            run, category = symbol >> 4, symbol & 15
            if category == 0 or category > 10:
                raise NVSError('AC symbol 0x%02x' % symbol)
            k += run
            if k >= k1:
                raise NVSError('coefficient past the range')
            block[ZIGZAG[k]] = extend(reader.bits(category), category)
            k += 1

    def read_dct(self, reader, tile):
        first, refine = reader.bits(1), reader.bits(1)
        if self.factor == 0:
            raise NVSError('DCT data before any quantiser')
        if first:
            tile.coefficients = [0] * 192
            s = 0
        else:
            if tile.type not in (TILE_DCT, TILE_CACHE_HIT) or not 0 < tile.count < 64:
                raise NVSError('continuation of a tile of type %s holding %d positions' % (tile.type, tile.count))
            s = tile.count
        if refine and tile.slot < 0:
            raise NVSError('cache refinement of an unlinked tile')
        k0 = 1 if first else s
        k1 = min(s + self.pass_length, 64)
        for b in range(3):
            block = [0] * 64
            block[:] = tile.coefficients[64 * b:64 * b + 64]
            dc, ac = (self.tables[0], self.tables[1]) if b == 0 else (self.tables[2], self.tables[3])
            self.read_block(reader, block, first, k0, k1, dc, ac)
            tile.coefficients[64 * b:64 * b + 64] = block
        tile.count = k1
        tile.type = TILE_DCT
        if refine:
            self.check_slot(tile.slot)
            self.slots[tile.slot] = (list(tile.coefficients), tile.count)
        elif first:
            self.slots[self.position] = (list(tile.coefficients), tile.count)
            self.position = (self.position + 1) % CACHE_SLOTS
        tile.slot = -1

    def check_slot(self, slot):
        if slot >= CACHE_SLOTS:
            raise NVSError('slot %d out of range' % slot)
        if self.slots[slot] is None:
            raise NVSError('slot %d is empty' % slot)

    def read_tile(self, reader, index, kind):
        tile = self.tiles[index]
        payload = []
        if kind in (TILE_BLACK, TILE_WHITE):
            pass
        elif kind == TILE_SOLID:
            payload = [reader.bits(8) for _ in range(3)]
        elif kind == TILE_MONO:
            payload = [reader.bits(8) for _ in range(8)]
        elif kind == TILE_TWO_COLOR:
            payload = [reader.bits(8) for _ in range(14)]
        elif kind == TILE_DCT:
            self.read_dct(reader, tile)
        elif kind == TILE_CACHE_HIT:
            slot = reader.bits(16)
            self.check_slot(slot)
            coefficients, count = self.slots[slot]
            tile.coefficients, tile.count, tile.slot = list(coefficients), count, slot
        elif kind == TILE_CACHE_CATCH_UP:
            if tile.type != TILE_CACHE_HIT or tile.slot < 0:
                raise NVSError('catch-up for a tile not linked to the cache')
            self.check_slot(tile.slot)
            coefficients, count = self.slots[tile.slot]
            tile.coefficients, tile.count = list(coefficients), count
            kind = TILE_CACHE_HIT
        else:
            raise NVSError('unknown tile type %d' % kind)
        if kind != TILE_DCT:
            tile.type = kind
            if kind != TILE_CACHE_HIT:
                tile.count, tile.slot = 0, -1
        self.paint(index, payload)

    def paint(self, index, payload):
        tile = self.tiles[index]
        column, row = index % self.columns, index // self.columns
        width, height = min(8, self.width - 8 * column), min(8, self.height - 8 * row)
        if tile.type in (TILE_BLACK, TILE_WHITE, TILE_SOLID, TILE_MONO, TILE_TWO_COLOR):
            black, white = (0, 0, 0), (255, 255, 255)
            if tile.type == TILE_MONO:
                a, b, mask = black, white, payload
            elif tile.type == TILE_TWO_COLOR:
                a, b, mask = tuple(payload[0:3]), tuple(payload[3:6]), payload[6:14]
            else:
                colour = {TILE_BLACK: black, TILE_WHITE: white}.get(tile.type) or tuple(payload)
                a, b, mask = colour, colour, [0] * 8
            for y in range(height):
                for x in range(width):
                    rgb = b if (mask[y] >> x) & 1 else a
                    self.put(8 * column + x, 8 * row + y, rgb)
            return
        ys = inverse_block(tile.coefficients[0:64], self.luma)
        cbs = inverse_block(tile.coefficients[64:128], self.chroma)
        crs = inverse_block(tile.coefficients[128:192], self.chroma)
        for y in range(height):
            for x in range(width):
                i = 8 * y + x
                luma, blue, red = ys[i], cbs[i] - 128, crs[i] - 128
                r = clamp(luma + ((91881 * red + 32768) >> 16), 0, 255)
                g = clamp(luma + ((-22554 * blue - 46802 * red + 32768) >> 16), 0, 255)
                b = clamp(luma + ((116130 * blue + 32768) >> 16), 0, 255)
                self.put(8 * column + x, 8 * row + y, (r, g, b))

    def put(self, x, y, rgb):
        at = 4 * (y * self.width + x)
        self.pixels[at:at + 4] = bytes((rgb[2], rgb[1], rgb[0], 255))


# The tagged binary coding of the records: keys and integers are zig-zag
# varints (key = field * 8 + wire type); lengths precede bytes and nested
# objects.
def read_varint(data, at):
    value, shift = 0, 0
    while True:
        if at >= len(data) or shift > 63:
            raise NVSError('varint cut short')
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def unzigzag(v):
    return (v >> 1) ^ -(v & 1)


def read_fields(data):
    fields = {}
    at = 0
    while at < len(data):
        key, at = read_varint(data, at)
        key = unzigzag(key)
        if key < 0:
            raise NVSError('negative key')
        field, wire = key >> 3, key & 7
        if wire == 0:
            value, at = read_varint(data, at)
            value = unzigzag(value)
        elif wire == 1:
            value, at = data[at:at + 4], at + 4
        elif wire == 2:
            value, at = data[at:at + 8], at + 8
        elif wire in (3, 4, 6):
            length, at = read_varint(data, at)
            length = unzigzag(length)
            if length < 0 or at + length > len(data):
                raise NVSError('field length %d beyond the record' % length)
            value, at = data[at:at + length], at + length
        elif wire == 5:
            value = None
        else:
            raise NVSError('wire type %d' % wire)
        if at > len(data):
            raise NVSError('field cut short')
        fields[field] = value
    return fields


def read_records(data):
    at = 0
    while at < len(data):
        if at + 4 > len(data):
            raise NVSError('record length cut short')
        (length,) = struct.unpack_from('<I', data, at)
        at += 4
        if at + length > len(data):
            raise NVSError('record of %d bytes beyond the file' % length)
        yield data[at:at + length]
        at += length


def decode_file(data):
    """The decoder after every frame of an `ntool nvs-encode` file."""
    records = read_records(data)
    first = next(records, None)
    if first is None:
        raise NVSError('no type record')
    media_type = read_fields(read_fields(first).get(0, b''))
    attributes = read_fields(media_type.get(2, b''))
    if media_type.get(1) != 414:
        raise NVSError('not an NVS stream (sub type %s)' % media_type.get(1))
    decoder = Decoder(attributes.get(1, 0), attributes.get(2, 0))
    frames = 0
    for record in records:
        frame = read_fields(record).get(3)
        if frame is None:
            raise NVSError('frame record without bytes')
        decoder.decode_frame(frame)
        frames += 1
    return decoder, frames


def dht_tables(jpeg):
    """The Huffman tables of a JPEG's DHT segments: {(class, id): (counts, symbols)}."""
    tables = {}
    at = 2
    while at + 4 <= len(jpeg):
        if jpeg[at] != 0xFF:
            raise NVSError('marker expected at %d' % at)
        marker = jpeg[at + 1]
        (length,) = struct.unpack_from('>H', jpeg, at + 2)
        segment = jpeg[at + 4:at + 2 + length]
        if marker == 0xC4:
            k = 0
            while k < len(segment):
                kind = segment[k]
                counts = list(segment[k + 1:k + 17])
                symbols = list(segment[k + 17:k + 17 + sum(counts)])
                tables[(kind >> 4, kind & 15)] = (counts, symbols)
                k += 17 + sum(counts)
        if marker == 0xDA:
            break
        at += 2 + length
    return tables


def main(argv):
    if len(argv) == 3 and argv[1] == '--check-dht':
        with open(argv[2], 'rb') as f:
            tables = dht_tables(f.read())
        expected = {(0, 0): LUMA_DC, (1, 0): LUMA_AC, (0, 1): CHROMA_DC, (1, 1): CHROMA_AC}
        for key, (counts, symbols) in expected.items():
            if tables.get(key) != (counts, symbols[:sum(counts)]):
                print('table %s differs from the DHT segment' % (key,))
                return 1
        print('the four Annex K tables equal the DHT segments')
        return 0
    if len(argv) != 4 or argv[2] != '--out':
        print('usage: nvs_decode.py FILE --out FILE.bgra | --check-dht FILE.jpg', file=sys.stderr)
        return 2
    with open(argv[1], 'rb') as f:
        data = f.read()
    try:
        decoder, frames = decode_file(data)
    except NVSError as error:
        print('nvs_decode.py: %s' % error, file=sys.stderr)
        return 1
    with open(argv[3], 'wb') as f:
        f.write(decoder.pixels)
    print('%dx%d frames %d' % (decoder.width, decoder.height, frames))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
