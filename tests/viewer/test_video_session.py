"""The first whole session, on loopback with qvp_test_host and a still scene
of the virtual Mac: the viewer authenticates with the access code, turns on
encryption, opens VIDEO, starts the picture and acknowledges every frame.
The H.264 run is turned into an Annex B stream that ffprobe counts and
ffmpeg decodes; the screen-codec run is written in the replayed-video record
format that ntool's decoder reads. Either last picture must match the frame
ntool vmac-frames captures of the same scene (PSNR of the luma >= 35 dB)."""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpsession  # noqa: E402
import qvpvideo  # noqa: E402
import realservers  # noqa: E402
from qvpchannels import WIRE_NESTED, tag_encode  # noqa: E402
from qvphost import TestHost  # noqa: E402
from qvpsession import luma, numpy, psnr  # noqa: E402
from qvpvideo import VideoViewer  # noqa: E402

CODE = "AB1234"
WIDTH, HEIGHT = 1280, 720
SCENARIO = {"device": {"osVersion": "13.1.0"},
            "displays": {"list": [{"id": 1, "width": WIDTH, "height": HEIGHT}], "scene": "typing"}}


def nested_fields(fields, number):
    for field, wire, value in fields:
        if field == number and wire == WIRE_NESTED:
            return value
    raise AssertionError("no nested field %d" % number)


def nested_bytes(fields, number):
    """The coded bytes of the nested field `number` (the viewer's coding
    writes what it read back byte for byte)."""
    return tag_encode(nested_fields(fields, number))


class FirstSessionTest(unittest.TestCase):
    def setUp(self):
        host = os.environ.get("QVP_TEST_HOST")
        if not host:
            realservers.missing("QVP_TEST_HOST is not set")
        self.ntool = os.path.join(os.path.dirname(host), "ntool")
        if not os.path.exists(self.ntool) or not shutil.which("ffmpeg") or not shutil.which("ffprobe"):
            realservers.missing("ntool or ffmpeg missing")
        if numpy is None:
            realservers.missing("python3-numpy missing")
        self.work = tempfile.mkdtemp()
        self.scenario = os.path.join(self.work, "scenario.json")
        with open(self.scenario, "w") as out:
            json.dump(SCENARIO, out)
        self.saved = os.environ.get("ZU_VMAC_SCENARIO")
        os.environ["ZU_VMAC_SCENARIO"] = self.scenario
        self.host = TestHost("--code", CODE, "--stop-delay", "0.3")
        self.viewers = []

    def tearDown(self):
        for viewer in self.viewers:
            viewer.close()
        status = self.host.close()
        if self.saved is None:
            os.environ.pop("ZU_VMAC_SCENARIO", None)
        else:
            os.environ["ZU_VMAC_SCENARIO"] = self.saved
        shutil.rmtree(self.work, ignore_errors=True)
        self.assertEqual(status, 0)

    def reference(self):
        return qvpsession.reference_luma(self.ntool, self.scenario, "typing", WIDTH, HEIGHT, self.work)

    def stream(self, start, seconds=3.0):
        """Runs a session: the media types and frame data the host sends,
        each frame acknowledged as it arrives."""
        viewer = VideoViewer("127.0.0.1", self.host.port)
        self.viewers.append(viewer)
        self.assertIsNotNone(self.host.next_event("connected"))
        viewer.hello()
        result, _ = viewer.authenticate(CODE)
        self.assertEqual(result, 0)
        self.assertEqual(viewer.start_encryption(), 0)
        viewer.start_multichannel()
        messages = qvpsession.stream_video(viewer, 1, start, seconds)
        self.assertEqual(viewer.errors(), [])
        viewer.send_video(1, qvpvideo.stop_video())
        viewer.end(channels=(1,))
        return messages

    def test_h264_session_decodes_to_the_screen(self):
        messages = self.stream(qvpvideo.start_video(1, (0, 0, WIDTH, HEIGHT), (WIDTH, HEIGHT), quality=0,
                                                    codecs=(2,), h264=(0, 0, 1920, 1080)))
        kinds = [t for t, _ in messages]
        self.assertIn(qvpvideo.MEDIA_TYPE, kinds)
        media = qvpvideo.read_media_type([f for t, f in messages if t == qvpvideo.MEDIA_TYPE][0])
        self.assertEqual((media["major"], media["sub_type"]), (2, qvpvideo.SUBTYPE_AVCC))
        self.assertEqual((media["attributes"][1], media["attributes"][2]), (WIDTH, HEIGHT))
        path = os.path.join(self.work, "session.h264")
        _, frames = qvpsession.h264_stream(messages, path)
        self.assertGreaterEqual(len(frames), 1)
        for frame in frames:
            self.assertEqual((frame["encoder_name"], frame["capture_name"]), ("h264 sw", "SK"))
            # Exactly one of the quality and the bit rate.
            self.assertNotEqual("quality" in frame, "bitrate" in frame)
            self.assertEqual(frame["total_latency"], frame["capture_latency"] + frame["encode_time"])
        # Every frame comes between a begin and an end marker.
        markers = [qvpvideo.read_frame_marker(f) for t, f in messages if t == qvpvideo.FRAME_MARKER]
        self.assertEqual(markers, [True, False] * len(frames))

        probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                "stream=nb_read_frames,width,height", "-of", "json", path],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        stream = json.loads(probe.stdout)["streams"][0]
        self.assertEqual((stream["width"], stream["height"]), (WIDTH, HEIGHT))
        self.assertEqual(int(stream["nb_read_frames"]), len(frames))
        last = qvpsession.last_h264_picture(path, WIDTH, HEIGHT, self.work)
        self.assertGreaterEqual(psnr(last, self.reference()), 35.0)

    def test_screen_codec_session_decodes_to_the_screen(self):
        messages = self.stream(qvpvideo.start_video(1, (0, 0, WIDTH, HEIGHT), (WIDTH, HEIGHT), codecs=(1,)))
        types = [f for t, f in messages if t == qvpvideo.MEDIA_TYPE]
        self.assertEqual(len(types), 1)
        self.assertEqual(qvpvideo.read_media_type(types[0])["sub_type"], qvpvideo.SUBTYPE_NVS)
        frames = [f for t, f in messages if t == qvpvideo.FRAME_DATA]
        self.assertGreaterEqual(len(frames), 1)
        for fields in frames:
            frame = qvpvideo.read_frame_data(fields)
            self.assertEqual(frame["encoder_name"], "NVS")
            self.assertIn("quality", frame)
        # The replayed-video record format: a record of the output types (each
        # a nested field 0), then one sample each.
        path = os.path.join(self.work, "session.nvs")
        header = tag_encode([(0, WIRE_NESTED, nested_fields(types[0], 2))])
        with open(path, "wb") as out:
            for record in [header] + [nested_bytes(f, 3) for f in frames]:
                out.write(struct.pack("<I", len(record)) + record)
        picture = os.path.join(self.work, "last.bgra")
        done = subprocess.run([self.ntool, "nvs-decode", path, "--out", picture], capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertGreaterEqual(psnr(luma(picture, WIDTH, HEIGHT, "bgr0"), self.reference()), 35.0)


if __name__ == "__main__":
    unittest.main()
