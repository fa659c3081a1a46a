#!/usr/bin/python3
"""The end-to-end benchmark's viewer: the Python test viewer's session,
timed. It reaches a host through the gateway and the relay tunnel (--gateway
URL --id ID) or directly (--port N on loopback), authenticates with --code,
starts encryption (with the gateway's key on the cloud path), opens VIDEO on
the main display at its full size and acknowledges every frame, keeping
nothing it has counted. Lines of JSON on standard output:

  {"event": "first-frame", "seconds": S}   from the connect request (the
      gateway's, or the TCP connect) to the first picture decoded by ffmpeg
      (H.264) or to the first frame's arrival (screen codec)
  {"event": "frames", "count": N, "seconds": S}   every --report seconds:
      frames received so far, seconds since the first frame
  {"event": "end", "frames": N, "rate": FPS}   the frames after the first
      one over the time since it
  {"event": "key", "ms": T, "encode_us": E}   with --keys N: for each of
      N keys typed on the input channel once the picture is still (a letter,
      then a backspace, and so on), the time
      from writing the key to the arrival of the first frame that carries
      pixels, and the host's encoding time of that frame as it reports it
  {"event": "error", "text": ...}   and exit status 1

It streams for --seconds (0: until standard input ends), or types its keys,
then ends the session gracefully. The viewer's socket sends each write at
once (TCP_NODELAY), as an interactive viewer's does."""

import argparse
import json
import os
import random
import select
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "viewer"))

import qvpchannels  # noqa: E402
import qvpinput  # noqa: E402
import qvprelay  # noqa: E402
import qvpvideo  # noqa: E402
from qvpviewer import CODES, ConnectionClosed, ProtocolError, decode_varint  # noqa: E402

VIDEO, INPUT = 1, 4
# A frame whose sample holds more than this carries pixels (the screen
# codec's empty frame is 4 bytes).
EMPTY_FRAME_BYTES = 8
# Before a key the picture must have been still this long, so that the
# frame that follows shows the key and nothing else.
STILL_SECONDS = 0.12


def say(**values):
    print(json.dumps(values), flush=True)


class FirstPicture:
    """ffmpeg, started before the session, decodes the first H.264 frame
    once it is given: the time to a picture counts the decoding, not the
    program's start."""

    def __init__(self):
        self.process = subprocess.Popen(["ffmpeg", "-v", "error", "-f", "h264", "-i", "pipe:0", "-frames:v", "1",
                                         "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def decode(self, media, frame, width, height):
        sets, length_size = qvpvideo.annexb_from_avcc(media["attributes"][qvpvideo.ATTRIBUTE_AVCC])
        data = sets + qvpvideo.annexb_from_sample(frame["sample"]["data"], length_size)
        picture, _ = self.process.communicate(data, timeout=30)
        if len(picture) != width * height:
            raise ProtocolError("ffmpeg decoded %d bytes, not a %dx%d picture" % (len(picture), width, height))

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def open_session(arguments):
    """The admitted viewer; the clock starts at the connect request."""
    started = time.monotonic()
    if arguments.gateway:
        grant, path = qvprelay.connect(arguments.gateway, arguments.id, arguments.machineuid)
        viewer = qvpvideo.VideoViewer(sock=path.sock)
        key = grant.key
    else:
        viewer = qvpvideo.VideoViewer("127.0.0.1", arguments.port)
        key = None
    viewer.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    viewer.hello()
    result, _ = viewer.authenticate(arguments.code)
    if result != 0:
        raise ProtocolError("authentication answered %d" % result)
    status = viewer.start_encryption(key=key) if key else viewer.start_encryption()
    if status != 0:
        raise ProtocolError("encryption answered %d" % status)
    viewer.start_multichannel()
    return viewer, started


def start_video(viewer, codec):
    """VIDEO on the main display at its size; answers (width, height)."""
    viewer.open_channel(VIDEO, "VIDEO")
    viewer.send_video(VIDEO, qvpvideo.client_hello())
    viewer.send_video(VIDEO, qvpvideo.client_info(codecs=(codec,), h264=(0, 0, 1920, 1080)))
    displays = viewer.wait_video(VIDEO, qvpvideo.DISPLAY_INFO)
    if not displays:
        raise ProtocolError("no display information")
    info = qvpvideo.read_display_info(displays[0])
    main = [d for d in info["displays"] if d["id"] == info["main"]] or info["displays"]
    width, height = main[0]["pixels"][2:]
    if codec == qvpvideo.CODEC_H264:
        start = qvpvideo.start_video(main[0]["id"], (0, 0, width, height), (width, height), quality=0,
                                     codecs=(codec,), h264=(0, 0, max(width, 1920), max(height, 1080)))
    else:
        start = qvpvideo.start_video(main[0]["id"], (0, 0, width, height), (width, height), codecs=(codec,))
    viewer.video.pop(VIDEO, None)
    viewer.send_video(VIDEO, start)
    return width, height


def stream(viewer, started, arguments, picture):
    codec = qvpvideo.CODEC_H264 if arguments.codec == "h264" else qvpvideo.CODEC_NVS
    width, height = start_video(viewer, codec)
    state = {"frames": 0, "first": None, "media": None, "report": None}
    deadline = time.monotonic() + arguments.seconds if arguments.seconds > 0 else None

    def take():
        # Handles what has come and drops it: a long session keeps nothing.
        messages = viewer.video_messages(VIDEO)
        viewer.video[VIDEO] = []
        for kind, fields in messages:
            if kind == qvpvideo.MEDIA_TYPE:
                state["media"] = qvpvideo.read_media_type(fields)
            elif kind == qvpvideo.FRAME_DATA:
                frame = qvpvideo.read_frame_data(fields)
                if frame["ack"]:
                    viewer.send_video(VIDEO, qvpvideo.frame_ack())
                state["frames"] += 1
                if state["first"] is None:
                    if picture:
                        picture.decode(state["media"], frame, width, height)
                    state["first"] = time.monotonic()
                    state["report"] = state["first"] + arguments.report
                    say(event="first-frame", seconds=state["first"] - started)
        now = time.monotonic()
        if state["report"] is not None and now >= state["report"]:
            say(event="frames", count=state["frames"], seconds=now - state["first"])
            state["report"] += arguments.report
        if deadline is not None:
            return now >= deadline
        return bool(select.select([sys.stdin], [], [], 0)[0]) and not sys.stdin.readline()

    viewer.read_until(take, 1e9)
    now = time.monotonic()
    first = state["first"]
    rate = (state["frames"] - 1) / (now - first) if first is not None and now > first else 0.0
    say(event="end", frames=state["frames"], rate=rate)
    viewer.send_video(VIDEO, qvpvideo.stop_video())
    viewer.end(channels=(VIDEO,))
    return 0 if state["frames"] else 1


def type_keys(viewer, started, arguments):
    """Waits for the first picture, then types --keys keys into the focused
    window, one at a time once the picture has been still."""
    codec = qvpvideo.CODEC_H264 if arguments.codec == "h264" else qvpvideo.CODEC_NVS
    start_video(viewer, codec)
    viewer.open_channel(INPUT, "INPUT")

    def opened():
        for body in viewer.bodies(CODES["OpenChannelResult"]):
            channel, offset = decode_varint(body)
            if channel == INPUT:
                return decode_varint(body, offset)[0] == 0 or "refused"
        return False

    if not viewer.read_until(opened, 30) or opened() != True:  # noqa: E712
        raise ProtocolError("the input channel did not open")
    state = {"frames": 0, "last": time.monotonic(), "first": None, "encode": -1}

    def take():
        messages = viewer.video_messages(VIDEO)
        viewer.video[VIDEO] = []
        for kind, fields in messages:
            if kind != qvpvideo.FRAME_DATA:
                continue
            frame = qvpvideo.read_frame_data(fields)
            if frame["ack"]:
                viewer.send_video(VIDEO, qvpvideo.frame_ack())
            if len(frame["sample"]["data"]) > EMPTY_FRAME_BYTES:
                state["frames"] += 1
                state["last"] = time.monotonic()
                state["encode"] = frame.get("encode_time", -1)
                if state["first"] is None:
                    state["first"] = state["last"]
                    say(event="first-frame", seconds=state["first"] - started)
        return False

    def still():
        take()
        return state["first"] is not None and time.monotonic() - state["last"] >= state["still"]

    # A letter, then the backspace that takes it away again: each key surely
    # changes the picture (a letter typed over the same letter would not).
    letters = "abcdefghijklmnopqrstuvwxyz"
    backspace = 0xFF08
    for index in range(arguments.keys):
        # A random part of a display refresh on top, so that keys do not
        # fall in step with the host's capture.
        state["still"] = STILL_SECONDS + random.uniform(0, 1 / 60)
        if not viewer.read_until(still, 30):
            raise ProtocolError("the picture did not come or did not settle")
        letter = letters[(index // 2) % len(letters)]
        keysym, text = (backspace, None) if index % 2 else (ord(letter), letter)
        before = state["frames"]
        sent = time.monotonic()
        viewer.send_data(INPUT, qvpchannels.frame_message(qvpinput.keyboard(keysym, True, text=text)))
        if not viewer.read_until(lambda: take() or state["frames"] > before, 10):
            raise ProtocolError("no frame showed key %d" % index)
        say(event="key", ms=(state["last"] - sent) * 1000, encode_us=state["encode"])
        viewer.send_data(INPUT, qvpchannels.frame_message(qvpinput.keyboard(keysym, False)))
    viewer.send_video(VIDEO, qvpvideo.stop_video())
    viewer.end(channels=(VIDEO, INPUT))
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description="A timed video session with a host.")
    parser.add_argument("--gateway", help="the gateway's base URL (with --id)")
    parser.add_argument("--id", help="the host's computer id")
    parser.add_argument("--port", type=int, help="a host's loopback port, reached directly")
    parser.add_argument("--code", required=True)
    parser.add_argument("--machineuid", default="viewer-1")
    parser.add_argument("--codec", choices=("h264", "nvs"), default="h264")
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--report", type=float, default=1.0)
    parser.add_argument("--keys", type=int, default=0, help="type this many keys instead of streaming")
    arguments = parser.parse_args(argv)
    if bool(arguments.gateway) == bool(arguments.port) or (arguments.gateway and not arguments.id):
        parser.error("either --gateway URL --id ID or --port N")
    picture = FirstPicture() if arguments.codec == "h264" and not arguments.keys else None
    viewer = None
    try:
        viewer, started = open_session(arguments)
        if arguments.keys:
            return type_keys(viewer, started, arguments)
        return stream(viewer, started, arguments, picture)
    except (qvprelay.RelayError, ProtocolError, ConnectionClosed, OSError, subprocess.SubprocessError) as failure:
        say(event="error", text=str(failure) or type(failure).__name__)
        return 1
    finally:
        if picture:
            picture.close()
        if viewer:
            viewer.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
