"""The video channel as the test viewer speaks it, written from the
protocol's description on the viewer's own tagged coding (qvpchannels):
the messages the viewer sends (hello, client information, start and stop,
frame acknowledgements, display mode switches) and the readers of the ones
the host sends (server information, display information, media type, frame
data, frame markers), plus the H.264 helpers that turn frames into an
Annex B stream, and VideoViewer, a channel viewer that reads video messages
off its channels.

Records: a rectangle is a nested object of fields 0 x, 1 y, 2 width,
3 height and a size one of 0 width, 1 height. A display record holds 0 id,
1 pixel rectangle, 2 point rectangle, 3 current mode id, 4 modes; a mode
record 0 id, 1 size in points, 2 size in pixels, 3 scale, 4 refresh rate,
5 bits per pixel, 6 interlaced.
"""

import qvpchannels
from qvpchannels import (WIRE_BYTES, WIRE_DOUBLE, WIRE_FLOAT, WIRE_INTEGER, WIRE_NESTED, WIRE_STRING,
                         tag_decode, tag_encode)
from qvpviewer import CODES, ProtocolError, decode_string, decode_varint

# Type codes.
CLIENT_HELLO = 0
SERVER_INFO = 1
CLIENT_INFO = 2
DISPLAY_INFO = 3
START_VIDEO = 4
STOP_VIDEO = 5
MEDIA_TYPE = 6
FRAME_DATA = 7
FRAME_ACK = 8
LOCK_SCREEN = 12
LOCK_SCREEN_STATUS = 13
FRAME_MARKER = 14
CURSOR_LOCATION = 15
NEW_CURSOR_IMAGE = 16
USE_CACHED_CURSOR = 17
CURSOR_VISIBILITY = 18
SET_SCREEN_SIZE = 21
RDP_RECONNECT_TOKEN = 22
SET_DISPLAY_MODE = 30

# Encodings.
CODEC_NVS = 1
CODEC_H264 = 2
CODEC_HEVC = 5

# Media sub types and attribute keys the viewer reads.
SUBTYPE_H264 = 400
SUBTYPE_AVCC = 410
SUBTYPE_NVS = 414
ATTRIBUTE_WIDTH = 1
ATTRIBUTE_HEIGHT = 2
ATTRIBUTE_AVCC = 17

# Sample flag bits that say a time stamp is coded.
SAMPLE_TIME_STAMP = 0x18


def _rect(values):
    return [(i, WIRE_INTEGER, v) for i, v in enumerate(values)]


def _limits(first_field, limits):
    option1, option2, width, height = limits
    return [(first_field, WIRE_INTEGER, option1), (first_field + 1, WIRE_INTEGER, option2),
            (first_field + 2, WIRE_INTEGER, width), (first_field + 3, WIRE_INTEGER, height)]


# Messages the viewer sends.

def client_hello(version=1):
    return tag_encode([(0, WIRE_INTEGER, CLIENT_HELLO), (1, WIRE_INTEGER, version)])


def client_info(codecs=(CODEC_H264, CODEC_NVS), h264=(0, 0, 1920, 1080), options=(), cursor_cache=0,
                hevc=None, macroblocks=None):
    """hevc: (option1, option2, width, height); macroblocks: (h264, hevc)."""
    fields = [(0, WIRE_INTEGER, CLIENT_INFO)]
    fields += [(1, WIRE_INTEGER, c) for c in codecs]
    fields += _limits(2, h264)
    fields += [(6, WIRE_INTEGER, o) for o in options]
    fields.append((7, WIRE_INTEGER, cursor_cache))
    if hevc is not None:
        fields += [(8, WIRE_INTEGER, hevc[0]), (9, WIRE_INTEGER, hevc[1]),
                   (10, WIRE_INTEGER, hevc[2]), (11, WIRE_INTEGER, hevc[3])]
    if macroblocks is not None:
        fields += [(12, WIRE_INTEGER, macroblocks[0]), (13, WIRE_INTEGER, macroblocks[1])]
    return tag_encode(fields)


def start_video(display_id, source, destination, quality=None, codecs=(), h264=None, hevc=None, macroblocks=None):
    """source: (x, y, width, height) in points; destination: (width,
    height) in pixels; quality None leaves field 4 out."""
    fields = [(0, WIRE_INTEGER, START_VIDEO), (1, WIRE_INTEGER, display_id),
              (2, WIRE_NESTED, _rect(source)), (3, WIRE_NESTED, _rect(destination))]
    if quality is not None:
        fields.append((4, WIRE_INTEGER, quality))
    fields += [(5, WIRE_INTEGER, c) for c in codecs]
    if h264 is not None:
        fields += _limits(6, h264)
    if hevc is not None:
        fields += _limits(10, hevc)
    if macroblocks is not None:
        fields += [(14, WIRE_INTEGER, macroblocks[0]), (15, WIRE_INTEGER, macroblocks[1])]
    return tag_encode(fields)


def stop_video():
    return tag_encode([(0, WIRE_INTEGER, STOP_VIDEO)])


def frame_ack(values=(0.0, 0.0, 0.0)):
    return tag_encode([(0, WIRE_INTEGER, FRAME_ACK)] + [(i + 1, WIRE_DOUBLE, v) for i, v in enumerate(values)])


def set_display_mode(display_id, mode_id, scale=1.0, size=(0, 0)):
    return tag_encode([(0, WIRE_INTEGER, SET_DISPLAY_MODE), (1, WIRE_INTEGER, display_id),
                       (2, WIRE_INTEGER, mode_id), (3, WIRE_DOUBLE, scale), (4, WIRE_NESTED, _rect(size))])


# Readers of what the host sends. Each takes the decoded fields of one
# message (qvpchannels.tag_decode) and answers a dictionary.

def _all(fields, number, wire=WIRE_INTEGER):
    return [value for field, kind, value in fields if field == number and kind == wire]


def _one(fields, number, wire=WIRE_INTEGER, default=ProtocolError):
    found = _all(fields, number, wire)
    if found:
        return found[0]
    if default is ProtocolError:
        raise ProtocolError("field %d (wire type %d) missing" % (number, wire))
    return default


def _u32(value):
    return value & 0xFFFFFFFF


def _s32(value):
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value


def read_rect(fields):
    return tuple(_s32(_one(fields, i)) for i in range(4))


def read_size(fields):
    return tuple(_s32(_one(fields, i)) for i in range(2))


def read_server_info(fields):
    return {"version": _one(fields, 1), "codecs": _all(fields, 2), "capabilities": _all(fields, 3),
            "messages": _all(fields, 4)}


def read_mode(fields):
    return {"id": _u32(_one(fields, 0)), "size": read_size(_one(fields, 1, WIRE_NESTED)),
            "pixels": read_size(_one(fields, 2, WIRE_NESTED)), "scale": _one(fields, 3, WIRE_DOUBLE),
            "refresh": _one(fields, 4, WIRE_DOUBLE, 0.0), "bits": _u32(_one(fields, 5, WIRE_INTEGER, 0)),
            "interlaced": bool(_one(fields, 6, WIRE_INTEGER, 0) & 0xFF)}


def read_display_info(fields):
    displays = []
    for record in _all(fields, 4, WIRE_NESTED):
        displays.append({"id": _u32(_one(record, 0)), "pixels": read_rect(_one(record, 1, WIRE_NESTED)),
                         "points": read_rect(_one(record, 2, WIRE_NESTED)), "mode": _u32(_one(record, 3)),
                         "modes": [read_mode(m) for m in _all(record, 4, WIRE_NESTED)]})
    return {"main": _u32(_one(fields, 1)), "pixels": read_rect(_one(fields, 2, WIRE_NESTED)),
            "points": read_rect(_one(fields, 3, WIRE_NESTED)), "displays": displays,
            "raw_input": bool(_one(fields, 5))}


def read_media_type(fields):
    """The media type of field 2: major, sub type and attributes keyed by
    number (integers or bytes)."""
    record = _one(fields, 2, WIRE_NESTED)
    attributes = {}
    for field, kind, value in _one(record, 2, WIRE_NESTED):
        attributes.setdefault(field, value)
    return {"sub_type_field": _one(fields, 1, WIRE_INTEGER, None), "major": _one(record, 0),
            "sub_type": _u32(_one(record, 1)), "attributes": attributes}


def read_sample(fields):
    flags = _u32(_one(fields, 0))
    stamp = _one(fields, 1, WIRE_DOUBLE, None) if flags & SAMPLE_TIME_STAMP else None
    return {"flags": flags, "time": stamp, "data": _one(fields, 3, WIRE_BYTES, b"")}


def read_frame_data(fields):
    frame = {"sub_type": _u32(_one(fields, 1)), "sample": read_sample(_one(fields, 3, WIRE_NESTED)),
             "ack": bool(_one(fields, 4) & 0xFF)}
    names = {5: "capture_latency", 6: "encode_time", 9: "encoder_detail", 11: "bitrate", 12: "total_latency"}
    for number, name in names.items():
        found = _all(fields, number)
        if found:
            frame[name] = found[0]
    quality = _all(fields, 7, WIRE_DOUBLE)
    if quality:
        frame["quality"] = quality[0]
    for number, name in ((8, "encoder_name"), (10, "capture_name")):
        found = _all(fields, number, WIRE_STRING)
        if found:
            frame[name] = found[0]
    return frame


def read_frame_marker(fields):
    return _one(fields, 1) != 0


def read_cursor_location(fields):
    return (_one(fields, 1, WIRE_FLOAT), _one(fields, 2, WIRE_FLOAT))


def read_new_cursor_image(fields):
    """A cursor shape: the bitmap record (0 width, 1 height, 2 pixel format,
    3 rows of width x 4 bytes), the hot spot, the cache slot (-1 when
    absent) and the scale (1.0 when absent). Sizes that do not fit the
    pixels are refused."""
    record = _one(fields, 1, WIRE_NESTED)
    width, height, pixel_format = (_s32(_one(record, i)) for i in range(3))
    pixels = _one(record, 3, WIRE_BYTES)
    if width < 0 or height < 0 or len(pixels) < width * height * 4:
        raise ProtocolError("cursor image %dx%d with %d bytes" % (width, height, len(pixels)))
    return {"width": width, "height": height, "format": pixel_format, "pixels": bytes(pixels[:width * height * 4]),
            "hotspot": (_s32(_one(fields, 2)), _s32(_one(fields, 3))),
            "cache_index": _s32(_one(fields, 4, WIRE_INTEGER, -1)), "scale": _one(fields, 5, WIRE_DOUBLE, 1.0)}


def read_use_cached_cursor(fields):
    return _s32(_one(fields, 1))


def read_flag(fields, number=1):
    """A one-byte flag: any value other than 0 is true."""
    return (_one(fields, number) & 0xFF) != 0


def read_lock_screen_status(fields):
    return {"locked": _one(fields, 1) & 0xFF, "available": read_flag(fields, 2)}


def lock_screen(lock, message=None):
    fields = [(0, WIRE_INTEGER, LOCK_SCREEN), (1, WIRE_INTEGER, lock & 0xFF)]
    if message is not None:
        fields.append((2, WIRE_STRING, message))
    return tag_encode(fields)


class CursorCache:
    """The viewer's own cursor cache: images kept by slot, the one shown
    now, its position and visibility, as the host's cursor messages say."""

    def __init__(self):
        self.slots = {}
        self.current = None
        self.position = None
        self.visible = None

    def apply(self, kind, fields):
        """Takes one video message; answers True when it was a cursor one."""
        if kind == NEW_CURSOR_IMAGE:
            image = read_new_cursor_image(fields)
            if image["cache_index"] >= 0:
                self.slots[image["cache_index"]] = image
            self.current = image
        elif kind == USE_CACHED_CURSOR:
            index = read_use_cached_cursor(fields)
            if index not in self.slots:
                raise ProtocolError("cursor slot %d was never filled" % index)
            self.current = self.slots[index]
        elif kind == CURSOR_LOCATION:
            self.position = read_cursor_location(fields)
        elif kind == CURSOR_VISIBILITY:
            self.visible = read_flag(fields)
        else:
            return False
        return True


def decode(message):
    """(type code, fields) of one video message's bytes."""
    fields = tag_decode(message)
    for field, kind, value in fields:
        if field == 0 and kind == WIRE_INTEGER:
            return value, fields
    raise ProtocolError("no type code")


# H.264: length-prefixed NAL units and the avcC record to Annex B.

START_CODE = b"\x00\x00\x00\x01"


def annexb_from_avcc(record):
    """(parameter sets with start codes, NAL length size) of an avcC
    record."""
    if len(record) < 7 or record[0] != 1:
        raise ProtocolError("not an avcC record")
    length_size = (record[4] & 3) + 1
    out = bytearray()
    offset = 5
    for kind in range(2):
        if offset >= len(record):
            raise ProtocolError("avcC cut short")
        count = record[offset] & (0x1F if kind == 0 else 0xFF)
        offset += 1
        for _ in range(count):
            if offset + 2 > len(record):
                raise ProtocolError("avcC cut short")
            size = int.from_bytes(record[offset:offset + 2], "big")
            offset += 2
            if offset + size > len(record):
                raise ProtocolError("avcC cut short")
            out += START_CODE + record[offset:offset + size]
            offset += size
    return bytes(out), length_size


def annexb_from_sample(data, length_size=4):
    """The NAL units of one length-prefixed frame with start codes."""
    out = bytearray()
    offset = 0
    while offset < len(data):
        if offset + length_size > len(data):
            raise ProtocolError("NAL length cut short")
        size = int.from_bytes(data[offset:offset + length_size], "big")
        offset += length_size
        if offset + size > len(data):
            raise ProtocolError("NAL unit cut short")
        out += START_CODE + data[offset:offset + size]
        offset += size
    return bytes(out)


class VideoViewer(qvpchannels.ChannelViewer):
    """A channel viewer that reads video messages off its channels."""

    def __init__(self, host=None, port=None, sock=None):
        super().__init__(host, port, sock=sock)
        self.readers = {}
        self.video = {}

    def send_video(self, channel, message):
        self.send_data(channel, qvpchannels.frame_message(message))

    def video_messages(self, channel):
        reader = self.readers.setdefault(channel, qvpchannels.MessageReader())
        got = self.video.setdefault(channel, [])
        got.extend(decode(m) for m in reader.feed(bytes(self.channels.pop(channel, b""))))
        return got

    def wait_video(self, channel, kind, count=1, seconds=10.0):
        found = lambda: [f for t, f in self.video_messages(channel) if t == kind]  # noqa: E731
        self.read_until(lambda: len(found()) >= count, seconds)
        return found()

    def errors(self):
        out = []
        for body in self.bodies(CODES["Error"]):
            code, offset = decode_varint(body)
            text, _ = decode_string(body, offset)
            out.append((code, text))
        return out
