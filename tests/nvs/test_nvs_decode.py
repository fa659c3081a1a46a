"""tools/nvs_decode.py against the project's decoder and libjpeg-turbo.

The encoder's frames of several scenes and quality settings, written by
`ntool nvs-encode` at small sizes, must decode to the same pixels in both
decoders; the tables the Python decoder holds must equal what libjpeg-turbo
writes at quality 50 (the typical tables, unscaled); broken streams must be
refused.
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tools'))
sys.path.insert(0, os.path.join(HERE, '..', 'viewer'))
import nvs_decode  # noqa: E402
import realservers  # noqa: E402

NTOOL = os.environ.get('NTOOL')
FIXTURE = os.path.join(HERE, 'libjpeg-turbo-standard-tables.jpg')


def scenario(directory, width, height):
    path = os.path.join(directory, 'scenario.json')
    with open(path, 'w') as f:
        f.write('{"name": "small", "displays": {"list": [{"id": 1, "width": %d, "height": %d, "scale": 1}],'
                ' "scene": "typing"}}' % (width, height))
    return path


def frame_record(frame):
    """One record of the file format: flags 0 and the frame's bytes."""
    def varint(v):
        out = bytearray()
        while True:
            byte = v & 0x7F
            v >>= 7
            out.append(byte | (0x80 if v else 0))
            if not v:
                return bytes(out)

    def zigzag(v):
        return (v << 1) ^ (v >> 63)
    body = varint(zigzag(0)) + varint(0) + varint(zigzag(3 * 8 + 3)) + varint(zigzag(len(frame))) + frame
    return struct.pack('<I', len(body)) + body


class TablesTest(unittest.TestCase):
    def test_huffman_tables_equal_libjpeg_turbo_dht_segments(self):
        with open(FIXTURE, 'rb') as f:
            tables = nvs_decode.dht_tables(f.read())
        expected = {(0, 0): nvs_decode.LUMA_DC, (1, 0): nvs_decode.LUMA_AC,
                    (0, 1): nvs_decode.CHROMA_DC, (1, 1): nvs_decode.CHROMA_AC}
        for key, (counts, symbols) in expected.items():
            self.assertEqual(tables[key], (counts, symbols[:sum(counts)]), key)

    def test_quantisation_tables_equal_libjpeg_turbo_at_quality_50(self):
        with open(FIXTURE, 'rb') as f:
            jpeg = f.read()
        found = {}
        at = 2
        while jpeg[at + 1] != 0xDA:
            (length,) = struct.unpack_from('>H', jpeg, at + 2)
            if jpeg[at + 1] == 0xDB:
                segment = jpeg[at + 4:at + 2 + length]
                for k in range(0, len(segment), 65):
                    natural = [0] * 64
                    for z in range(64):
                        natural[nvs_decode.ZIGZAG[z]] = segment[k + 1 + z]
                    found[segment[k] & 15] = natural
            at += 2 + length
        self.assertEqual(found[0], nvs_decode.LUMA_QUANT)
        self.assertEqual(found[1], nvs_decode.CHROMA_QUANT)

    def test_divisors_of_factor_8(self):
        luma = nvs_decode.divisors(8, nvs_decode.LUMA_QUANT)
        # Natural index 1 takes the transposed position 8 (12 / 2 x 8).
        self.assertEqual(luma[0], 64)
        self.assertEqual(luma[1], 48)
        self.assertEqual(nvs_decode.divisors(1, nvs_decode.LUMA_QUANT)[2], 16)


@realservers.skip_unless(NTOOL, 'NTOOL names the ntool program')
class SameAsProjectDecoderTest(unittest.TestCase):
    CASES = [
        ('typing', 203, 98, ['--frames', '20']),
        ('video', 421, 250, ['--frames', '8']),
        ('drag', 421, 250, ['--frames', '8']),
        ('scroll', 421, 250, ['--frames', '8', '--mode', '1']),
        ('switch', 333, 201, ['--frames', '8', '--quality', '0.9']),
        ('static', 160, 120, ['--frames', '6', '--quality', '0.2']),
    ]

    def ntool(self, *arguments):
        """Runs ntool; a failure shows what it said."""
        done = subprocess.run([NTOOL, *arguments], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.assertEqual(done.returncode, 0, 'ntool %s: %s' % (' '.join(arguments), done.stderr))

    def test_scenes_decode_to_the_same_pixels(self):
        with tempfile.TemporaryDirectory() as directory:
            for scene, width, height, options in self.CASES:
                with self.subTest(scene=scene, options=options):
                    stream = os.path.join(directory, scene + '.nvs')
                    expected = os.path.join(directory, scene + '.bgra')
                    self.ntool('nvs-encode', '--scenario', scenario(directory, width, height),
                               '--scene', scene, *options, '--out', stream)
                    self.ntool('nvs-decode', stream, '--out', expected)
                    with open(stream, 'rb') as f:
                        decoder, frames = nvs_decode.decode_file(f.read())
                    with open(expected, 'rb') as f:
                        pixels = f.read()
                    self.assertGreater(frames, 1)
                    self.assertEqual((decoder.width, decoder.height), (width, height))
                    self.assertEqual(bytes(decoder.pixels), pixels)


class RefusesBrokenStreamsTest(unittest.TestCase):
    def decode(self, frame, width=16, height=8):
        decoder = nvs_decode.Decoder(width, height)
        decoder.decode_frame(frame)
        return decoder

    @staticmethod
    def bits(*fields):
        value, count = 0, 0
        for v, n in fields:
            value = (value << n) | (v & ((1 << n) - 1))
            count += n
        value <<= (-count) % 8
        return value.to_bytes((count + 7) // 8, 'big') + b'\x00\x00\x00'

    def region(self, width=16, height=8, pass_length=10):
        return [(0, 2), (0, 13), (0, 13), (width, 16), (height, 16), (pass_length - 1, 6)]

    def test_the_empty_frame(self):
        decoder = self.decode(bytes([0x10, 0, 0, 0]))
        self.assertEqual(decoder.factor, 0)

    def test_a_solid_and_a_white_tile(self):
        frame = self.bits((0, 3), *self.region(), (2, 4), (10, 8), (20, 8), (30, 8), (1, 4), (2, 2), (0, 32))
        decoder = self.decode(frame)
        self.assertEqual(bytes(decoder.pixels[0:4]), bytes([30, 20, 10, 255]))
        self.assertEqual(bytes(decoder.pixels[32:36]), bytes([255, 255, 255, 255]))

    def test_refusals(self):
        cases = {
            'code 1': self.bits((0, 3), (1, 2)),
            'code 3': self.bits((0, 3), (3, 2)),
            'no end code': bytes([0x00]),
            'region not the frame': self.bits((0, 3), (0, 2), (0, 13), (0, 13), (8, 16), (8, 16), (0, 6)),
            'tiles not accounted for': self.bits((0, 3), *self.region(), (0, 4), (2, 2)),
            'skip run past the grid': self.bits((0, 3), *self.region(), (10, 4), (3, 16), (2, 2)),
            'skip run of zero': self.bits((0, 3), *self.region(), (10, 4), (0, 16), (2, 2)),
            'unknown tile type': self.bits((0, 3), *self.region(), (5, 4)),
            'DCT before a quantiser': self.bits((0, 3), *self.region(), (7, 4), (1, 1), (0, 1)),
            'slot out of range': self.bits((0, 3), *self.region(), (8, 4), (50000, 16)),
            'empty slot': self.bits((0, 3), *self.region(), (8, 4), (7, 16)),
            'catch-up unlinked': self.bits((0, 3), *self.region(), (9, 4)),
            'second region': self.bits((0, 3), *self.region(), (10, 4), (2, 16), *self.region(), (10, 4), (2, 16),
                                       (2, 2)),
        }
        for name, frame in cases.items():
            with self.subTest(name):
                with self.assertRaises(nvs_decode.NVSError):
                    self.decode(frame)

    def test_a_file_cut_short_is_refused(self):
        good = frame_record(bytes([0x10, 0, 0, 0]))
        with self.assertRaises(nvs_decode.NVSError):
            list(nvs_decode.read_records(good[:-2]))


if __name__ == '__main__':
    unittest.main()
