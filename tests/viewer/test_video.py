"""The video channel against qvp_test_host: the hello and client information
are answered with the server and display information of the host's virtual
Mac, bad start requests fail the module, each refused capture of a
channel's starts is reported, a start before the client information
starts nothing, and a start that no encoder can encode ends in one Error
(or streams by the screen codec when the viewer lists it)."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpchannels  # noqa: E402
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
        # A module reports once: each request on a channel of its own, closed
        # once it has reported (a connection holds two video channels).
        for channel, (source, destination) in enumerate(requests, start=1):
            self.open_video(viewer, channel)
            viewer.send_video(channel, qvpvideo.client_info(codecs=(1,)))
            viewer.wait_video(channel, qvpvideo.DISPLAY_INFO)
            viewer.send_video(channel, qvpvideo.start_video(1, source, destination, codecs=(1,)))
            self.assertTrue(viewer.read_until(lambda: len(viewer.errors()) >= channel))
            viewer.close_channel(channel)
        self.assertEqual(viewer.errors(), [(-1, "Module QVPVideoServer failure (StartVideo failed)")] * 3)
        viewer.end()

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


    def test_starts_no_encoder_takes_end_in_one_error(self):
        """A start no H.264 encoder can encode (a side under 16 pixels, as
        asked or as fitted into a macroblock limit of 1) ends in one Error
        when the viewer takes H.264 only, and streams by the screen codec
        when it lists that codec too; an encoder that takes the size and
        refuses every frame ends in one Error after a few restarts."""
        viewer = self.viewer()
        failed_start = (-1, "Module QVPVideoServer failure (StartVideo failed)")
        no_frame = (-10110, "Module QVPVideoServer failure (no frame could be encoded)")
        rows = [
            ("1920x8", (2,), qvpvideo.start_video(1, (0, 0, 1440, 900), (1920, 8), quality=0, codecs=(2,),
                                                  h264=(0, 0, 1920, 8)), None, failed_start),
            ("1920x8 with the screen codec", (2, 1), qvpvideo.start_video(
                1, (0, 0, 1440, 900), (1920, 8), quality=0, codecs=(2, 1), h264=(0, 0, 1920, 8)), None, None),
            ("a limit of one macroblock", (2,), qvpvideo.start_video(
                1, (0, 0, 1440, 900), (1280, 720), quality=0, codecs=(2,), h264=(0, 0, 1280, 720),
                macroblocks=(1, 1)), None, failed_start),
            ("a limit of one macroblock with the screen codec", (2, 1), qvpvideo.start_video(
                1, (0, 0, 1440, 900), (1280, 720), quality=0, codecs=(2, 1), h264=(0, 0, 1280, 720),
                macroblocks=(1, 1)), None, None),
            ("every frame refused", (2,), qvpvideo.start_video(
                1, (0, 0, 1440, 900), (640, 360), quality=0, codecs=(2,), h264=(0, 0, 640, 360)),
             "fail-next openh264.encodeFrame -1 -1", no_frame),
        ]
        for channel, (name, codecs, start, fault, error) in enumerate(rows, start=1):
            with self.subTest(row=name):
                before = len(viewer.errors())
                self.open_video(viewer, channel)
                viewer.send_video(channel, qvpvideo.client_info(codecs=codecs, h264=(0, 0, 1920, 1080)))
                viewer.wait_video(channel, qvpvideo.DISPLAY_INFO)
                if fault:
                    self.host.command(fault)
                    self.assertIsNotNone(self.host.next_event("fault-armed"))
                viewer.send_video(channel, start)

                def frames():
                    return [f for t, f in viewer.video_messages(channel) if t == qvpvideo.FRAME_DATA]
                if error:
                    self.assertTrue(viewer.read_until(lambda: len(viewer.errors()) > before, 30), "no Error")
                    # One Error, and no more after it: the video stays stopped.
                    viewer.read_until(lambda: False, 2.0)
                    self.assertEqual(viewer.errors()[before:], [error])
                    self.assertEqual(frames(), [])
                else:
                    self.assertTrue(qvpsession.acknowledge_frames(viewer, channel, 30, until=lambda: frames()),
                                    "no frame")
                    media = [qvpvideo.read_media_type(f) for t, f in viewer.video_messages(channel)
                             if t == qvpvideo.MEDIA_TYPE]
                    self.assertEqual(media[0]["sub_type"], qvpvideo.SUBTYPE_NVS)
                    self.assertEqual(viewer.errors()[before:], [])
                viewer.send_video(channel, qvpvideo.stop_video())
                viewer.close_channel(channel)
        viewer.end()


    def test_a_start_request_that_does_not_decode_replaces_no_start(self):
        """A start the capture refuses for its size is retried on the
        restart schedule; a start request without its destination size sent
        meanwhile is not taken and replaces nothing (neither the retries nor
        the start they run again), so the refused start still ends in its
        Error (after the schedule, about 17 s) and the request that does
        not decode adds none."""
        viewer = self.viewer()
        self.open_video(viewer, 1)
        viewer.send_video(1, qvpvideo.client_info(codecs=(1,)))
        viewer.wait_video(1, qvpvideo.DISPLAY_INFO)
        viewer.send_video(1, qvpvideo.start_video(1, (0, 0, 1440, 900), (16384, 16384), codecs=(1,)))
        viewer.read_until(lambda: False, 1.0)
        complete = qvpchannels.tag_decode(qvpvideo.start_video(1, (0, 0, 1440, 900), (480, 270), codecs=(1,)))
        viewer.send_video(1, qvpchannels.tag_encode([f for f in complete if f[0] != 3]))
        self.assertTrue(viewer.read_until(lambda: viewer.errors(), 60), "no Error")
        viewer.read_until(lambda: False, 1.0)
        # The capture's own words may come with the code.
        self.assertEqual([code for code, _ in viewer.errors()], [-10116], viewer.errors())
        self.assertEqual([f for t, f in viewer.video_messages(1) if t == qvpvideo.FRAME_DATA], [])
        viewer.end(channels=(1,))


    def test_client_information_that_does_not_decode_keeps_the_last(self):
        """A client information without its required fields is dropped: the
        one before it (the screen codec) still serves the next start."""
        viewer = self.viewer()
        self.open_video(viewer, 1)
        viewer.send_video(1, qvpvideo.client_info(codecs=(1,)))
        viewer.wait_video(1, qvpvideo.DISPLAY_INFO)
        # Codecs none of which the host has, then the cursor cache's field
        # (7, required) left out.
        broken = qvpchannels.tag_decode(qvpvideo.client_info(codecs=(9,)))
        viewer.send_video(1, qvpchannels.tag_encode([f for f in broken if f[0] != 7]))
        viewer.send_video(1, qvpvideo.start_video(1, (0, 0, 1440, 900), (480, 270), codecs=(1,)))

        def frames():
            return [f for t, f in viewer.video_messages(1) if t == qvpvideo.FRAME_DATA]
        self.assertTrue(qvpsession.acknowledge_frames(viewer, 1, 60, until=lambda: frames() or viewer.errors()))
        self.assertEqual(viewer.errors(), [])
        self.assertTrue(frames())
        self.assertEqual(len([f for t, f in viewer.video_messages(1) if t == qvpvideo.DISPLAY_INFO]), 1)
        viewer.send_video(1, qvpvideo.stop_video())
        viewer.end(channels=(1,))


if __name__ == "__main__":
    unittest.main()
