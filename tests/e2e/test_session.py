"""Whole sessions through the cloud path on loopback, against the host
program as a person starts it (zu-host --ui=plain, its own XDG folders, the
test gateway in its store, the relay as the only path): the Python viewer
reads the computer id and the access code off the host's main window, asks
the gateway for the computer, is paired with the host by the test tunnel
service, authenticates with the code and encrypts with the gateway's key.

The cases share one host and run in the order of their names: the typed
key of the last one changes the picture the first two compare.
1. openh264 video, every frame acknowledged, the last picture decoded by
   ffmpeg and compared with ntool vmac-frames of the scene;
2. the same with the screen codec and the independent Python decoder;
3. a click and a key at the mapped points of the virtual Mac's event log,
   the informer's KOBA row with its running time and the main window's
   status, then the person at the Mac ends the session from the informer
   (-10135 to the viewer) and the window is ready again;
4. two viewers hold Control with a key each; one leaves (its connection
   dropped, its input channel closed): its key is let go of, Control and
   the other's key stay down until the other leaves too;
5. the person disconnects a viewer that holds the left button and a key:
   both go up before the session's delayed stop, and a key the viewer
   presses after it was told why is not injected."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2ecase  # noqa: E402
import e2ehost  # noqa: E402
import qvpinput  # noqa: E402
import qvpsession  # noqa: E402
import qvpvideo  # noqa: E402
from e2ecase import HEIGHT, SECOND_X, VIDEO, WIDTH  # noqa: E402
from qvpsession import KEY_DOWN, KEY_UP, LEFT_DOWN, LEFT_UP, MOUSE_MOVED, psnr  # noqa: E402
from qvpviewer import ConnectionClosed  # noqa: E402


class SessionTest(e2ecase.HostRunCase):
    def stream(self, codec, seconds=2.0):
        """A whole session with video in `codec`, ended by the viewer."""
        viewer = self.connect()
        self.assertEqual(viewer.grant.target, self.computer_id)
        self.admit(viewer)
        messages = self.start_video(viewer, seconds, codec)
        self.assertEqual(viewer.errors(), [])
        self.assertEqual(self.row()[:3], ["Test Viewer", "viewer-1", "KOBA"])
        viewer.send_video(VIDEO, qvpvideo.stop_video())
        viewer.end(channels=(VIDEO,))
        self.host.rows(0)
        return messages

    def test_1_openh264_picture_through_the_relay(self):
        messages = self.stream(qvpvideo.CODEC_H264)
        path = os.path.join(self.work, "session.h264")
        media, frames = qvpsession.h264_stream(messages, path)
        self.assertEqual((media["sub_type"], media["attributes"][1], media["attributes"][2]),
                         (qvpvideo.SUBTYPE_AVCC, WIDTH, HEIGHT))
        self.assertGreaterEqual(len(frames), 1)
        self.assertEqual({frame["encoder_name"] for frame in frames}, {"h264 sw"})
        picture = qvpsession.last_h264_picture(path, WIDTH, HEIGHT, self.work)
        self.assertGreaterEqual(psnr(picture, self.reference()), 35.0)

    def test_2_screen_codec_picture_through_the_relay(self):
        messages = self.stream(qvpvideo.CODEC_NVS)
        types = [qvpvideo.read_media_type(f) for t, f in messages if t == qvpvideo.MEDIA_TYPE]
        self.assertEqual([media["sub_type"] for media in types], [qvpvideo.SUBTYPE_NVS])
        path = os.path.join(self.work, "session.nvs")
        frames = qvpsession.nvs_stream(messages, path)
        self.assertGreaterEqual(len(frames), 1)
        self.assertEqual({frame["encoder_name"] for frame in frames}, {"NVS"})
        picture = qvpsession.last_nvs_picture(path, WIDTH, HEIGHT, self.work)
        self.assertGreaterEqual(psnr(picture, self.reference()), 35.0)

    def test_3_input_then_the_person_disconnects_from_the_informer(self):
        viewer = self.connect()
        self.admit(viewer)
        self.open_input(viewer)
        self.send_input(viewer, qvpinput.set_display(2))
        for buttons in (0, 1, 0):
            self.send_input(viewer, qvpinput.mouse(100, 200, buttons=buttons))
        self.send_input(viewer, qvpinput.keyboard(ord("a"), True, text="a"))
        self.send_input(viewer, qvpinput.keyboard(ord("a"), False))
        events = self.events.wait_for(5)
        self.assertEqual([e["type"] for e in events], [MOUSE_MOVED, LEFT_DOWN, LEFT_UP, KEY_DOWN, KEY_UP])
        self.assertEqual([e["seq"] for e in events], sorted(e["seq"] for e in events))
        for event in events[:3]:
            self.assertEqual((event["x"], event["y"]), (SECOND_X + 100, 200))
        self.assertEqual([(e["keyCode"], e["down"]) for e in events[3:]], [(0, True), (0, False)])

        # One KOBA row whose time runs, and the main window tells of it.
        name, machine, kind, duration, button = self.row()
        self.assertEqual((name, machine, kind, button), ("Test Viewer", "viewer-1", "KOBA", "[disconnect]"))
        # The time runs on in the window; the plain lines do not follow it.
        self.host.wait_informer_rows(
            lambda rows: len(rows) == 1
            and (e2ehost.seconds_of(rows[0].get("m_durationLabel")) or 0) > e2ehost.seconds_of(duration))
        later = self.host.latest()
        self.assertEqual(later.status, e2ehost.CONNECTED)
        self.assertEqual((later.computer_id, later.code), (self.computer_id, self.code))

        # The person at the Mac: the row's button, then Disconnect.
        self.host.command("click QVAConnectionsInformer row1.disconnect")
        question = self.host.wait_state(lambda state: state.alert).alert
        self.assertEqual(question, "Active connections | This action will disconnect Test Viewer. "
                                   "Do you want to continue? | 1=Disconnect | 0=Cancel")
        self.host.command("alert 1")
        self.assertTrue(viewer.read_until(viewer.errors, 5.0))
        self.assertEqual(viewer.errors(), [(-10135, "user initiated disconnect")])
        ready = self.host.wait_state(lambda state: state.status == e2ehost.READY and not state.alert)
        self.assertEqual((ready.computer_id, ready.code), (self.computer_id, self.code))
        self.host.rows(0)

    def test_4_what_another_viewer_holds_stays_down_when_one_leaves(self):
        control_l = 0xFFE3
        # The Mac's key codes of Control, "a", "c" and "x".
        control, a_key, c_key, x_key = 59, 0, 8, 7

        def keys_after(already):
            return [(e["keyCode"], e["down"]) for e in self.events.events()[already:]
                    if e["type"] in (KEY_DOWN, KEY_UP)]

        def wait_keys(already, condition):
            deadline = time.monotonic() + 10.0
            while not condition(keys_after(already)) and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertTrue(condition(keys_after(already)), keys_after(already))

        for ending in ("the connection drops", "the channel closes"):
            with self.subTest(ending=ending):
                already = len(self.events.events())
                leaving = self.connect("viewer-leaving")
                self.admit(leaving)
                self.open_input(leaving)
                staying = self.connect("viewer-staying")
                self.admit(staying)
                self.open_input(staying)
                self.host.rows(2)
                for viewer, key, count in ((leaving, "a", 2), (staying, "c", 4)):
                    self.send_input(viewer, qvpinput.keyboard(control_l, True))
                    self.send_input(viewer, qvpinput.keyboard(ord(key), True))
                    wait_keys(already, lambda keys: len(keys) >= count)
                self.assertEqual(keys_after(already), [(control, True), (a_key, True), (control, True),
                                                       (c_key, True)])
                if ending == "the connection drops":
                    leaving.close()
                else:
                    leaving.close_channel(e2ecase.INPUT)
                wait_keys(already, lambda keys: (a_key, False) in keys)
                # A key the staying viewer types comes after everything the
                # leaving one's release posted.
                for down in (True, False):
                    self.send_input(staying, qvpinput.keyboard(ord("x"), down))
                wait_keys(already, lambda keys: (x_key, False) in keys)
                self.assertEqual(keys_after(already)[4:], [(a_key, False), (x_key, True), (x_key, False)])
                if ending == "the channel closes":
                    leaving.end()
                staying.end(channels=(e2ecase.INPUT,))
                wait_keys(already, lambda keys: (control, False) in keys)
                self.host.rows(0)
                ups = keys_after(already)[7:]
                self.assertEqual(sorted(ups), [(c_key, False), (control, False)])
                self.assertEqual(qvpsession.unreleased(self.events.events()[already:]), {})

    def test_5_what_a_viewer_holds_goes_up_when_the_person_disconnects_it(self):
        viewer = self.connect()
        self.admit(viewer)
        self.open_input(viewer)
        self.send_input(viewer, qvpinput.set_display(2))
        before = len(self.events.events())
        self.send_input(viewer, qvpinput.mouse(100, 200, buttons=1))
        self.send_input(viewer, qvpinput.keyboard(ord("a"), True, text="a"))

        def since():
            return [(e["type"], e.get("keyCode")) for e in self.events.events()[before:]]
        self.assertTrue(viewer.read_until(lambda: len(since()) >= 2, 30.0), since())
        self.assertEqual(since(), [(LEFT_DOWN, None), (KEY_DOWN, 0)])

        self.host.command("click QVAConnectionsInformer row1.disconnect")
        self.host.wait_state(lambda state: state.alert)
        self.host.command("alert 1")
        # Up while the session is still there: the viewer's connection stays
        # open (a close fails the read), and its delayed stop has not begun.
        self.assertTrue(viewer.read_until(lambda: len(since()) >= 4, 30.0), since())
        self.assertNotIn("delayed stopping", self.host.text())
        self.assertEqual(since(), [(LEFT_DOWN, None), (KEY_DOWN, 0), (LEFT_UP, None), (KEY_UP, 0)])
        self.assertTrue(viewer.read_until(viewer.errors, 30.0))
        self.assertEqual(viewer.errors(), [(-10135, "user initiated disconnect")])
        # Told why: what it sends now controls nothing, up to the stop.
        self.send_input(viewer, qvpinput.keyboard(ord("b"), True, text="b"))
        with self.assertRaises(ConnectionClosed):
            viewer.read_until(lambda: False, 30.0)
        self.assertIn("delayed stopping", self.host.text())
        self.assertEqual(since(), [(LEFT_DOWN, None), (KEY_DOWN, 0), (LEFT_UP, None), (KEY_UP, 0)])


if __name__ == "__main__":
    import unittest
    unittest.main()
