"""Logical channels over multichannel packets against qvp_test_host with its
echo module: opening and closing, the module framing and the tagged coding,
the acknowledgements, the network information and the graceful end."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpchannels  # noqa: E402
import qvpviewer  # noqa: E402
from qvpchannels import (WIRE_BYTES, WIRE_DOUBLE, WIRE_FLOAT, WIRE_INTEGER, WIRE_NESTED,  # noqa: E402
                         WIRE_NULL, WIRE_STRING)
from qvpviewer import CODES, decode_varint, encode_varint  # noqa: E402
from test_hello import HostTestCase  # noqa: E402

CODE = "AB1234"


class TaggedCodingTest(unittest.TestCase):
    """The viewer's coding against the worked examples of the description."""

    def test_worked_examples(self):
        cases = [
            ([(0, WIRE_INTEGER, 5)], "000a"),
            ([(3, WIRE_INTEGER, -1)], "3001"),
            ([(1, WIRE_INTEGER, 300)], "10d804"),
            ([(2, WIRE_STRING, "abc")], "2806616263"),
            ([(1, WIRE_FLOAT, 1.0)], "120000803f"),
            ([(0, WIRE_INTEGER, 18), (1, WIRE_INTEGER, 1)], "00241002"),
            ([(16, WIRE_INTEGER, 0)], "800200"),
        ]
        for fields, expected in cases:
            self.assertEqual(qvpchannels.tag_encode(fields).hex(), expected)
            self.assertEqual(qvpchannels.tag_decode(bytes.fromhex(expected)), fields)

    def test_every_wire_type_reads_back(self):
        fields = [(0, WIRE_INTEGER, 7), (1, WIRE_DOUBLE, 2.5), (2, WIRE_BYTES, b"\x00\xff"), (3, WIRE_NULL, None),
                  (4, WIRE_NESTED, [(0, WIRE_INTEGER, -3), (1, WIRE_STRING, "\u00e9")]), (4, WIRE_INTEGER, 1 << 40)]
        self.assertEqual(qvpchannels.tag_decode(qvpchannels.tag_encode(fields)), fields)

    def test_bad_objects_are_refused(self):
        for hexed in ("07", "0804", "1c02aa", "80"):
            with self.assertRaises(qvpviewer.ProtocolError):
                qvpchannels.tag_decode(bytes.fromhex(hexed))

    def test_module_framing_cut_anywhere(self):
        messages = [b"\x00\x0a", b"", bytes(300)]
        stream = b"".join(qvpchannels.frame_message(m) for m in messages)
        for cut in range(len(stream) + 1):
            reader = qvpchannels.MessageReader()
            self.assertEqual(reader.feed(stream[:cut]) + reader.feed(stream[cut:]), messages)


class ChannelTest(HostTestCase):
    host_arguments = ("--code", CODE, "--stop-delay", "0.3", "--echo-module")

    def start(self):
        viewer = qvpchannels.ChannelViewer("127.0.0.1", self.host.port)
        self.viewers.append(viewer)
        self.assertIsNotNone(self.host.next_event("connected"))
        viewer.hello()
        result, _ = viewer.authenticate(CODE)
        self.assertEqual(result, 0)
        self.assertEqual(viewer.start_encryption(), 0)
        viewer.start_multichannel()
        return viewer

    def open_results(self, viewer, count):
        self.assertTrue(viewer.read_until(lambda: len(viewer.bodies(CODES["OpenChannelResult"])) >= count))
        results = []
        for body in viewer.bodies(CODES["OpenChannelResult"]):
            channel, offset = decode_varint(body)
            status, _ = decode_varint(body, offset)
            results.append((channel, status))
        return results

    def test_echo_channel_round_trip(self):
        viewer = self.start()
        viewer.open_channel(1, "ECHO")
        viewer.open_channel(2, "FOO")
        self.assertEqual(self.open_results(viewer, 2), [(1, 0), (2, -1)])

        messages = [
            qvpchannels.tag_encode([(0, WIRE_INTEGER, 18), (1, WIRE_INTEGER, 1)]),
            qvpchannels.tag_encode([(0, WIRE_INTEGER, 5)]),
            qvpchannels.tag_encode([(0, WIRE_INTEGER, 2), (1, WIRE_INTEGER, 2), (1, WIRE_INTEGER, 5),
                                    (4, WIRE_INTEGER, 1920), (6, WIRE_STRING, "display"),
                                    (7, WIRE_NESTED, [(0, WIRE_INTEGER, 10), (1, WIRE_INTEGER, 20)]),
                                    (8, WIRE_DOUBLE, 0.25), (9, WIRE_BYTES, bytes(range(40)))]),
        ]
        stream = b"".join(qvpchannels.frame_message(m) for m in messages)
        sent = []
        # Split at every byte, then all packed into one packet.
        for cut in range(1, len(stream)):
            viewer.send_data(1, stream[:cut])
            viewer.send_data(1, stream[cut:])
            sent += messages
        viewer.send_data(1, stream * 3)
        sent += messages * 3

        reader = qvpchannels.MessageReader()
        got = []

        def all_back():
            got.extend(reader.feed(bytes(viewer.channels.pop(1, b""))))
            return len(got) >= len(sent)

        self.assertTrue(viewer.read_until(all_back, 10.0))
        self.assertEqual(got, sent)
        self.assertEqual([qvpchannels.message_type(qvpchannels.tag_decode(m)) for m in got[:3]], [18, 5, 2])
        self.assertEqual(qvpchannels.tag_decode(got[2])[5], (7, WIRE_NESTED, [(0, WIRE_INTEGER, 10),
                                                                             (1, WIRE_INTEGER, 20)]))

        # Network information once a second, acknowledged every half second.
        self.assertTrue(viewer.read_until(lambda: len(viewer.bodies(CODES["NetworkInfo"])) >= 3, 5.0))
        times = [when for when, code, _ in viewer.messages if code == CODES["NetworkInfo"]]
        for earlier, later in zip(times, times[1:]):
            self.assertGreater(later - earlier, 0.6)
            self.assertLess(later - earlier, 1.6)
        body = viewer.bodies(CODES["NetworkInfo"])[-1]
        has_info = struct.unpack("<i", body[:4])[0]
        rtt, _ = decode_varint(body, 4)
        self.assertEqual(has_info, 1)
        self.assertGreaterEqual(rtt, 0)
        requests = [payload for kind, payload in viewer.controls if kind == qvpchannels.ACK_REQUEST]
        self.assertEqual(requests, [encode_varint(500000)])
        self.assertGreaterEqual(viewer.acks_sent, 2)

        viewer.end(channels=(1,))
        self.assertStopped(-10108)

    def test_undecodable_message_is_reported_and_the_channel_goes_on(self):
        viewer = self.start()
        viewer.open_channel(3, "ECHO")
        self.assertEqual(self.open_results(viewer, 1), [(3, 0)])
        bad = qvpchannels.tag_encode([(1, WIRE_INTEGER, 1)])
        good = qvpchannels.tag_encode([(0, WIRE_INTEGER, 5)])
        viewer.send_data(3, qvpchannels.frame_message(bad) + qvpchannels.frame_message(good))
        self.assertTrue(viewer.read_until(lambda: viewer.bodies(CODES["Error"]) and len(viewer.channels.get(3, b"")) >= 3))
        body = viewer.bodies(CODES["Error"])[0]
        code, offset = decode_varint(body)
        text, _ = qvpviewer.decode_string(body, offset)
        self.assertEqual(code, -9)
        self.assertEqual(text, "Module QVPEchoModule failure (decoding message failed)")
        self.assertEqual(bytes(viewer.channels[3]), qvpchannels.frame_message(good))
        viewer.end(channels=(3,))
        self.assertStopped(-10108)


if __name__ == "__main__":
    unittest.main()
