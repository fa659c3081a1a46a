"""The video channel's requests about the screen as a whole, against
qvp_test_host on the virtual Mac's two displays: a display mode the viewer
picks is set on the Mac and described in a new display information, a mode
or display the Mac does not have changes nothing, and closing the channel
puts the Mac's mode back, unless the viewer asked for no tracking (client
option 4), which keeps it (qvp_test_host's "display-modes" reads the Mac);
a VIDEO channel opened again on the same connection describes the displays
as the Mac has them, and a mode the person chose ("set-display-mode") stays
when a channel closes, and comes back when it was chosen between two
channels' changes;
on a quick-connect connection the curtain request goes nowhere; the capture
size, the reconnection token and message types the host does not handle
are taken without an answer while the picture goes on."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpchannels  # noqa: E402
import qvpmodule  # noqa: E402
import qvpvideo  # noqa: E402
from qvpchannels import WIRE_BYTES, WIRE_INTEGER, WIRE_STRING, tag_encode  # noqa: E402
from qvpmodule import QUIET  # noqa: E402

CHANNEL = 1
CURTAIN_MODE_PACKET = 9
CURTAIN_QUERY_PACKET = 11
TWO_DISPLAYS = {"device": {"osVersion": "13.1.0"}, "displays": {"list": [
    {"id": 1, "width": 1440, "height": 900, "scale": 2},
    {"id": 2, "origin": [1440, 0], "width": 1920, "height": 1080}], "scene": "static"}}


def set_screen_size(width, height):
    return tag_encode([(0, WIRE_INTEGER, qvpvideo.SET_SCREEN_SIZE), (1, WIRE_INTEGER, width),
                       (2, WIRE_INTEGER, height)])


def reconnect_token(token):
    return tag_encode([(0, WIRE_INTEGER, qvpvideo.RDP_RECONNECT_TOKEN), (1, WIRE_BYTES, token)])


def bare(kind, *fields):
    return tag_encode([(0, WIRE_INTEGER, kind), *fields])


class VideoRequestTestCase(qvpmodule.ModuleTestCase):
    scenario = TWO_DISPLAYS
    channel = CHANNEL
    read_message = staticmethod(qvpvideo.decode)

    def start_channel(self, options=()):
        self.admit()
        self.open(CHANNEL, "VIDEO")
        self.send(CHANNEL, qvpvideo.client_hello(), qvpvideo.client_info(codecs=(1,), cursor_cache=4,
                                                                         options=options))
        return qvpvideo.read_display_info(self.wait_type(qvpvideo.DISPLAY_INFO)[0])

    def mac_modes(self):
        """The Mac's current mode of each display, by display id."""
        event = self.host_event("display-modes", "display-modes")
        return {d["id"]: d for d in event["displays"]}


class DisplayModeTest(VideoRequestTestCase):
    def test_display_mode_is_set_described_and_put_back(self):
        info = self.start_channel()
        second = [d for d in info["displays"] if d["id"] == 2][0]
        original = self.mac_modes()
        self.assertEqual(original[2]["mode"], second["mode"])
        current = [m for m in second["modes"] if m["id"] == second["mode"]][0]
        # Another size at the same rate, not interlaced.
        wanted = [m for m in second["modes"] if m["size"] != current["size"] and not m["interlaced"]
                  and m["refresh"] == current["refresh"]][0]

        # Requests that name nothing the Mac has change nothing.
        for display, mode in ((2, 0x7FFFFFF0), (99, wanted["id"])):
            with self.subTest(display=display, mode=mode):
                self.send(CHANNEL, qvpvideo.set_display_mode(display, mode, 1.0, (0, 0)))
                self.listen(QUIET)
                self.assertEqual(len(self.of_type(qvpvideo.DISPLAY_INFO)), 1)
                self.assertEqual(self.mac_modes()[2]["mode"], original[2]["mode"])

        # Scale and size are the viewer's; the mode id decides.
        self.send(CHANNEL, qvpvideo.set_display_mode(2, wanted["id"], 9.0, (1, 1)))
        changed = qvpvideo.read_display_info(self.wait_type(qvpvideo.DISPLAY_INFO, 2)[1])
        described = [d for d in changed["displays"] if d["id"] == 2][0]
        self.assertEqual(described["mode"], wanted["id"])
        self.assertEqual(described["points"][2:], wanted["size"])
        self.assertEqual(described["pixels"][2:], wanted["pixels"])
        self.assertEqual([d for d in changed["displays"] if d["id"] == 1], [d for d in info["displays"]
                                                                            if d["id"] == 1])
        mac = self.mac_modes()[2]
        self.assertEqual((mac["mode"], mac["width"], mac["height"]), (wanted["id"],) + wanted["size"])
        self.assertEqual(self.errors(), [])

        # The channel closes: the Mac gets its mode back.
        self.close_and_wait()
        self.assertEqual(self.mac_modes(), original)
        self.viewer.end()

    def test_without_tracking_the_mode_stays_when_the_channel_closes(self):
        info = self.start_channel(options=(4,))
        second = [d for d in info["displays"] if d["id"] == 2][0]
        original = self.mac_modes()
        current = [m for m in second["modes"] if m["id"] == second["mode"]][0]
        wanted = [m for m in second["modes"] if m["size"] != current["size"] and not m["interlaced"]
                  and m["refresh"] == current["refresh"]][0]
        self.send(CHANNEL, qvpvideo.set_display_mode(2, wanted["id"], 1.0, (0, 0)))
        self.assertTrue(self.until(lambda: self.mac_modes()[2]["mode"] == wanted["id"]))
        self.close_and_wait()
        mac = self.mac_modes()
        self.assertEqual((mac[2]["mode"], mac[2]["width"], mac[2]["height"]), (wanted["id"],) + wanted["size"])
        self.assertEqual(mac[1], original[1])
        self.assertEqual(self.errors(), [])
        self.viewer.end()

    def other_mode(self, display, *excluded):
        """A mode of the display (as described) of another size than its
        current one and those of `excluded` ids, at the same rate, not
        interlaced."""
        current = [m for m in display["modes"] if m["id"] == display["mode"]][0]
        sizes = [m["size"] for m in display["modes"] if m["id"] in excluded] + [current["size"]]
        return [m for m in display["modes"] if m["size"] not in sizes and not m["interlaced"]
                and m["refresh"] == current["refresh"]][0]

    def set_mode_on_mac(self, display, mode):
        """The person at the Mac chooses a mode in the system's settings."""
        event = self.host_event("set-display-mode %d %d" % (display, mode), "display-mode-set")
        self.assertEqual(event["error"], 0)

    def video_again(self, channel):
        """Opens `channel` as VIDEO on the same connection and answers its
        first display information."""
        self.open(channel, "VIDEO")
        self.send(channel, qvpvideo.client_hello(), qvpvideo.client_info(codecs=(1,), cursor_cache=4))

        def infos():
            return [fields for kind, fields in self.decoded(channel, qvpvideo.decode)
                    if kind == qvpvideo.DISPLAY_INFO]
        self.assertTrue(self.until(lambda: infos()), "no display information on channel %d" % channel)
        return qvpvideo.read_display_info(infos()[0])

    def assertDescribesTheMac(self, info):
        """Each display's current mode and rectangles as the Mac has them."""
        mac = self.mac_modes()
        for display in info["displays"]:
            with self.subTest(display=display["id"]):
                current = mac[display["id"]]
                self.assertEqual(display["mode"], current["mode"])
                self.assertEqual(display["points"][2:], (current["width"], current["height"]))
                self.assertEqual(display["pixels"][2:], (current["pixelWidth"], current["pixelHeight"]))

    def test_a_channel_opened_again_describes_the_displays_as_they_are(self):
        info = self.start_channel()
        original = self.mac_modes()
        wanted = self.other_mode([d for d in info["displays"] if d["id"] == 2][0])
        self.send(CHANNEL, qvpvideo.set_display_mode(2, wanted["id"]))
        self.wait_type(qvpvideo.DISPLAY_INFO, 2)
        self.close_and_wait()
        self.assertEqual(self.mac_modes(), original)
        # Another VIDEO channel of the same connection: the mode put back
        # is what it is told, not the mode the first channel had set.
        again = self.video_again(3)
        self.assertDescribesTheMac(again)
        self.assertEqual([d for d in again["displays"] if d["id"] == 2][0]["mode"], original[2]["mode"])
        self.assertEqual(again["points"], info["points"])
        self.assertEqual(self.errors(), [])
        self.viewer.end([3])

    def test_a_mode_the_person_chose_stays(self):
        # Between two channels: the second one, which set no mode, puts
        # nothing back when it closes. While a channel that set a mode is
        # open: its close keeps the person's choice too.
        info = self.start_channel()
        second = [d for d in info["displays"] if d["id"] == 2][0]
        original = self.mac_modes()
        wanted = self.other_mode(second)
        chosen = self.other_mode(second, wanted["id"])
        self.send(CHANNEL, qvpvideo.set_display_mode(2, wanted["id"]))
        self.assertTrue(self.until(lambda: self.mac_modes()[2]["mode"] == wanted["id"]))
        self.close_and_wait()
        self.assertEqual(self.mac_modes(), original)

        self.set_mode_on_mac(2, chosen["id"])
        self.assertDescribesTheMac(self.video_again(3))
        self.close_and_wait(3)
        self.assertEqual(self.mac_modes()[2]["mode"], chosen["id"])

        self.video_again(5)
        self.send(5, qvpvideo.set_display_mode(2, wanted["id"]))
        self.assertTrue(self.until(lambda: self.mac_modes()[2]["mode"] == wanted["id"]))
        self.set_mode_on_mac(2, chosen["id"])
        self.close_and_wait(5)
        mac = self.mac_modes()
        self.assertEqual(mac[2]["mode"], chosen["id"])
        self.assertEqual(mac[1], original[1])
        self.assertEqual(self.errors(), [])
        self.viewer.end()

    def test_a_mode_the_person_chose_between_two_channels_changes_comes_back(self):
        # The person chooses a mode while one channel's mode holds, and a
        # second channel sets another afterwards: whichever closes first,
        # the person's choice is what the display shows at the end.
        info = self.start_channel()
        second = [d for d in info["displays"] if d["id"] == 2][0]
        numbers = iter(range(3, 100, 2))
        earlier = CHANNEL
        for first_closes_first in (True, False):
            with self.subTest(first_closes_first=first_closes_first):
                before = self.mac_modes()
                wanted = self.other_mode(second, before[2]["mode"])
                chosen = self.other_mode(second, before[2]["mode"], wanted["id"])
                later_wanted = self.other_mode(second, before[2]["mode"], wanted["id"], chosen["id"])
                self.send(earlier, qvpvideo.set_display_mode(2, wanted["id"]))
                self.assertTrue(self.until(lambda: self.mac_modes()[2]["mode"] == wanted["id"]))
                self.set_mode_on_mac(2, chosen["id"])
                later = next(numbers)
                self.video_again(later)
                self.send(later, qvpvideo.set_display_mode(2, later_wanted["id"]))
                self.assertTrue(self.until(lambda: self.mac_modes()[2]["mode"] == later_wanted["id"]))
                first, last = (earlier, later) if first_closes_first else (later, earlier)
                self.close_and_wait(first)
                # The later channel's mode holds while it is open; once it
                # has closed, the person's choice is back.
                self.assertEqual(self.mac_modes()[2]["mode"],
                                 later_wanted["id"] if first_closes_first else chosen["id"])
                self.close_and_wait(last)
                mac = self.mac_modes()
                self.assertEqual(mac[2]["mode"], chosen["id"])
                self.assertEqual(mac[1], before[1])
                earlier = next(numbers)
                self.video_again(earlier)
        self.assertEqual(self.errors(), [])
        self.viewer.end([earlier])

    def close_and_wait(self, channel=CHANNEL):
        """Closes the channel and waits for the answer to a ping sent after
        it: the host has stopped the channel's module by then."""
        self.viewer.close_channel(channel)
        pongs = len(self.viewer.bodies(qvpchannels.CODES["Pong"]))
        self.viewer.send_command(qvpchannels.CODES["Ping"])
        self.assertTrue(self.viewer.read_until(
            lambda: len(self.viewer.bodies(qvpchannels.CODES["Pong"])) > pongs), "no pong")


class QuickConnectCurtainTest(VideoRequestTestCase):
    def test_curtain_requests_go_nowhere(self):
        self.start_channel()
        server = qvpvideo.read_server_info(self.of_type(qvpvideo.SERVER_INFO)[0])
        # The curtain is not offered to a quick-connect viewer.
        self.assertNotIn(1, server["capabilities"])
        requests = [qvpvideo.lock_screen(1, "Back in five minutes"), qvpvideo.lock_screen(1),
                    qvpvideo.lock_screen(2), qvpvideo.lock_screen(0)]
        for request in requests:
            with self.subTest(request=request.hex()):
                self.send(CHANNEL, request)
                self.listen(QUIET / 2)
        # A hello after them is answered: the requests were read and dropped.
        self.send(CHANNEL, qvpvideo.client_hello())
        self.wait_type(qvpvideo.SERVER_INFO, 2)
        self.assertEqual(self.controls(CURTAIN_MODE_PACKET), [])
        self.assertEqual(self.controls(CURTAIN_QUERY_PACKET), [])
        self.assertEqual(self.of_type(qvpvideo.LOCK_SCREEN_STATUS), [])
        self.assertEqual(self.errors(), [])
        self.viewer.end([CHANNEL])


class RequestsWhileStreamingTest(VideoRequestTestCase):
    # A scene that changes ten times a second, so that frames keep coming.
    scenario = dict(TWO_DISPLAYS, displays=dict(TWO_DISPLAYS["displays"],
                                                scene={"name": "typing", "fps": 10, "animate": True}))

    def test_picture_goes_on_through_requests_without_an_answer(self):
        self.start_channel()
        self.send(CHANNEL, qvpvideo.start_video(1, (0, 0, 1440, 900), (720, 450), codecs=(1,)))
        acknowledged = [0]

        def acknowledge():
            frames = self.of_type(qvpvideo.FRAME_DATA)
            for fields in frames[acknowledged[0]:]:
                if qvpvideo.read_frame_data(fields)["ack"]:
                    self.send(CHANNEL, qvpvideo.frame_ack())
            acknowledged[0] = len(frames)
            return frames

        self.assertTrue(self.until(lambda: len(acknowledge()) >= 1), "no frame")
        requests = [
            ("capture size", set_screen_size(1280, 720)),
            ("reconnection token", reconnect_token(b"\x00token\xff")),
            ("empty reconnection token", reconnect_token(b"")),
            # Types the host does not handle: its own error message (9),
            # unused codes and its own messages sent back.
            ("video error", bare(9, (1, WIRE_INTEGER, 5), (2, WIRE_STRING, "viewer error"))),
            ("unused type 10", bare(10)),
            ("unused type 99", bare(99)),
            ("server information back", bare(qvpvideo.SERVER_INFO, (1, WIRE_INTEGER, 3))),
        ]
        for name, request in requests:
            with self.subTest(request=name):
                seen = len(self.of_type(qvpvideo.FRAME_DATA))
                self.send(CHANNEL, request)
                # The picture goes on: new frames are taken after it.
                self.assertTrue(self.until(lambda: len(acknowledge()) >= seen + 2), "the picture stopped")
        kinds = [kind for kind, _ in self.channel_messages()]
        # One media type for the whole run: the capture kept its size.
        self.assertEqual(kinds.count(qvpvideo.MEDIA_TYPE), 1)
        media = qvpvideo.read_media_type(self.of_type(qvpvideo.MEDIA_TYPE)[0])
        self.assertEqual((media["attributes"][qvpvideo.ATTRIBUTE_WIDTH],
                          media["attributes"][qvpvideo.ATTRIBUTE_HEIGHT]), (720, 450))
        self.assertEqual(self.errors(), [])
        self.send(CHANNEL, qvpvideo.stop_video())
        self.viewer.end([CHANNEL])


if __name__ == "__main__":
    unittest.main()
