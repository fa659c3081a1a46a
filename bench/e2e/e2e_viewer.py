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
  {"event": "error", "text": ...}   and exit status 1

It streams for --seconds (0: until standard input ends), then ends the
session gracefully."""

import argparse
import json
import os
import select
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "viewer"))

import qvprelay  # noqa: E402
import qvpvideo  # noqa: E402
from qvpviewer import ConnectionClosed, ProtocolError  # noqa: E402

VIDEO = 1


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
    arguments = parser.parse_args(argv)
    if bool(arguments.gateway) == bool(arguments.port) or (arguments.gateway and not arguments.id):
        parser.error("either --gateway URL --id ID or --port N")
    picture = FirstPicture() if arguments.codec == "h264" else None
    viewer = None
    try:
        viewer, started = open_session(arguments)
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
