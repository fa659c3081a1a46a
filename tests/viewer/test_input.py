"""The input channel against qvp_test_host on the virtual Mac's two-display
layout: the capabilities, a click, a typed "a" and a scroll on the display
at (1440, 0), seen in the machine's JSON event log at the mapped points;
a key, Shift and the left button held when the viewer's input ends (the
channel closed, the connection dropped) let go of at once, and a channel
opened again starting from nothing held; once the host has told the viewer
its session ends, what it held is let go of, a new input channel is
refused with the session's code and nothing it sends is injected; and a
view-only session, where
every kind of input is refused once and the log stays empty."""

import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpchannels  # noqa: E402
import qvpinput  # noqa: E402
import qvpsession  # noqa: E402
import qvpviewer  # noqa: E402
from qvpsession import KEY_DOWN, KEY_UP, LEFT_DOWN, LEFT_UP, MOUSE_MOVED, SCROLL, SCROLL_WHEEL_1  # noqa: E402
from qvpviewer import CODES, decode_varint  # noqa: E402
from test_hello import HostTestCase  # noqa: E402

CODE = "AB1234"
CHANNEL = 4
SHIFT_L = 0xFFE1
# The Mac's key codes of "a" and the left Shift, and the proximity's type.
A_KEY, SHIFT_KEY = 0, 56
TABLET_PROXIMITY = 24


class InputTestCase(HostTestCase):
    host_arguments = ("--code", CODE, "--stop-delay", "0.3")

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="zu-input-")
        self.addCleanup(shutil.rmtree, self.directory, True)
        self.event_log = os.path.join(self.directory, "events.jsonl")
        scenario = {
            "displays": {"list": [{"id": 1, "width": 1440, "height": 900, "scale": 2},
                                  {"id": 2, "origin": [1440, 0], "width": 1920, "height": 1080}]},
            "events": {"logFile": self.event_log},
        }
        path = os.path.join(self.directory, "scenario.json")
        with open(path, "w") as file:
            json.dump(scenario, file)
        previous = os.environ.get("ZU_VMAC_SCENARIO")
        os.environ["ZU_VMAC_SCENARIO"] = path
        self.addCleanup(self._restore, previous)
        super().setUp()

    @staticmethod
    def _restore(previous):
        if previous is None:
            os.environ.pop("ZU_VMAC_SCENARIO", None)
        else:
            os.environ["ZU_VMAC_SCENARIO"] = previous

    def start(self, viewer_class=qvpchannels.ChannelViewer):
        viewer = viewer_class("127.0.0.1", self.host.port)
        self.viewers.append(viewer)
        self.assertIsNotNone(self.host.next_event("connected"))
        viewer.hello()
        result, _ = viewer.authenticate(CODE)
        self.assertEqual(result, 0)
        self.assertEqual(viewer.start_encryption(), 0)
        viewer.start_multichannel()
        viewer.open_channel(CHANNEL, "INPUT")
        self.assertTrue(viewer.read_until(lambda: viewer.bodies(CODES["OpenChannelResult"])))
        channel, offset = decode_varint(viewer.bodies(CODES["OpenChannelResult"])[0])
        status, _ = decode_varint(viewer.bodies(CODES["OpenChannelResult"])[0], offset)
        self.assertEqual((channel, status), (CHANNEL, 0))
        self.reader = qvpchannels.MessageReader()
        self.replies = []
        return viewer

    def send(self, viewer, message):
        viewer.send_data(CHANNEL, qvpchannels.frame_message(message))

    def read_replies(self, viewer, count, seconds=5.0):
        def enough():
            data = viewer.channels.pop(CHANNEL, b"")
            self.replies += self.reader.feed(bytes(data))
            return len(self.replies) >= count
        self.assertTrue(viewer.read_until(enough, seconds), "replies: %r" % self.replies)
        return self.replies

    def logged_events(self):
        return qvpsession.EventLog(self.event_log).events()

    def wait_for_events(self, count, seconds=5.0, viewer=None):
        """At least `count` events; `viewer`, when given, reads (and
        acknowledges) meanwhile, as a viewer that is there does."""
        log = qvpsession.EventLog(self.event_log)
        if viewer is None:
            return log.wait_for(count, seconds)
        self.assertTrue(viewer.read_until(lambda: len(log.events()) >= count, seconds), log.events())
        return log.events()

    def hold(self, viewer, already):
        """A key, Shift and the left button pressed and not released; the
        events from `already` on, once they are all in."""
        self.send(viewer, qvpinput.set_display(2))
        self.send(viewer, qvpinput.mouse(10, 20, buttons=1, time=1.0))
        self.send(viewer, qvpinput.keyboard(SHIFT_L, True))
        self.send(viewer, qvpinput.keyboard(ord("a"), True))
        events = self.wait_for_events(already + 3, viewer=viewer)[already:]
        self.assertEqual([(event["type"], event.get("keyCode")) for event in events],
                         [(LEFT_DOWN, None), (KEY_DOWN, SHIFT_KEY), (KEY_DOWN, A_KEY)])
        return events


class InputChannelTest(InputTestCase):
    def test_click_type_and_scroll_land_at_the_mapped_points(self):
        viewer = self.start()
        self.send(viewer, qvpinput.client_caps())
        caps = qvpinput.server_caps(self.read_replies(viewer, 1)[0])
        self.assertEqual(caps, {"input": True, "shortcuts": ["minimize"], "types": [2, 3, 4, 5, 14, 7, 9, 12, 13],
                                "can_inject": True})

        # Before a display is chosen the pointer goes nowhere.
        self.send(viewer, qvpinput.mouse(1, 1))
        self.send(viewer, qvpinput.set_display(2))
        self.send(viewer, qvpinput.mouse(10, 20, time=1.0))
        self.send(viewer, qvpinput.mouse(10, 20, buttons=1, time=1.1))
        self.send(viewer, qvpinput.mouse(10, 20, buttons=0, time=1.2))
        self.send(viewer, qvpinput.keyboard(ord("a"), True, text="a"))
        self.send(viewer, qvpinput.keyboard(ord("a"), False))
        # Keys are posted from the host's main thread: let them land before
        # the scroll, which is posted at once.
        self.wait_for_events(5)
        self.send(viewer, qvpinput.wheel(10, 20, 0, -3))
        events = self.wait_for_events(6)

        self.assertEqual([event["type"] for event in events], [MOUSE_MOVED, LEFT_DOWN, LEFT_UP, KEY_DOWN, KEY_UP,
                                                                SCROLL])
        self.assertEqual([event["seq"] for event in events], sorted(event["seq"] for event in events))
        for event in events[:3]:
            self.assertEqual((event["x"], event["y"]), (1450, 20))
        self.assertEqual([event["keyCode"] for event in events[3:5]], [0, 0])
        self.assertEqual([event["down"] for event in events[3:5]], [True, False])
        self.assertEqual(events[5]["fields"][SCROLL_WHEEL_1], -3)
        self.assertTrue(all(event["route"] == events[0]["route"] for event in events))
        viewer.end([CHANNEL])


class HeldInputTest(InputTestCase):
    def released(self, already, count):
        """The events after `already` once there are `count` of them, and no
        more a moment later."""
        events = self.wait_for_events(already + count)[already:]
        time.sleep(0.3)
        self.assertEqual(len(self.logged_events()), already + count, self.logged_events()[already:])
        return events

    def let_go(self, viewer, end):
        """Holds a key, Shift and the left button, ends the viewer's input by
        `end`, and checks that all three are let go of at once: the button
        where the pointer is, then the key, then Shift."""
        self.hold(viewer, 0)
        end()
        events = self.released(3, 3)
        self.assertEqual([(event["type"], event.get("keyCode")) for event in events],
                         [(LEFT_UP, None), (KEY_UP, A_KEY), (KEY_UP, SHIFT_KEY)])
        self.assertEqual((events[0]["x"], events[0]["y"]), (1450, 20))

    def test_what_the_viewer_holds_is_let_go_when_the_channel_closes(self):
        viewer = self.start()
        self.let_go(viewer, lambda: viewer.close_channel(CHANNEL))
        # Opened again on the same connection: nothing is held, and what is
        # pressed now is the viewer's again.
        viewer.open_channel(CHANNEL, "INPUT")
        self.assertTrue(viewer.read_until(lambda: len(viewer.bodies(CODES["OpenChannelResult"])) > 1))
        self.send(viewer, qvpinput.set_display(2))
        self.send(viewer, qvpinput.mouse(12, 20, buttons=0, time=2.0))
        self.send(viewer, qvpinput.keyboard(ord("a"), True))
        self.send(viewer, qvpinput.keyboard(ord("a"), False))
        events = self.released(6, 3)
        self.assertEqual([(event["type"], event.get("keyCode")) for event in events],
                         [(MOUSE_MOVED, None), (KEY_DOWN, A_KEY), (KEY_UP, A_KEY)])
        self.assertEqual([event["flags"] for event in events[1:]], [0, 0])
        viewer.end([CHANNEL])

    def test_what_the_viewer_holds_is_let_go_when_the_connection_drops(self):
        viewer = self.start()
        self.let_go(viewer, viewer.close)
        self.assertIsNotNone(self.host.next_event("stopped"))

    def test_a_proximity_without_position_leaves_the_pointer(self):
        viewer = self.start()
        self.send(viewer, qvpinput.set_display(2))
        self.send(viewer, qvpinput.mouse(10, 20, time=1.0))
        self.send(viewer, qvpinput.tablet_proximity(True))
        self.send(viewer, qvpinput.tablet_proximity(True, position=(30, 40)))
        events = self.released(0, 4)
        self.assertEqual([event["type"] for event in events], [MOUSE_MOVED, TABLET_PROXIMITY, TABLET_PROXIMITY,
                                                                MOUSE_MOVED])
        self.assertEqual([(event["x"], event["y"]) for event in events if event["type"] == MOUSE_MOVED],
                         [(1450, 20), (1470, 40)])
        viewer.end([CHANNEL])

    def test_a_proximity_after_a_click_presses_nothing(self):
        # The pen comes near after a click: its pointer event is a move,
        # so nothing is left pressed once the channel has closed.
        viewer = self.start()
        self.send(viewer, qvpinput.set_display(2))
        for buttons in (1, 0):
            self.send(viewer, qvpinput.mouse(10, 20, buttons=buttons, time=1.0))
        self.send(viewer, qvpinput.tablet_proximity(True, position=(30, 40)))
        self.wait_for_events(4)
        viewer.close_channel(CHANNEL)
        events = self.released(0, 4)
        self.assertEqual(qvpsession.unreleased(events), {})
        self.assertEqual([event["type"] for event in events], [LEFT_DOWN, LEFT_UP, TABLET_PROXIMITY, MOUSE_MOVED])
        viewer.end([])


class TerminatedInputTest(InputTestCase):
    # The stop comes long after the checks: the viewer's own end comes first.
    host_arguments = ("--code", CODE, "--stop-delay", "30")

    def test_nothing_opens_or_is_injected_once_the_session_ends(self):
        viewer = self.start()
        self.hold(viewer, 0)
        self.host.command("terminate -10135 user initiated disconnect")
        self.assertTrue(viewer.read_until(lambda: viewer.bodies(CODES["Error"])))
        self.assertEqual(qvpviewer.decode_varint(viewer.bodies(CODES["Error"])[0])[0], -10135)
        # What the viewer held went up as it was told.
        events = self.wait_for_events(6)[3:]
        self.assertEqual([(event["type"], event.get("keyCode")) for event in events],
                         [(LEFT_UP, None), (KEY_UP, A_KEY), (KEY_UP, SHIFT_KEY)])
        # A new input channel is refused with the session's code, and
        # nothing the viewer sends on it, or on the one it had, is injected.
        viewer.open_channel(CHANNEL + 1, "INPUT")
        self.assertTrue(viewer.read_until(lambda: len(viewer.bodies(CODES["OpenChannelResult"])) > 1))
        channel, offset = decode_varint(viewer.bodies(CODES["OpenChannelResult"])[1])
        self.assertEqual((channel, decode_varint(viewer.bodies(CODES["OpenChannelResult"])[1], offset)[0]),
                         (CHANNEL + 1, -10135))
        for number in (CHANNEL + 1, CHANNEL):
            for message in (qvpinput.set_display(2), qvpinput.mouse(30, 40, buttons=1, time=3.0),
                            qvpinput.keyboard(ord("a"), True)):
                viewer.send_data(number, qvpchannels.frame_message(message))
        viewer.read_until(lambda: False, 1.0)
        self.assertEqual(len(self.logged_events()), 6, self.logged_events()[6:])
        viewer.end([CHANNEL])
        self.assertEqual(self.host.next_event("stopped"), {"event": "stopped", "code": -10108})


class ObservedInputTest(InputTestCase):
    host_arguments = ("--code", CODE, "--stop-delay", "0.3", "--observe")

    def test_every_kind_of_input_is_refused_once(self):
        viewer = self.start()
        self.send(viewer, qvpinput.set_display(2))
        kinds = [qvpinput.mouse(10, 20, buttons=1), qvpinput.keyboard(ord("a"), True), qvpinput.unicode_text("hi"),
                 qvpinput.wheel(10, 20, 0, -3), qvpinput.shortcut("minimize"), qvpinput.tablet_point(1, 2),
                 qvpinput.tablet_proximity(True)]
        for message in kinds:
            self.send(viewer, message)
        replies = self.read_replies(viewer, len(kinds))
        self.assertEqual([qvpinput.error(reply) for reply in replies], [(-8, "Observe mode")] * len(kinds))
        # Nothing more comes, and the machine saw nothing.
        self.assertFalse(viewer.read_until(lambda: viewer.channels.get(CHANNEL), 0.3))
        self.assertEqual(self.logged_events(), [])
        viewer.end([CHANNEL])


if __name__ == "__main__":
    unittest.main()
