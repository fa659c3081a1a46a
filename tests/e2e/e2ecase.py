"""What the end-to-end test files share: one run (tunnel service, gateway
and host) for all the cases of a test class, the viewer's steps through the
cloud path, and the check that closes the run: the host ended cleanly and
nothing it wrote, besides the access code where its window shows it, holds
the code, its hash, the gateway's key, token or ticket, or a session token."""

import base64
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "viewer"))
sys.path.insert(0, HERE)

import e2ehost  # noqa: E402
import qvpchannels  # noqa: E402
import qvprelay  # noqa: E402
import qvpsession  # noqa: E402
import qvpvideo  # noqa: E402
from qvpsession import numpy  # noqa: E402
from qvpviewer import CODES, access_code_hash, decode_varint  # noqa: E402
from qvpvideo import VideoViewer  # noqa: E402

WIDTH, HEIGHT = 1280, 720
# The second display's origin: input on it lands this far to the right.
SECOND_X = WIDTH
VIDEO, INPUT = 1, 4


def secret_forms(value):
    """The ways a secret could show in a log: text as it is; bytes in hex
    (both cases), Base64 and the grouped hex of data descriptions."""
    if isinstance(value, str):
        return [value]
    head = value[:8].hex()
    return [value.hex(), value.hex().upper(), base64.b64encode(value).decode(), head[:8] + " " + head[8:],
            " ".join("%02x" % byte for byte in value[:8])]


class HostRunCase(unittest.TestCase):
    """One run for the whole class: `scene` is the main display's scene,
    `scenario_sections` more sections of the virtual Mac's scenario (audio,
    pasteboard). Each case starts once the host shows "Ready for
    connection" again."""

    scene = "typing"
    scenario_sections = {}
    # Settings stored before the host starts, over ZuHost's own; UDP
    # reflectors the tunnel service runs (their entries go to the gateway).
    settings = None
    reflectors = 0

    @classmethod
    def setUpClass(cls):
        if not e2ehost.host_program() or not e2ehost.ntool_program():
            raise unittest.SkipTest("ZU_HOST or NTOOL is not set")
        if not shutil.which("ffmpeg") or numpy is None:
            raise unittest.SkipTest("ffmpeg or python3-numpy missing")
        cls.ntool = e2ehost.ntool_program()
        cls.work = tempfile.mkdtemp(prefix="zu-e2e-")
        cls.events = qvpsession.EventLog(os.path.join(cls.work, "events.jsonl"))
        sections = dict(cls.scenario_sections)
        cls.scenario = os.path.join(cls.work, "scenario.json")
        sections.update({"device": {"osVersion": "13.1.0"},
                         "displays": {"list": [{"id": 1, "width": WIDTH, "height": HEIGHT},
                                               {"id": 2, "origin": [SECOND_X, 0], "width": 1024, "height": 768}],
                                      "scene": cls.scene},
                         "events": {"logFile": cls.events.path}})
        with open(cls.scenario, "w") as out:
            json.dump(sections, out)
        cls.secrets = []
        cls.started = []
        try:
            cls.tunnel = e2ehost.Tunnel(cls.work, cls.reflectors)
            cls.started.append(cls.tunnel)
            cls.gateway = e2ehost.Gateway(cls.work, cls.tunnel)
            cls.started.append(cls.gateway)
            cls.host = e2ehost.ZuHost(cls.work, cls.gateway, cls.scenario, cls.settings)
            ready = cls.host.ready()
        except BaseException:
            cls.stop_run()
            raise
        cls.computer_id = ready.computer_id
        cls.code = ready.code
        cls.secrets += [cls.code, access_code_hash(cls.code)]

    @classmethod
    def stop_run(cls):
        status = cls.host.close() if getattr(cls, "host", None) else None
        for process in reversed(cls.started):
            process.stop()
        if not os.environ.get("ZU_KEEP_E2E"):
            shutil.rmtree(cls.work, True)
        return status

    @classmethod
    def tearDownClass(cls):
        host = cls.host
        status = None
        try:
            cls.secrets += cls.tunnel.tokens()
            status = host.close()
            text = host.text()
            shown = host.shown()
        finally:
            cls.host = None
            cls.stop_run()
        # A failure here fails the class as a whole.
        if status != 0:
            raise AssertionError("the host ended with %r; its last lines: %r" % (status, host.lines[-8:]))
        if "agent is starting" not in text:
            raise AssertionError("the host's log is missing")
        for secret in cls.secrets:
            for form in secret_forms(secret):
                if form in text:
                    raise AssertionError("a secret (%d characters) is in the host's log or output" % len(form))
                if form in shown:
                    raise AssertionError("a secret (%d characters) is in the host's windows" % len(form))

    def setUp(self):
        self.viewers = []
        self.addCleanup(self.close_viewers)
        self.host.wait_state(e2ehost.HostState.ready, 30.0)

    def close_viewers(self):
        for viewer in self.viewers:
            viewer.close()
        self.viewers = []

    # Steps.

    def connect(self, machineuid="viewer-1", user=None):
        """A viewer over a new relay path; its grant's secrets are noted."""
        grant, path = qvprelay.connect(self.gateway.url, self.computer_id, machineuid, user=user)
        self.secrets.extend([grant.token, grant.ticket, grant.key])
        viewer = VideoViewer(sock=path.sock)
        self.viewers.append(viewer)
        viewer.grant = grant
        return viewer

    def admit(self, viewer, code=None, token=None):
        """Hello, the code (or the session token), the gateway's key and
        multichannel packets."""
        viewer.hello()
        result, _ = viewer.authenticate_token(token) if token else viewer.authenticate(code or self.code)
        self.assertEqual(result, 0)
        self.secrets.append(viewer.token)
        self.assertEqual(viewer.start_encryption(key=viewer.grant.key), 0)
        viewer.start_multichannel()

    def attempt(self, code, machineuid="viewer-1"):
        """One whole attempt with `code` on a new path: its result."""
        viewer = self.connect(machineuid)
        viewer.hello()
        result, token = viewer.authenticate(code)
        if token:
            self.secrets.append(token)
        viewer.close()
        self.viewers.remove(viewer)
        return result

    def open_input(self, viewer):
        viewer.open_channel(INPUT, "INPUT")

        def results():
            out = []
            for body in viewer.bodies(CODES["OpenChannelResult"]):
                channel, offset = decode_varint(body)
                if channel == INPUT:
                    out.append(decode_varint(body, offset)[0])
            return out

        self.assertTrue(viewer.read_until(results))
        self.assertEqual(results(), [0])

    def send_input(self, viewer, message):
        viewer.send_data(INPUT, qvpchannels.frame_message(message))

    def start_video(self, viewer, seconds, codec=qvpvideo.CODEC_H264):
        """The main display in full, every frame acknowledged for `seconds`."""
        if codec == qvpvideo.CODEC_H264:
            start = qvpvideo.start_video(1, (0, 0, WIDTH, HEIGHT), (WIDTH, HEIGHT), quality=0, codecs=(codec,),
                                         h264=(0, 0, 1920, 1080))
        else:
            start = qvpvideo.start_video(1, (0, 0, WIDTH, HEIGHT), (WIDTH, HEIGHT), codecs=(codec,))
        return qvpsession.stream_video(viewer, VIDEO, start, seconds)

    def frames(self, viewer):
        return len([t for t, _ in viewer.video_messages(VIDEO) if t == qvpvideo.FRAME_DATA])

    def reference(self):
        return qvpsession.reference_luma(self.ntool, self.scenario, "typing", WIDTH, HEIGHT, self.work)

    def row(self, seconds=10.0):
        """The informer's one row, once it is the only one."""
        [row] = self.host.rows(1, seconds).values()
        return row
