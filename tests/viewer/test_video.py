"""The video channel against qvp_test_host: the hello and client information
are answered with the server and display information of the host's virtual
Mac, bad start requests fail the module, each refused capture of a
channel's starts is reported, and a start before the client information
starts nothing."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpsession  # noqa: E402
import qvpvideo  # noqa: E402
from qvpviewer import CODES, decode_varint  # noqa: E402
from qvphost import TestHost  # noqa: E402
from qvpvideo import VideoViewer  # noqa: E402

CODE = "AB1234"
TWO_DISPLAYS = {"device": {"osVersion": "13.1.0"}, "displays": {"list": [
    {"id": 1, "width": 1440, "height": 900, "scale": 2},
    {"id": 2, "origin": [1440, 0], "width": 1920, "height": 1080}], "scene": "static"}}


class VideoChannelTest(unittest.TestCase):
    def setUp(self):
        self.scenario = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
        json.dump(TWO_DISPLAYS, self.scenario)
        self.scenario.close()
        self.saved = os.environ.get("ZU_VMAC_SCENARIO")
        os.environ["ZU_VMAC_SCENARIO"] = self.scenario.name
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
        os.unlink(self.scenario.name)
        self.assertEqual(status, 0)

    def viewer(self):
        viewer = VideoViewer("127.0.0.1", self.host.port)
        self.viewers.append(viewer)
        self.assertIsNotNone(self.host.next_event("connected"))
        viewer.hello()
        result, _ = viewer.authenticate(CODE)
        self.assertEqual(result, 0)
        self.assertEqual(viewer.start_encryption(), 0)
        viewer.start_multichannel()
        return viewer

    def open_video(self, viewer, channel):
        viewer.open_channel(channel, "VIDEO")
        self.assertTrue(viewer.read_until(lambda: len(viewer.bodies(CODES["OpenChannelResult"])) >= 1 and any(
            decode_varint(b)[0] == channel for b in viewer.bodies(CODES["OpenChannelResult"]))))
        for body in viewer.bodies(CODES["OpenChannelResult"]):
            number, offset = decode_varint(body)
            if number == channel:
                self.assertEqual(decode_varint(body, offset)[0], 0)

    def test_hello_and_client_information_describe_the_host(self):
        viewer = self.viewer()
        self.open_video(viewer, 1)
        viewer.send_video(1, qvpvideo.client_hello())
        infos = viewer.wait_video(1, qvpvideo.SERVER_INFO)
        # Capability 0: the hardware H.264 encoder is registered and can use hardware.
        self.assertEqual(qvpvideo.read_server_info(infos[0]),
                         {"version": 3, "codecs": [2, 1], "capabilities": [0, 2, 3, 4], "messages": [4, 5, 8, 12, 30]})
        viewer.send_video(1, qvpvideo.client_info(codecs=(2, 1), cursor_cache=16))
        displays = viewer.wait_video(1, qvpvideo.DISPLAY_INFO)
        info = qvpvideo.read_display_info(displays[0])
        self.assertEqual(info["main"], 1)
        self.assertFalse(info["raw_input"])
        self.assertEqual(info["points"], (0, 0, 3360, 1080))
        self.assertEqual([d["id"] for d in info["displays"]], [1, 2])
        first, second = info["displays"]
        self.assertEqual((first["points"], first["pixels"][2:]), ((0, 0, 1440, 900), (2880, 1800)))
        self.assertEqual((second["points"], second["pixels"][2:]), ((1440, 0, 1920, 1080), (1920, 1080)))
        for display, scale in ((first, 2.0), (second, 1.0)):
            current = [m for m in display["modes"] if m["id"] == display["mode"]]
            self.assertEqual(len(current), 1)
            self.assertEqual(current[0]["scale"], scale)
        # A start request before the client information starts nothing; a
        # stop request answers nothing either.
        self.assertEqual(viewer.errors(), [])
        viewer.end(channels=(1,))

    def test_start_before_client_information_starts_nothing(self):
        viewer = self.viewer()
        self.open_video(viewer, 1)
        viewer.send_video(1, qvpvideo.start_video(1, (0, 0, 1440, 900), (1440, 900), codecs=(1,)))
        viewer.send_video(1, qvpvideo.client_hello())
        viewer.wait_video(1, qvpvideo.SERVER_INFO)
        viewer.read_until(lambda: False, 0.5)
        kinds = [t for t, _ in viewer.video_messages(1)]
        self.assertEqual(kinds, [qvpvideo.SERVER_INFO])
        self.assertEqual(viewer.errors(), [])
        viewer.end(channels=(1,))

    def test_bad_start_requests_fail_the_module(self):
        viewer = self.viewer()
        requests = [((0, 0, 1440, 900), (20001, 1)), ((0, 0, 1440, 900), (0, 0)), ((0, 0, -1, 900), (640, 480))]
        # A module reports once: each request on a channel of its own.
        for channel, (source, destination) in enumerate(requests, start=1):
            self.open_video(viewer, channel)
            viewer.send_video(channel, qvpvideo.client_info(codecs=(1,)))
            viewer.wait_video(channel, qvpvideo.DISPLAY_INFO)
            viewer.send_video(channel, qvpvideo.start_video(1, source, destination, codecs=(1,)))
            self.assertTrue(viewer.read_until(lambda: len(viewer.errors()) >= channel))
        self.assertEqual(viewer.errors(), [(-1, "Module QVPVideoServer failure (StartVideo failed)")] * 3)
        viewer.end(channels=(1, 2, 3))

    def test_every_refused_capture_is_reported_on_the_same_channel(self):
        viewer = self.viewer()
        self.open_video(viewer, 1)
        viewer.send_video(1, qvpvideo.client_info(codecs=(1,)))
        viewer.wait_video(1, qvpvideo.DISPLAY_INFO)
        start = qvpvideo.start_video(1, (0, 0, 1440, 900), (720, 450), codecs=(1,))
        refused = (-10133, "Module QVPVideoServer failure (getShareableContent failed)")

        def refused_start(count):
            # The Mac refuses the next screen capture.
            self.host.command("fail-next screen.shareableContent -1 1")
            self.assertIsNotNone(self.host.next_event("fault-armed"))
            viewer.send_video(1, start)
            # Frames of the video before are acknowledged as they come, as
            # a viewer does.
            self.assertTrue(qvpsession.acknowledge_frames(viewer, 1, 60, until=lambda: len(viewer.errors()) >= count),
                            viewer.errors())

        refused_start(1)
        # The channel takes the next start, which streams.
        viewer.send_video(1, start)
        self.assertTrue(qvpsession.acknowledge_frames(
            viewer, 1, 60, until=lambda: any(t == qvpvideo.FRAME_DATA for t, _ in viewer.video_messages(1))))
        self.assertEqual(viewer.errors(), [refused])
        # A later refusal on the same channel is told as well.
        refused_start(2)
        self.assertEqual(viewer.errors(), [refused, refused])
        viewer.end(channels=(1,))


if __name__ == "__main__":
    unittest.main()
