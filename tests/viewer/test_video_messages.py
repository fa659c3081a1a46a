"""The viewer's video messages against the host's classes, through ntool:
what the viewer encodes must decode in C++ to the fields it meant, and
what the host's classes encode must decode in the viewer to the values
sent. The two sides were written apart, so they cannot share a mistake."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpvideo  # noqa: E402
import realservers  # noqa: E402
from qvpchannels import WIRE_NESTED, tag_decode, tag_encode  # noqa: E402
from qvpvideo import CODEC_H264, CODEC_NVS  # noqa: E402

TWO_DISPLAYS = {"displays": {"list": [
    {"id": 1, "width": 1440, "height": 900, "scale": 2},
    {"id": 2, "origin": [1440, 0], "width": 1920, "height": 1080}]}}


def ntool_program():
    host = os.environ.get("QVP_TEST_HOST")
    if not host:
        return None
    program = os.path.join(os.path.dirname(host), "ntool")
    return program if os.path.exists(program) else None


class VideoMessageCrossCheck(unittest.TestCase):
    def setUp(self):
        self.ntool = ntool_program()
        if not self.ntool:
            realservers.missing("ntool is not beside QVP_TEST_HOST")

    def run_ntool(self, arguments, text="", env=None):
        done = subprocess.run([self.ntool, *arguments], input=text, capture_output=True, text=True, timeout=60,
                              env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        return [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]

    def test_viewer_messages_decode_in_the_host(self):
        messages = [
            qvpvideo.client_hello(7),
            qvpvideo.client_info(codecs=(CODEC_H264, CODEC_NVS, 9), h264=(1, -2, 1920, 1080), options=(2, 4),
                                 cursor_cache=32),
            qvpvideo.client_info(codecs=(CODEC_H264,), hevc=(3, 4, 4096, 2304), macroblocks=(8192, 36864)),
            qvpvideo.start_video(1, (0, 0, 1440, 900), (1920, 1080), quality=0, codecs=(CODEC_H264,),
                                 h264=(0, 0, 1920, 1080)),
            qvpvideo.start_video(2, (-100, 50, 640, 480), (640, 480), codecs=(CODEC_NVS, CODEC_H264),
                                 macroblocks=(8192, 0)),
            tag_encode([f for f in tag_decode(qvpvideo.start_video(1, (0, 0, 10, 10), (10, 10), h264=(0, 0, 1, 1)))
                        if f[0] != 9]),
            qvpvideo.frame_ack((0.5, -1.25, 1e9)),
            qvpvideo.set_display_mode(2, 0xFFFFFFF0, 2.0, (1280, 800)),
            qvpvideo.stop_video(),
        ]
        decoded = self.run_ntool(["video-message-decode"], "".join(m.hex() + "\n" for m in messages))
        self.assertEqual(len(decoded), len(messages))
        hello, info, info_hevc, start, start_nvs, start_cut, ack, mode, stop = decoded

        self.assertEqual((hello["type"], hello["result"], hello["version"]), (0, 0, 7))
        self.assertEqual(info["result"], 0)
        self.assertEqual(info["codecs"], [2, 1, 9])
        self.assertEqual(info["h264"], [1, -2, 1920, 1080, 0])
        self.assertEqual(info["options"], [2, 4])
        self.assertEqual(info["cursorCacheSize"], 32)
        self.assertEqual(info["hevc"], [0, 0, 0, 0, 0])
        self.assertEqual(info_hevc["result"], 0)
        self.assertEqual(info_hevc["hevc"], [3, 4, 4096, 2304, 36864])
        self.assertEqual(info_hevc["h264"][4], 8192)

        self.assertEqual(start["result"], 0)
        self.assertEqual((start["displayId"], start["src"], start["dst"]), (1, [0, 0, 1440, 900], [1920, 1080]))
        self.assertEqual((start["quality"], start["codecs"], start["h264"]), (0, [2], [0, 0, 1920, 1080, 0]))
        self.assertEqual(start_nvs["result"], 0)
        self.assertEqual(start_nvs["quality"], -1)
        self.assertEqual(start_nvs["src"], [-100, 50, 640, 480])
        self.assertEqual(start_nvs["codecs"], [1, 2])
        self.assertEqual(start_nvs["h264"][4], 8192)
        # The H.264 group without its height.
        self.assertEqual(start_cut["result"], -9)

        self.assertEqual((ack["type"], ack["result"], ack["values"]), (8, 0, [0.5, -1.25, 1e9]))
        self.assertEqual(mode["result"], 0)
        self.assertEqual((mode["displayId"], mode["modeId"], mode["scale"], mode["size"]),
                         (2, 0xFFFFFFF0, 2.0, [1280, 800]))
        self.assertEqual((stop["type"], stop["result"]), (5, 0))

    def test_host_messages_decode_in_the_viewer(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as scenario:
            json.dump(TWO_DISPLAYS, scenario)
        try:
            env = dict(os.environ, ZU_VMAC_SCENARIO=scenario.name)
            samples = {s["name"]: bytes.fromhex(s["hex"]) for s in self.run_ntool(["video-message-samples"], env=env)}
        finally:
            os.unlink(scenario.name)

        kind, fields = qvpvideo.decode(samples["display-info"])
        self.assertEqual(kind, qvpvideo.DISPLAY_INFO)
        info = qvpvideo.read_display_info(fields)
        self.assertEqual(info["main"], 1)
        self.assertEqual(info["points"], (0, 0, 1440 + 1920, 1080))
        self.assertEqual(info["pixels"][2], 2880 + 1920)
        self.assertTrue(info["raw_input"])
        self.assertEqual([d["id"] for d in info["displays"]], [1, 2])
        first, second = info["displays"]
        self.assertEqual(first["points"], (0, 0, 1440, 900))
        self.assertEqual(first["pixels"][2:], (2880, 1800))
        self.assertEqual(second["points"], (1440, 0, 1920, 1080))
        self.assertEqual(second["pixels"][2:], (1920, 1080))
        for display, scale in ((first, 2.0), (second, 1.0)):
            current = [m for m in display["modes"] if m["id"] == display["mode"]]
            self.assertEqual(len(current), 1, display)
            self.assertEqual(current[0]["scale"], scale)
            self.assertEqual(current[0]["size"], display["points"][2:])
            self.assertEqual(current[0]["pixels"], display["pixels"][2:])
            self.assertGreater(len(display["modes"]), 1)
            for mode in display["modes"]:
                self.assertEqual(mode["pixels"][0], round(mode["size"][0] * mode["scale"]))
        # The reserved field 6 is written as 0.
        self.assertIn((6, 0, 0), fields)

        kind, fields = qvpvideo.decode(samples["server-info"])
        self.assertEqual(kind, qvpvideo.SERVER_INFO)
        self.assertEqual(qvpvideo.read_server_info(fields),
                         {"version": 3, "codecs": [2, 1], "capabilities": [2, 3, 4], "messages": [4, 5, 8, 12, 30]})

        kind, fields = qvpvideo.decode(samples["media-type"])
        self.assertEqual(kind, qvpvideo.MEDIA_TYPE)
        media = qvpvideo.read_media_type(fields)
        self.assertEqual((media["sub_type_field"], media["major"], media["sub_type"]), (410, 2, 410))
        self.assertEqual(media["attributes"][qvpvideo.ATTRIBUTE_WIDTH], 1920)
        self.assertEqual(media["attributes"][qvpvideo.ATTRIBUTE_HEIGHT], 1080)
        sets, length_size = qvpvideo.annexb_from_avcc(media["attributes"][qvpvideo.ATTRIBUTE_AVCC])
        self.assertEqual(length_size, 4)
        self.assertEqual(sets, bytes.fromhex("00000001 6742c028 00000001 68ce3c"))

        expected_sample = {"flags": 0x9, "time": 1.25, "data": bytes.fromhex("00000003658884")}
        kind, fields = qvpvideo.decode(samples["frame-data-plain"])
        self.assertEqual(kind, qvpvideo.FRAME_DATA)
        self.assertEqual(sorted({f for f, _, _ in fields}), [0, 1, 2, 3, 4])
        self.assertEqual(qvpvideo.read_frame_data(fields),
                         {"sub_type": 410, "sample": expected_sample, "ack": True})
        self.assertEqual(qvpvideo.annexb_from_sample(expected_sample["data"]), bytes.fromhex("00000001658884"))

        _, fields = qvpvideo.decode(samples["frame-data-bitrate"])
        self.assertEqual(qvpvideo.read_frame_data(fields), {
            "sub_type": 410, "sample": expected_sample, "ack": True, "capture_latency": 1500, "encode_time": 4200,
            "encoder_name": "h264 sw", "encoder_detail": 0, "capture_name": "SK", "bitrate": 655360,
            "total_latency": 5700})
        _, fields = qvpvideo.decode(samples["frame-data-quality"])
        self.assertEqual(qvpvideo.read_frame_data(fields), {
            "sub_type": 410, "sample": expected_sample, "ack": False, "capture_latency": 800, "encode_time": 2500,
            "quality": 0.75, "encoder_name": "NVS", "encoder_detail": 0, "capture_name": "SK",
            "total_latency": 3300})
        nested = [v for f, w, v in fields if f == 3 and w == WIRE_NESTED]
        self.assertEqual(len(nested), 1)

        # Cursor images: the rows come without their padding; the slot and
        # the scale as sent; the viewer's cache shows slot 4 when told so.
        cache = qvpvideo.CursorCache()
        kind, fields = qvpvideo.decode(samples["cursor-image"])
        self.assertEqual(kind, qvpvideo.NEW_CURSOR_IMAGE)
        self.assertTrue(cache.apply(kind, fields))
        self.assertEqual(qvpvideo.read_new_cursor_image(fields), {
            "width": 3, "height": 2, "format": 2, "pixels": bytes(range(24)), "hotspot": (1, 2), "cache_index": 4,
            "scale": 2.0})
        kind, fields = qvpvideo.decode(samples["cursor-arrow"])
        arrow = qvpvideo.read_new_cursor_image(fields)
        self.assertNotIn(4, {f for f, _, _ in fields})
        self.assertEqual((arrow["width"], arrow["height"], arrow["format"]), (48, 48, 2))
        self.assertEqual((arrow["hotspot"], arrow["cache_index"], arrow["scale"]), ((3, 5), -1, 2.0))
        tip = (5 * 48 + 3) * 4
        self.assertEqual(arrow["pixels"][tip:tip + 4], bytes([0, 0, 0, 255]))
        self.assertEqual(arrow["pixels"][-1], 0)
        self.assertTrue(cache.apply(kind, fields))
        self.assertEqual(sorted(cache.slots), [4])
        kind, fields = qvpvideo.decode(samples["use-cached-cursor"])
        self.assertEqual(kind, qvpvideo.USE_CACHED_CURSOR)
        self.assertTrue(cache.apply(kind, fields))
        self.assertEqual(cache.current["pixels"], bytes(range(24)))

        kind, fields = qvpvideo.decode(samples["lock-screen-status"])
        self.assertEqual(kind, qvpvideo.LOCK_SCREEN_STATUS)
        self.assertEqual(qvpvideo.read_lock_screen_status(fields), {"locked": 1, "available": True})

    def test_cursor_image_with_sizes_that_do_not_fit_is_refused(self):
        def image(width, height, pixels):
            record = [(0, 0, width), (1, 0, height), (2, 0, 2), (3, qvpvideo.WIRE_BYTES, pixels)]
            return [(0, 0, qvpvideo.NEW_CURSOR_IMAGE), (1, WIRE_NESTED, record), (2, 0, 0), (3, 0, 0)]
        for width, height, pixels in ((-1, 1, b""), (2, 2, bytes(15)), (1 << 20, 1 << 20, bytes(16))):
            with self.subTest(width=width, height=height):
                _, fields = qvpvideo.decode(tag_encode(image(width, height, pixels)))
                with self.assertRaises(qvpvideo.ProtocolError):
                    qvpvideo.read_new_cursor_image(fields)


class VideoMessageEncoding(unittest.TestCase):
    """The viewer's own coding against the worked examples."""

    def test_examples(self):
        self.assertEqual(qvpvideo.stop_video().hex(), "000a")
        self.assertEqual(qvpvideo.client_hello(3).hex(), "00001006")
        ack = qvpvideo.frame_ack()
        self.assertEqual(ack.hex(), "0010" + "14" + "00" * 8 + "24" + "00" * 8 + "34" + "00" * 8)
        self.assertEqual(tag_decode(bytes.fromhex("002a108014 20a00b".replace(" ", ""))),
                         [(0, 0, 21), (1, 0, 1280), (2, 0, 720)])

    def test_avcc_refused_when_cut(self):
        for record in (b"", b"\x01\x42\xc0\x28\xff\xe1\x00\x09\x67", b"\x02" * 8):
            with self.assertRaises(qvpvideo.ProtocolError):
                qvpvideo.annexb_from_avcc(record)
        with self.assertRaises(qvpvideo.ProtocolError):
            qvpvideo.annexb_from_sample(b"\x00\x00\x00\x05\x65")


if __name__ == "__main__":
    unittest.main()
