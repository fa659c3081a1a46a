"""The test viewer's way to a host through the cloud: it asks the gateway to
connect to a computer id, reaches the tunnel service named in the answer,
introduces itself and asks for the relay tunnel, after which the tunnel
connection is the host's protocol stream. Written from the broker's message
descriptions alone, in the connecting role, without UDP and without direct
TCP (so the relay is always the path).

The gateway's viewer request: POST <gateway>/viewer/connect with JSON
{"computer_id": ID, "machineuid": UID} answers JSON {"status": 0, "token",
"ticket", "target", "tunnels": [{"entries": [URL, ...]}], "cryptkey"
(Base64)}; a non-zero status is a refusal.

Broker messages: each frame is a 32-bit little-endian length and that many
bytes of a binary property list, a dictionary with "type" ("request" or
"response") and "message" (the name) beside the message's own keys; a frame
that is no such dictionary ends the attempt (-1). The exchange, on the one
tunnel stream:
  viewer -> "clientinfo" request: machineuid, targetmachineuid, token,
            internal_addresses, hyperversion "1.1", crypt_methods
            ["aes128_cbc"], internal_ip, internal_port
  service -> "peerinfo": the host under "peerinfo" (its hyperversion must be
            1.1 or higher, else -10052), the viewer's own external address
            at the top level
  viewer -> "candidates" request: no candidates, NAT type 6
  host   -> "candidates" response
  viewer -> "starttunnel" request
  host   -> "starttunnel" response; the stream is a raw byte pipe from here.

Run by hand, it is the viewer of a whole session: it connects, says hello,
authenticates with the access code, encrypts with the gateway's key, opens
VIDEO with H.264 on the host's main display, acknowledges every frame for
a while and prints one JSON line per step (never a secret):

    /usr/bin/python3 tests/viewer/qvprelay.py --gateway URL --id COMPUTER_ID --code CODE
        [--seconds 3] [--h264 FILE] [--png FILE]

--h264 writes the frames as an Annex B stream (ffplay FILE shows it); --png
saves the last picture (decoded by ffmpeg) as a PNG and names it in a
"picture" step. When the host ends the session (the person at it
disconnects), the "session" step carries the error records the host sent,
as [code, text] pairs. The exit status is 0 when at least one frame came
and the session ran its time.
"""

import argparse
import base64
import json
import os
import plistlib
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request

MAX_FRAME = 16 << 20
HYPER_VERSION = (1, 1)
# Codes of the broker's failures.
FAIL = -1
TIMEOUT = -2
PEER_VERSION_TOO_OLD = -10052
NO_TUNNELS_CAN_BE_CONNECTED = -10055


class RelayError(Exception):
    """The path could not be made: `code` says why."""

    def __init__(self, code, text):
        super().__init__("%s (%d)" % (text, code))
        self.code = code


class Grant:
    """What the gateway handed the viewer for one connection."""

    def __init__(self, answer):
        self.token = answer["token"]
        self.ticket = answer.get("ticket")
        self.target = answer["target"]
        self.tunnels = answer["tunnels"]
        self.key = base64.b64decode(answer["cryptkey"], validate=True)
        if len(self.key) != 16:
            raise RelayError(FAIL, "a stream key of %d bytes" % len(self.key))

    def secrets(self):
        """Texts that must never show in a log: token, ticket, key (Base64
        and hex)."""
        return [self.token, self.ticket, base64.b64encode(self.key).decode(), self.key.hex()]


def request_connection(gateway, computer_id, machineuid="viewer-1", timeout=10.0, user=None):
    """Asks the gateway at `gateway` (its base URL) for a connection to
    `computer_id`; the Grant, or RelayError with the gateway's status.
    `user` ({"name": ..., "email": ...}) is who the gateway says asks."""
    request = {"computer_id": computer_id, "machineuid": machineuid}
    request.update(user or {})
    body = json.dumps(request).encode()
    url = urllib.parse.urljoin(gateway.rstrip("/") + "/", "/viewer/connect")
    request = urllib.request.Request(url, data=body, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            answer = json.loads(response.read())
    except (urllib.error.URLError, OSError, ValueError) as failure:
        raise RelayError(FAIL, "no answer from the gateway: %s" % failure)
    if not isinstance(answer, dict):
        raise RelayError(FAIL, "the gateway's answer is no object")
    status = answer.get("status")
    if status != 0:
        raise RelayError(status if isinstance(status, int) else FAIL, "the gateway refused the connection")
    return Grant(answer)


def tcp_entries(tunnels):
    """(host, port) of every "tcp" entry of the tunnel list, in order;
    entries of other schemes and malformed ones are skipped."""
    out = []
    for tunnel in tunnels if isinstance(tunnels, list) else []:
        entries = tunnel.get("entries") if isinstance(tunnel, dict) else None
        for entry in entries if isinstance(entries, list) else []:
            if not isinstance(entry, str):
                continue
            parsed = urllib.parse.urlsplit(entry)
            try:
                port = parsed.port
            except ValueError:
                continue
            if parsed.scheme == "tcp" and parsed.hostname and port:
                out.append((parsed.hostname, port))
    return out


def message(kind, name, **values):
    out = {"type": kind, "message": name}
    out.update(values)
    return out


class TunnelStream:
    """One connection to the tunnel service, framed until the relay starts."""

    def __init__(self, sock):
        self.sock = sock

    def _exact(self, count):
        data = bytearray()
        while len(data) < count:
            try:
                chunk = self.sock.recv(count - len(data))
            except socket.timeout:
                raise RelayError(TIMEOUT, "the tunnel service is silent")
            except OSError as failure:
                raise RelayError(FAIL, "the tunnel stream broke: %s" % failure)
            if not chunk:
                raise RelayError(-103, "the tunnel service closed the stream")
            data += chunk
        return bytes(data)

    def send(self, value):
        body = plistlib.dumps(value, fmt=plistlib.FMT_BINARY)
        self.sock.sendall(struct.pack("<I", len(body)) + body)

    def read(self):
        """The next message as (is request, name, payload)."""
        (length,) = struct.unpack("<I", self._exact(4))
        if length == 0 or length > MAX_FRAME:
            raise RelayError(FAIL, "a frame of %d bytes" % length)
        try:
            value = plistlib.loads(self._exact(length))
        except (plistlib.InvalidFileException, ValueError, TypeError) as failure:
            raise RelayError(FAIL, "bad message format: %s" % failure)
        if not isinstance(value, dict) or not isinstance(value.get("type"), str) \
                or not isinstance(value.get("message"), str):
            raise RelayError(FAIL, "bad message format")
        return value["type"] == "request", value["message"], value


def parse_version(text):
    """(major, minor) of a "major.minor" text; (0, 0) otherwise."""
    if not isinstance(text, str):
        return 0, 0
    parts = text.split(".")
    if len(parts) != 2:
        return 0, 0
    numbers = []
    for part in parts:
        try:
            numbers.append(int(part))
        except ValueError:
            numbers.append(0)
    return tuple(numbers)


class RelayPath:
    """The relay tunnel to the host of a Grant: `sock` carries the host's
    protocol stream once open() has answered. `peer` is the host as the
    tunnel service described it, `external` this side's address as it
    sees it."""

    def __init__(self, grant, machineuid="viewer-1", timeout=20.0):
        self.grant = grant
        self.machineuid = machineuid
        self.timeout = timeout
        self.sock = None
        self.peer = None
        self.external = None
        self.host_candidates = None

    def open(self):
        entries = tcp_entries(self.grant.tunnels)
        if not entries:
            raise RelayError(NO_TUNNELS_CAN_BE_CONNECTED, "no tunnel entry to connect to")
        failures = []
        for host, port in entries:
            try:
                sock = socket.create_connection((host, port), timeout=self.timeout)
            except OSError as failure:
                failures.append("%s:%d %s" % (host, port, failure))
                continue
            try:
                self._converse(TunnelStream(sock), sock)
            except BaseException:
                sock.close()
                raise
            self.sock = sock
            return sock
        raise RelayError(NO_TUNNELS_CAN_BE_CONNECTED, "no tunnel entry answered: %s" % "; ".join(failures))

    def _client_info(self, sock):
        address, port = sock.getsockname()[:2]
        # The viewer offers no direct path, so the one address it knows to
        # be its own is enough.
        return message("request", "clientinfo", machineuid=self.machineuid, targetmachineuid=self.grant.target,
                       token=self.grant.token, internal_addresses=[address],
                       hyperversion="%d.%d" % HYPER_VERSION, crypt_methods=["aes128_cbc"], internal_ip=address,
                       internal_port=port)

    def _converse(self, stream, sock):
        stream.send(self._client_info(sock))
        _, name, payload = self._expect(stream, "peerinfo")
        peer = payload.get("peerinfo")
        self.peer = peer if isinstance(peer, dict) else {}
        if parse_version(self.peer.get("hyperversion")) < HYPER_VERSION:
            raise RelayError(PEER_VERSION_TOO_OLD, "the host's broker is too old")
        if isinstance(payload.get("external_ip"), str) and isinstance(payload.get("external_port"), int):
            self.external = (payload["external_ip"], payload["external_port"])
        # No UDP and no direct TCP on this side: nothing to offer.
        stream.send(message("request", "candidates", candidates=[], nat=6))
        _, _, payload = self._expect(stream, "candidates")
        candidates = payload.get("candidates")
        self.host_candidates = candidates if isinstance(candidates, list) else []
        stream.send(message("request", "starttunnel"))
        self._expect(stream, "starttunnel")

    @staticmethod
    def _expect(stream, name):
        """The next message called `name`; others the connecting side does
        not act on are passed over."""
        while True:
            is_request, got, payload = stream.read()
            if got == name:
                return is_request, got, payload

    def close(self):
        if self.sock:
            self.sock.close()
            self.sock = None


def connect(gateway, computer_id, machineuid="viewer-1", timeout=20.0, user=None):
    """The gateway's grant and the opened relay path to `computer_id`."""
    grant = request_connection(gateway, computer_id, machineuid, user=user)
    path = RelayPath(grant, machineuid, timeout)
    path.open()
    return grant, path


def print_step(**values):
    print(json.dumps(values), flush=True)


def report_video(viewer, arguments):
    """The "video" step of what came on VIDEO (and with --h264 or --png the
    stream and the picture); answers the frame count."""
    import qvpsession
    import qvpvideo

    messages = viewer.video_messages(1)
    frames = [f for t, f in messages if t == qvpvideo.FRAME_DATA]
    types = [qvpvideo.read_media_type(f) for t, f in messages if t == qvpvideo.MEDIA_TYPE]
    size = (types[-1]["attributes"].get(qvpvideo.ATTRIBUTE_WIDTH),
            types[-1]["attributes"].get(qvpvideo.ATTRIBUTE_HEIGHT)) if types else (None, None)
    print_step(step="video", frames=len(frames), width=size[0], height=size[1], errors=viewer.errors())
    if not (types and frames) or not (arguments.h264 or arguments.png):
        return len(frames)
    with tempfile.TemporaryDirectory(prefix="qvprelay-") as folder:
        stream = arguments.h264 or os.path.join(folder, "video.h264")
        qvpsession.h264_stream(messages, stream)
        if arguments.png:
            png = os.path.abspath(arguments.png)
            try:
                qvpsession.save_last_h264_png(stream, size[0], size[1], png, len(frames))
            except (AssertionError, ImportError, OSError, ValueError, subprocess.SubprocessError) as failure:
                print_step(step="picture", error=str(failure)[:200])
            else:
                print_step(step="picture", png=png, width=size[0], height=size[1])
    return len(frames)


def run_session(arguments):
    """The whole session of the command line; its exit status."""
    import qvpsession
    import qvpvideo
    from qvpviewer import ConnectionClosed, ProtocolError

    try:
        grant, path = connect(arguments.gateway, arguments.id, arguments.machineuid)
    except RelayError as failure:
        print_step(step="path", error=failure.code, text=str(failure))
        return 1
    print_step(step="path", mode="relay", host=path.peer.get("machineuid"))
    viewer = qvpvideo.VideoViewer(sock=path.sock)
    video = False
    try:
        version = viewer.hello()
        print_step(step="hello", version="%d.%d.%d" % version)
        result, _ = viewer.authenticate(arguments.code)
        print_step(step="auth", result=result)
        if result != 0:
            return 1
        status = viewer.start_encryption(key=grant.key)
        print_step(step="encryption", status=status)
        if status != 0:
            return 1
        viewer.start_multichannel()

        def start(info):
            main = [d for d in info["displays"] if d["id"] == info["main"]] or info["displays"]
            width, height = main[0]["pixels"][2:]
            return qvpvideo.start_video(main[0]["id"], (0, 0, width, height), (width, height), quality=0,
                                        codecs=(qvpvideo.CODEC_H264,), h264=(0, 0, max(width, 1920),
                                                                             max(height, 1080)))

        video = True
        qvpsession.stream_video(viewer, 1, start, arguments.seconds, codecs=(qvpvideo.CODEC_H264,))
        video = False
        frames = report_video(viewer, arguments)
        viewer.end(channels=(1,))
        return 0 if frames else 1
    except (ProtocolError, ConnectionClosed, OSError) as failure:
        # What came before the end is still shown, with the host's reason.
        if video:
            report_video(viewer, arguments)
        print_step(step="session", error=str(failure) or type(failure).__name__,
                   errors=[list(record) for record in viewer.errors()])
        return 1
    finally:
        viewer.close()


def end_at_sigterm(number, frame):
    """SIGTERM (a test stopping the viewer, a person's kill) ends the viewer
    as an exception does: its temporary folder is removed on the way out."""
    sys.exit(128 + number)


def main(argv):
    signal.signal(signal.SIGTERM, end_at_sigterm)
    parser = argparse.ArgumentParser(description="A whole session with a host through the gateway and the "
                                                 "relay tunnel.")
    parser.add_argument("--gateway", required=True, help="the gateway's base URL")
    parser.add_argument("--id", required=True, help="the host's computer id")
    parser.add_argument("--code", required=True, help="the access code the host shows")
    parser.add_argument("--machineuid", default="viewer-1", help="this viewer's machine uid")
    parser.add_argument("--seconds", type=float, default=3.0, help="how long the video runs")
    parser.add_argument("--h264", help="a file for the frames as an Annex B stream")
    parser.add_argument("--png", help="a file for the last picture, as a PNG")
    return run_session(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
