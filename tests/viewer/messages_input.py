"""The input channel's text, shortcut and tablet messages against
qvp_test_host on the virtual Mac's two-display layout, and the choice of a
display the Mac does not have: each case's messages are followed by a
marker text, and what the machine's JSON event log holds between the case's
start and the marker is what the case's messages became."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpchannels  # noqa: E402
import qvpinput  # noqa: E402
import qvpmodule  # noqa: E402
import qvpsession  # noqa: E402
from qvpchannels import WIRE_DOUBLE, WIRE_FLOAT, WIRE_INTEGER, tag_encode  # noqa: E402
from qvpsession import KEY_DOWN, KEY_UP, LEFT_DOWN, LEFT_UP, MOUSE_MOVED  # noqa: E402

CHANNEL = 3
TABLET_PROXIMITY_EVENT = 24
COMMAND_KEY, M_KEY = 55, 46
COMMAND_FLAG = 0x100000
# Integer fields of a tablet event in the log.
SUBTYPE, POINT_X, POINT_Y, POINT_Z, TABLET_BUTTONS, DEVICE = "7", "15", "16", "17", "18", "24"
VENDOR1 = "25"
PRESSURE, TILT_X, ROTATION = "19", "20", "22"
PROXIMITY_VENDOR, PROXIMITY_TABLET, PROXIMITY_POINTER = "28", "29", "30"
PROXIMITY_DEVICE, PROXIMITY_SERIAL, PROXIMITY_UNIQUE = "31", "34", "35"
PROXIMITY_POINTER_TYPE, PROXIMITY_ENTER = "37", "38"


def tablet_point(x, y, buttons, mask, device=7, pressure=0.0, tilt=0.0, rotation=0.0, absolute=(0, 0, 0),
                 vendor=(0, 0, 0)):
    """A pen sample with the optional groups its mask names."""
    fields = [(0, WIRE_INTEGER, qvpinput.TABLET_POINT), (1, WIRE_FLOAT, x), (2, WIRE_FLOAT, y),
              (3, WIRE_DOUBLE, 0.0), (4, WIRE_INTEGER, device), (5, WIRE_INTEGER, mask), (6, WIRE_INTEGER, 0),
              (7, WIRE_INTEGER, 0), (8, WIRE_INTEGER, buttons)]
    if mask & 0x08:
        fields.append((9, WIRE_DOUBLE, tilt))
    if mask & 0x04:
        fields.append((11, WIRE_DOUBLE, pressure))
    if mask & 0x20:
        fields.append((13, WIRE_DOUBLE, rotation))
    if mask & 0x01:
        fields += [(14, WIRE_INTEGER, absolute[0]), (15, WIRE_INTEGER, absolute[1])]
    if mask & 0x02:
        fields.append((16, WIRE_INTEGER, absolute[2]))
    if mask & 0x100:
        fields += [(17 + i, WIRE_INTEGER, value) for i, value in enumerate(vendor)]
    return tag_encode(fields)


def tablet_proximity(enter, mask, pointer_type=1, device=7, position=(0.0, 0.0), identity=None):
    """A pen entering or leaving; `identity` (vendor, tablet, pointer,
    system tablet, vendor pointer type, serial, unique id) with mask bit
    0x100, the position with 0x80."""
    fields = [(0, WIRE_INTEGER, qvpinput.TABLET_PROXIMITY), (1, WIRE_INTEGER, int(enter)), (2, WIRE_DOUBLE, 0.0),
              (3, WIRE_INTEGER, device), (4, WIRE_INTEGER, mask), (5, WIRE_INTEGER, pointer_type)]
    if mask & 0x80:
        fields += [(6, WIRE_FLOAT, position[0]), (7, WIRE_FLOAT, position[1])]
    if mask & 0x100:
        fields += [(12 + i, WIRE_INTEGER, value) for i, value in enumerate(identity)]
    return tag_encode(fields)


def key(code, down):
    return {"type": KEY_DOWN if down else KEY_UP, "keyCode": code, "down": down}


# What the machine logs for each case: every event with at least these
# values (fields and doubleFields compared key by key).
CASES = [
    ("text", [qvpinput.unicode_text("h\u00e9llo \U0001F600")],
     [{"type": KEY_DOWN, "keyCode": 0, "down": True, "text": "h\u00e9llo \U0001F600"}]),
    ("empty text", [qvpinput.unicode_text("")], []),
    ("minimize", [qvpinput.shortcut("minimize")],
     [key(COMMAND_KEY, True), key(M_KEY, True), key(M_KEY, False), key(COMMAND_KEY, False)]),
    ("a shortcut the host does not have", [qvpinput.shortcut("explode")], []),
    ("pen down and up", [tablet_point(10, 20, 1, 0x25, pressure=0.5, rotation=90.0, absolute=(100, 200, 0)),
                         tablet_point(11, 21, 0, 0x10A, tilt=0.25, absolute=(0, 0, 9), vendor=(1, 2, 3))],
     [{"type": LEFT_DOWN, "x": 1450, "y": 20,
       "fields": {SUBTYPE: 1, POINT_X: 100, POINT_Y: 200, POINT_Z: 0, TABLET_BUTTONS: 1, DEVICE: 7, VENDOR1: 0},
       "doubleFields": {PRESSURE: 0.5, ROTATION: 90.0, TILT_X: 0.0}},
      {"type": LEFT_UP, "x": 1451, "y": 21,
       "fields": {SUBTYPE: 1, POINT_X: 0, POINT_Z: 9, TABLET_BUTTONS: 0, VENDOR1: 1},
       "doubleFields": {PRESSURE: 0.0, TILT_X: 0.25}}]),
    ("pen enters with its identity", [tablet_proximity(True, 0x180, position=(30, 40),
                                                       identity=(0x56B, 0xBA, 3, 2, 0x812, 99, 1234))],
     [{"type": TABLET_PROXIMITY_EVENT,
       "fields": {SUBTYPE: 2, PROXIMITY_VENDOR: 0x56B, PROXIMITY_TABLET: 0xBA, PROXIMITY_POINTER: 3,
                  PROXIMITY_DEVICE: 7, PROXIMITY_SERIAL: 99, PROXIMITY_UNIQUE: 1234, PROXIMITY_POINTER_TYPE: 1,
                  PROXIMITY_ENTER: 1}},
      {"x": 1470, "y": 40, "fields": {SUBTYPE: 2, PROXIMITY_DEVICE: 7, PROXIMITY_ENTER: 1}}]),
    # Without a position the proximity is told and the pointer stays where
    # it is (no pointer event at the display's corner).
    ("eraser leaves without a position", [tablet_proximity(False, 0, pointer_type=2)],
     [{"type": TABLET_PROXIMITY_EVENT, "fields": {SUBTYPE: 2, PROXIMITY_POINTER_TYPE: 3, PROXIMITY_ENTER: 0}}]),
    # Types without a message, the host's own and the announced 14: nothing.
    ("types the host does not handle", [tag_encode([(0, WIRE_INTEGER, kind), (1, WIRE_INTEGER, 1)])
                                        for kind in (6, 10, 11, 14, qvpinput.SERVER_CAPS, qvpinput.ERROR, 200)], []),
    # The pointer is dropped while the chosen display is not there, and goes
    # where it points again once a display of the Mac is chosen.
    ("a display the Mac does not have", [qvpinput.set_display(99), qvpinput.mouse(5, 6),
                                         qvpinput.wheel(5, 6, 0, -3), tablet_point(5, 6, 0, 0)], []),
    ("the second display again", [qvpinput.set_display(2), qvpinput.mouse(5, 6)],
     [{"type": MOUSE_MOVED, "x": 1445, "y": 6}]),
    ("the first display", [qvpinput.set_display(1), qvpinput.mouse(5, 7)],
     [{"type": MOUSE_MOVED, "x": 5, "y": 7}]),
]


def matches(event, expected):
    for name, value in expected.items():
        if name in ("fields", "doubleFields"):
            got = event.get(name, {})
            if any(got.get(number, 0) != wanted for number, wanted in value.items()):
                return False
        elif event.get(name) != value:
            return False
    return True


class InputInjectionTest(qvpmodule.ModuleTestCase):
    scenario = {"displays": {"list": [{"id": 1, "width": 1440, "height": 900, "scale": 2},
                                      {"id": 2, "origin": [1440, 0], "width": 1920, "height": 1080}]}}
    log_events = True

    def test_each_message_becomes_its_events(self):
        self.admit()
        self.open(CHANNEL, "INPUT")
        log = qvpsession.EventLog(self.event_log)
        self.send(CHANNEL, qvpinput.set_display(2))
        for number, (name, messages, expected) in enumerate(CASES):
            with self.subTest(case=name):
                before = len(log.events())
                # Text is typed from the host's main thread, after whatever
                # the messages before it posted.
                marker = "#%d" % number
                self.send(CHANNEL, *messages, qvpinput.unicode_text(marker))
                self.assertTrue(self.until(lambda: any(e.get("text") == marker for e in log.events()[before:])),
                                "the marker of %s never came: %r" % (name, log.events()[before:]))
                events = log.events()[before:]
                events = events[:[e.get("text") for e in events].index(marker)]
                self.assertEqual(len(events), len(expected), events)
                for event, wanted in zip(events, expected):
                    self.assertTrue(matches(event, wanted), "%r is not %r" % (event, wanted))
                    self.assertEqual(event["route"], "session")
        # The command key is held while M is pressed.
        shortcut = [e for e in log.events() if e.get("keyCode") == M_KEY and e.get("down")]
        self.assertTrue(shortcut and shortcut[0]["flags"] & COMMAND_FLAG, shortcut)
        # Nothing on the input channel answered any of it.
        self.assertEqual(self.messages(CHANNEL), [])
        self.assertEqual(self.errors(), [])
        self.viewer.end([CHANNEL])

    def test_a_message_without_a_required_field_is_refused(self):
        self.admit()
        self.open(CHANNEL, "INPUT")
        log = qvpsession.EventLog(self.event_log)
        self.send(CHANNEL, qvpinput.set_display(2))

        def cut(message, field):
            return tag_encode([f for f in qvpchannels.tag_decode(message) if f[0] != field])
        cases = [
            ("text without its text", cut(qvpinput.unicode_text("lost"), 2)),
            ("shortcut without its name", cut(qvpinput.shortcut("minimize"), 1)),
            ("pen sample without its buttons", cut(tablet_point(1, 2, 1, 0), 8)),
            ("pen proximity without its pointer type", cut(tablet_proximity(True, 0), 5)),
            ("display choice without its display", cut(qvpinput.set_display(1), 1)),
            # A string where a number belongs.
            ("pen sample with a text device", tag_encode([(f, qvpchannels.WIRE_STRING, "7") if f == 4 else (f, w, v)
                                                          for f, w, v in qvpchannels.tag_decode(
                                                              tablet_point(1, 2, 0, 0))])),
        ]
        refused = (-9, qvpmodule.module_failure("QVPInputServer"))
        for number, (name, message) in enumerate(cases, start=1):
            with self.subTest(message=name):
                self.send(CHANNEL, message)
                self.assertEqual(self.wait_for_errors(number), [refused] * number)
        # The display choice that failed changed nothing: the pointer still
        # goes to the second display. Nothing else reached the machine.
        self.send(CHANNEL, qvpinput.mouse(1, 2), qvpinput.unicode_text("end"))
        self.assertTrue(self.until(lambda: any(e.get("text") == "end" for e in log.events())))
        self.assertEqual([(e["type"], e["x"], e["y"]) for e in log.events()[:-1]], [(MOUSE_MOVED, 1441, 2)])
        self.assertEqual(self.messages(CHANNEL), [])
        self.viewer.end([CHANNEL])


if __name__ == "__main__":
    unittest.main()
