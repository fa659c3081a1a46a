"""The cursor on the video channel against qvp_test_host: the viewer keeps
its own cursor cache from the host's messages, and whenever the host names
a slot the image the viewer holds there is the virtual Mac's cursor at that
moment, and the pointer positions follow the moves a person makes at the
Mac."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpvideo  # noqa: E402
import realservers  # noqa: E402
from qvphost import TestHost  # noqa: E402
from qvpvideo import VideoViewer  # noqa: E402

CODE = "AB1234"
SCENARIO = {"displays": {"list": [{"id": 1, "width": 1280, "height": 720}], "scene": "static"}}


def shape_pixels(seed):
    """The image qvp_test_host's "cursor-shape SEED" gives the cursor."""
    return bytes((seed + i) & 0xFF for i in range(16 * 16 * 4))


class VideoCursorTest(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("QVP_TEST_HOST"):
            realservers.missing("QVP_TEST_HOST is not set")
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as scenario:
            json.dump(SCENARIO, scenario)
        self.scenario = scenario.name
        self.saved = os.environ.get("ZU_VMAC_SCENARIO")
        os.environ["ZU_VMAC_SCENARIO"] = self.scenario
        self.host = TestHost("--code", CODE, "--stop-delay", "0.3")
        self.viewer = None

    def tearDown(self):
        if self.viewer:
            self.viewer.close()
        status = self.host.close()
        if self.saved is None:
            os.environ.pop("ZU_VMAC_SCENARIO", None)
        else:
            os.environ["ZU_VMAC_SCENARIO"] = self.saved
        os.unlink(self.scenario)
        self.assertEqual(status, 0)

    def test_viewer_cache_follows_the_macs_cursor(self):
        viewer = self.viewer = VideoViewer("127.0.0.1", self.host.port)
        self.assertIsNotNone(self.host.next_event("connected"))
        viewer.admit(CODE)
        viewer.open_channel(1, "VIDEO")
        viewer.send_video(1, qvpvideo.client_hello())
        viewer.send_video(1, qvpvideo.client_info(codecs=(2, 1), h264=(0, 0, 1920, 1080), cursor_cache=2))
        viewer.wait_video(1, qvpvideo.DISPLAY_INFO)
        viewer.send_video(1, qvpvideo.start_video(1, (0, 0, 1280, 720), (640, 360), codecs=(1,)))

        cache = qvpvideo.CursorCache()
        applied = 0
        acked = 0
        shown = []

        def follow():
            """Feeds the new messages to the cache, notes the image the
            viewer shows after each cursor image message and acknowledges
            frames; answers the number of cursor image messages."""
            nonlocal applied, acked
            messages = viewer.video_messages(1)
            for kind, fields in messages[applied:]:
                cache.apply(kind, fields)
                if kind in (qvpvideo.NEW_CURSOR_IMAGE, qvpvideo.USE_CACHED_CURSOR):
                    shown.append((kind, cache.current["pixels"]))
                if kind == qvpvideo.FRAME_DATA and qvpvideo.read_frame_data(fields)["ack"]:
                    viewer.send_video(1, qvpvideo.frame_ack())
            applied = len(messages)
            return len(shown)

        self.assertTrue(viewer.read_until(lambda: follow() >= 1 and cache.visible is not None, 10))
        self.assertTrue(cache.visible)
        # Every start sends the pointer as it stands, so a restart of the
        # picture may name a slot again: whatever comes while the shape
        # changes shows the shape before or the shape after.
        before_shape = shown[-1][1]
        x = 100
        for seed in (10, 20, 10, 20, 30, 10):
            with self.subTest(seed=seed):
                seen = follow()
                self.host.command("cursor-shape %d" % seed)
                self.assertEqual(self.host.next_event("cursor-shape")["set"], True)
                x += 7
                self.host.command("mouse-move %d 50" % x)
                self.assertTrue(viewer.read_until(
                    lambda: follow() > seen and cache.current["pixels"] == shape_pixels(seed)
                    and cache.position == (x, 50), 10))
                self.assertEqual(cache.current["hotspot"], (2, 2))
                for kind, pixels in shown[seen:]:
                    self.assertIn(pixels, (before_shape, shape_pixels(seed)), kind)
                before_shape = shape_pixels(seed)
        # 10 and 20 come back while both are held.
        self.assertGreaterEqual(sum(1 for kind, _ in shown if kind == qvpvideo.USE_CACHED_CURSOR), 2)
        self.assertEqual(viewer.errors(), [])
        viewer.send_video(1, qvpvideo.stop_video())
        viewer.end(channels=(1,))
