"""The input channel's messages as the viewer writes and reads them, from
the protocol's description alone. Each message is a tagged object whose
field 0 is its type code; positions are points relative to the display the
viewer chose, time stamps seconds on the viewer's clock.

  0 ClientCaps (viewer)       no fields
  1 ServerCaps (host)         1 input supported, 2 shortcut names (repeated),
                              3 accepted types (repeated), 4 can inject
                              (absent: true)
  2 Mouse                     1 time (double), 2 x, 3 y (float), 4 buttons,
                              5 delay after, 6 dx, 7 dy (float)
  3 Keyboard                  1 time, 2 keysym, 3 key text (optional), 4 down
  4 Unicode                   1 time, 2 text
  5 Wheel                     1 time, 2 dx, 3 dy (float), 4 x, 5 y (float),
                              6 flag (optional)
  7 SetDisplay                1 display id
  8 Error (host)              1 code (its 32-bit pattern), 2 text (optional)
  9 Shortcut                  1 name
 12 TabletPoint               1 x, 2 y (float), 3 time, 4 device, 5 mask,
                              6, 7 carried values, 8 buttons, 9-19 by mask
 13 TabletProximity           1 enter, 2 time, 3 device, 4 mask, 5 pointer
                              type, 6-18 by mask
"""

from qvpchannels import WIRE_DOUBLE, WIRE_FLOAT, WIRE_INTEGER, WIRE_STRING, message_type, tag_decode, tag_encode

CLIENT_CAPS, SERVER_CAPS, MOUSE, KEYBOARD, UNICODE, WHEEL = 0, 1, 2, 3, 4, 5
SET_DISPLAY, ERROR, SHORTCUT, TABLET_POINT, TABLET_PROXIMITY = 7, 8, 9, 12, 13


def client_caps():
    return tag_encode([(0, WIRE_INTEGER, CLIENT_CAPS)])


def mouse(x, y, buttons=0, time=0.0, delay_after=False, dx=0.0, dy=0.0):
    return tag_encode([(0, WIRE_INTEGER, MOUSE), (1, WIRE_DOUBLE, time), (2, WIRE_FLOAT, x), (3, WIRE_FLOAT, y),
                       (4, WIRE_INTEGER, buttons), (5, WIRE_INTEGER, int(delay_after)), (6, WIRE_FLOAT, dx),
                       (7, WIRE_FLOAT, dy)])


def keyboard(keysym, down, time=0.0, text=None):
    fields = [(0, WIRE_INTEGER, KEYBOARD), (1, WIRE_DOUBLE, time), (2, WIRE_INTEGER, keysym)]
    if text is not None:
        fields.append((3, WIRE_STRING, text))
    fields.append((4, WIRE_INTEGER, int(down)))
    return tag_encode(fields)


def unicode_text(text, time=0.0):
    return tag_encode([(0, WIRE_INTEGER, UNICODE), (1, WIRE_DOUBLE, time), (2, WIRE_STRING, text)])


def wheel(x, y, dx, dy, time=0.0):
    # The amounts come before the position.
    return tag_encode([(0, WIRE_INTEGER, WHEEL), (1, WIRE_DOUBLE, time), (2, WIRE_FLOAT, dx), (3, WIRE_FLOAT, dy),
                       (4, WIRE_FLOAT, x), (5, WIRE_FLOAT, y)])


def set_display(display_id):
    return tag_encode([(0, WIRE_INTEGER, SET_DISPLAY), (1, WIRE_INTEGER, display_id)])


def shortcut(name):
    return tag_encode([(0, WIRE_INTEGER, SHORTCUT), (1, WIRE_STRING, name)])


def tablet_point(x, y, device=1, mask=0, buttons=0, time=0.0):
    return tag_encode([(0, WIRE_INTEGER, TABLET_POINT), (1, WIRE_FLOAT, x), (2, WIRE_FLOAT, y),
                       (3, WIRE_DOUBLE, time), (4, WIRE_INTEGER, device), (5, WIRE_INTEGER, mask),
                       (6, WIRE_INTEGER, 0), (7, WIRE_INTEGER, 0), (8, WIRE_INTEGER, buttons)])


def tablet_proximity(enter, device=1, pointer_type=1, time=0.0, position=None):
    """Without `position` the message carries no pen position (mask bit
    0x80 clear, fields 6 and 7 left out)."""
    fields = [(0, WIRE_INTEGER, TABLET_PROXIMITY), (1, WIRE_INTEGER, int(enter)), (2, WIRE_DOUBLE, time),
              (3, WIRE_INTEGER, device), (4, WIRE_INTEGER, 0 if position is None else 0x80),
              (5, WIRE_INTEGER, pointer_type)]
    if position is not None:
        fields += [(6, WIRE_FLOAT, position[0]), (7, WIRE_FLOAT, position[1])]
    return tag_encode(fields)


def decode(message):
    """(type, fields by number: a list of values each) of a host message."""
    fields = tag_decode(message)
    by_number = {}
    for field, _, value in fields:
        by_number.setdefault(field, []).append(value)
    return message_type(fields), by_number


def server_caps(message):
    """The capabilities as a dict; ValueError for another message."""
    kind, fields = decode(message)
    if kind != SERVER_CAPS or 1 not in fields:
        raise ValueError("not the host's capabilities")
    return {
        "input": fields[1][0] != 0,
        "shortcuts": fields.get(2, []),
        "types": fields.get(3, []),
        "can_inject": fields.get(4, [1])[0] != 0,
    }


def error(message):
    """(code, text) of an error message; ValueError for another message."""
    kind, fields = decode(message)
    if kind != ERROR or 1 not in fields:
        raise ValueError("not an error")
    code = fields[1][0] & 0xFFFFFFFF
    if code >= 1 << 31:
        code -= 1 << 32
    return code, fields.get(2, [None])[0]
