"""What the viewer's whole-session tests share, whatever path reaches the
host: a video session with every frame acknowledged, the H.264 frames
turned into an Annex B stream that ffmpeg decodes, the picture compared by
the PSNR of its luma with what ntool vmac-frames captures of the same
scene, and the virtual Mac's JSON event log read back."""

import json
import os
import struct
import subprocess
import time

import qvpvideo
from qvpchannels import WIRE_NESTED, tag_encode

try:
    import numpy
except ImportError:  # pragma: no cover - the tests skip without it
    numpy = None


def luma(path, width, height, fmt):
    """The Y plane of one raw picture, through ffmpeg's own conversion."""
    done = subprocess.run(["ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", fmt, "-s", "%dx%d" % (width, height),
                           "-i", path, "-frames:v", "1", "-pix_fmt", "gray", "-f", "rawvideo", "-"],
                          capture_output=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(done.stderr.decode())
    return numpy.frombuffer(done.stdout, dtype=numpy.uint8).reshape(height, width).astype(numpy.float64)


def psnr(a, b):
    mse = numpy.mean((a - b) ** 2)
    return 99.0 if mse == 0 else 10 * numpy.log10(255.0 ** 2 / mse)


def reference_luma(ntool, scenario, scene, width, height, directory):
    """The luma of the first frame ntool captures of `scene` on the
    scenario's main display."""
    path = os.path.join(directory, "reference.bgra")
    done = subprocess.run([ntool, "vmac-frames", "--scenario", scenario, "--scene", scene, "--frames", "1",
                           "--format", "bgra", "--out", path], capture_output=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(done.stderr.decode())
    return luma(path, width, height, "bgra")


def stream_video(viewer, channel, start, seconds=3.0, h264=(0, 0, 1920, 1080), codecs=(2, 1), first_frame=30.0):
    """Opens VIDEO on `channel` of an admitted viewer (hello, client
    information, display information), sends `start` (or what
    `start(display information)` makes of the host's displays), waits up
    to `first_frame` seconds for the first frame and reads for `seconds`
    more, acknowledging each frame that asks for it as it arrives; answers
    the video messages received (type, fields). The first frame's wait is
    apart: a loaded machine may take a while to start the encoder, and the
    video runs for `seconds` once it is there."""
    viewer.open_channel(channel, "VIDEO")
    viewer.send_video(channel, qvpvideo.client_hello())
    viewer.send_video(channel, qvpvideo.client_info(codecs=codecs, h264=h264))
    displays = viewer.wait_video(channel, qvpvideo.DISPLAY_INFO)
    if callable(start):
        if not displays:
            raise AssertionError("no display information")
        start = start(qvpvideo.read_display_info(displays[0]))
    viewer.send_video(channel, start)
    acknowledge_frames(viewer, channel, first_frame,
                       until=lambda: any(t == qvpvideo.FRAME_DATA for t, _ in viewer.video_messages(channel)))
    acknowledge_frames(viewer, channel, seconds)
    return viewer.video_messages(channel)


def acknowledge_frames(viewer, channel, seconds, until=None):
    """Reads for `seconds`, or until `until()` holds, acknowledging each
    frame that asks for it as it arrives (also across calls); answers
    whether `until` held."""
    done = viewer.__dict__.setdefault("acknowledged_frames", {})

    def acknowledge():
        frames = [f for t, f in viewer.video_messages(channel) if t == qvpvideo.FRAME_DATA]
        for fields in frames[done.get(channel, 0):]:
            if qvpvideo.read_frame_data(fields)["ack"]:
                viewer.send_video(channel, qvpvideo.frame_ack())
        done[channel] = len(frames)
        return until is not None and until()

    return viewer.read_until(acknowledge, seconds)


def h264_stream(messages, path):
    """Writes the H.264 frames of a session as an Annex B stream at `path`;
    answers (media type, frame data records)."""
    media = qvpvideo.read_media_type([f for t, f in messages if t == qvpvideo.MEDIA_TYPE][0])
    sets, length_size = qvpvideo.annexb_from_avcc(media["attributes"][qvpvideo.ATTRIBUTE_AVCC])
    frames = [qvpvideo.read_frame_data(f) for t, f in messages if t == qvpvideo.FRAME_DATA]
    with open(path, "wb") as out:
        out.write(sets)
        for frame in frames:
            out.write(qvpvideo.annexb_from_sample(frame["sample"]["data"], length_size))
    return media, frames


def last_h264_picture(path, width, height, directory):
    """ffmpeg's decoding of the last picture of an Annex B stream, as luma."""
    decoded = os.path.join(directory, "last.gray")
    done = subprocess.run(["ffmpeg", "-y", "-v", "error", "-i", path, "-pix_fmt", "gray", "-f", "rawvideo", decoded],
                          capture_output=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(done.stderr.decode())
    with open(decoded, "rb") as raw:
        pictures = raw.read()
    if len(pictures) < width * height:
        raise AssertionError("ffmpeg decoded no picture")
    last = numpy.frombuffer(pictures[-width * height:], dtype=numpy.uint8).reshape(height, width)
    return last.astype(numpy.float64)


def nvs_stream(messages, path):
    """Writes the screen-codec frames of a session as the replayed-video
    records the NVS decoders read (a record of the output type, then one
    sample each, every record after its 32-bit little-endian length);
    answers the frame data records."""
    types = [f for t, f in messages if t == qvpvideo.MEDIA_TYPE]
    frames = [f for t, f in messages if t == qvpvideo.FRAME_DATA]
    records = [tag_encode([(0, WIRE_NESTED, _nested(types[0], 2))])]
    # The viewer's coding writes what it read back byte for byte.
    records += [tag_encode(_nested(fields, 3)) for fields in frames]
    with open(path, "wb") as out:
        for record in records:
            out.write(struct.pack("<I", len(record)) + record)
    return [qvpvideo.read_frame_data(fields) for fields in frames]


def _nested(fields, number):
    for field, wire, value in fields:
        if field == number and wire == WIRE_NESTED:
            return value
    raise AssertionError("no nested field %d" % number)


def last_nvs_picture(path, width, height, directory):
    """The last picture of a replayed-video file as the independent Python
    decoder (tools/nvs_decode.py) rebuilds it, as luma."""
    decoder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "nvs_decode.py")
    picture = os.path.join(directory, "last.bgra")
    done = subprocess.run(["/usr/bin/python3", decoder, path, "--out", picture], capture_output=True, timeout=300)
    if done.returncode != 0:
        raise AssertionError(done.stderr.decode())
    return luma(picture, width, height, "bgr0")


# Event types of the machine's log.
MOUSE_MOVED, LEFT_DOWN, LEFT_UP, KEY_DOWN, KEY_UP, SCROLL = 5, 1, 2, 10, 11, 22
SCROLL_WHEEL_1 = "11"


def unreleased(events):
    """What the virtual Mac's logged events leave pressed: {("key", key
    code) or ("button", number): presses not released}. A key or button
    pressed again before its release counts once, as the machine holds it."""
    held = {}
    downs = {1: 0, 3: 1, 25: None}
    ups = {2: 0, 4: 1, 26: None}
    for event in events:
        kind = event["type"]
        if event.get("text"):
            continue
        if kind in (KEY_DOWN, KEY_UP):
            name, down = ("key", event["keyCode"]), kind == KEY_DOWN
        elif kind in downs or kind in ups:
            number = downs.get(kind, ups.get(kind))
            if number is None:
                number = event["fields"].get("3", 0)
            name, down = ("button", number), kind in downs
        else:
            continue
        if down:
            held[name] = 1
        else:
            held.pop(name, None)
    return held


class EventLog:
    """The virtual Mac's event log file (one JSON object per injected
    event), as another process sees it."""

    def __init__(self, path):
        self.path = path

    def events(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path) as file:
            return [json.loads(line) for line in file if line.strip()]

    def wait_for(self, count, seconds=5.0):
        """At least `count` events, or AssertionError with what is there."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            events = self.events()
            if len(events) >= count:
                return events
            time.sleep(0.02)
        raise AssertionError("the event log has %r" % self.events())


def save_last_h264_png(path, width, height, png, frames=None):
    """ffmpeg's decoding of the last picture of an Annex B stream of
    `frames` pictures (when known), saved as a PNG at `png` (python3-pil).
    Every picture is decoded, but only the last few are converted and handed
    over: a long session's pictures as raw RGB are gigabytes, and took
    minutes on a busy machine."""
    from PIL import Image
    size = width * height * 3

    def decode(first):
        keep = ["-vf", "select=gte(n\\,%d)" % first, "-fps_mode", "passthrough"] if first > 0 else []
        # A hang bound: the decoding of a few thousand pictures.
        done = subprocess.run(["ffmpeg", "-v", "error", "-i", path] + keep + ["-pix_fmt", "rgb24", "-f", "rawvideo", "-"],
                              capture_output=True, timeout=300)
        if done.returncode != 0:
            raise AssertionError(done.stderr.decode())
        return done.stdout

    decoded = decode(max(0, (frames or 0) - 16))
    if len(decoded) < size and frames:
        # Fewer pictures decoded than frames sent (those before the first
        # key frame): all of them, then.
        decoded = decode(0)
    if len(decoded) < size:
        raise AssertionError("ffmpeg decoded no picture")
    Image.frombytes("RGB", (width, height), decoded[-size:]).save(png, "PNG")
