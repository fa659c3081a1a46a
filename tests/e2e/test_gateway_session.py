"""Whole sessions through the cloud path on loopback: the real agent
(agent_test_host, relay only) registers at the test gateway; the Python
viewer asks the gateway for the host's computer id, is paired with the host
by the test tunnel service, says hello over the relay tunnel, authenticates
with the access code the host shows and encrypts with the gateway's key.

Covered: video with openh264, every frame acknowledged, decoded by ffmpeg
and compared with ntool vmac-frames of the scene; a click and a key at the
mapped points of the virtual Mac's event log; the session ended at the
host (-10135 to the viewer); the slow-down and the ban of
wrong codes; a vanished viewer back with its session token, its time kept;
a session running on through the gateway's outage while the host reconnects
with the same id and code. After each run no log line or output of the host
holds the code, its hash, the gateway's key, token or ticket, or a session
token."""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "viewer"))
sys.path.insert(0, HERE)

import e2ehost  # noqa: E402
import qvpchannels  # noqa: E402
import qvpinput  # noqa: E402
import qvprelay  # noqa: E402
import qvpsession  # noqa: E402
import qvpvideo  # noqa: E402
from qvpsession import KEY_DOWN, KEY_UP, LEFT_DOWN, LEFT_UP, MOUSE_MOVED, numpy, psnr  # noqa: E402
from qvpviewer import CODES, access_code_hash, decode_varint  # noqa: E402
from qvpvideo import VideoViewer  # noqa: E402

WIDTH, HEIGHT = 1280, 720
# The second display's origin: input on it lands this far to the right.
SECOND_X = WIDTH
VIDEO, INPUT = 1, 4
WRONG_CODE = "zz0000"
RELAY_VIEWER = os.path.join(HERE, "..", "viewer", "qvprelay.py")


def secret_forms(value):
    """The ways a secret could show in a log: text as it is; bytes in hex
    (both cases), Base64 and the grouped hex of data descriptions."""
    if isinstance(value, str):
        return [value]
    head = value[:8].hex()
    return [value.hex(), value.hex().upper(), base64.b64encode(value).decode(), head[:8] + " " + head[8:],
            " ".join("%02x" % byte for byte in value[:8])]


class GatewayTestCase(unittest.TestCase):
    """The run's processes for each test; `scene` is the main display's."""

    scene = "typing"

    def setUp(self):
        if not e2ehost.host_program():
            self.skipTest("AGENT_TEST_HOST is not set")
        self.ntool = os.environ.get("NTOOL")
        if not self.ntool or not shutil.which("ffmpeg") or numpy is None:
            self.skipTest("ntool, ffmpeg or python3-numpy missing")
        self.work = tempfile.mkdtemp(prefix="zu-e2e-")
        if not os.environ.get("ZU_KEEP_E2E"):
            self.addCleanup(shutil.rmtree, self.work, True)
        self.events = qvpsession.EventLog(os.path.join(self.work, "events.jsonl"))
        self.scenario = os.path.join(self.work, "scenario.json")
        with open(self.scenario, "w") as out:
            json.dump({"device": {"osVersion": "13.1.0"},
                       "displays": {"list": [{"id": 1, "width": WIDTH, "height": HEIGHT},
                                             {"id": 2, "origin": [SECOND_X, 0], "width": 1024, "height": 768}],
                                    "scene": self.scene},
                       "events": {"logFile": self.events.path}}, out)
        self.secrets = []
        self.viewers = []
        self.tunnel = e2ehost.Tunnel(self.work)
        self.addCleanup(self.tunnel.stop)
        self.gateway = e2ehost.Gateway(self.work, self.tunnel)
        self.addCleanup(self.gateway.stop)
        self.host = e2ehost.AgentHost(self.work, self.gateway, self.scenario)
        self.addCleanup(self.finish)
        ready = self.host.ready()
        self.computer_id = ready["id"]
        self.code = ready["code"]
        self.secrets += [self.code, access_code_hash(self.code)]

    def finish(self):
        for viewer in self.viewers:
            viewer.close()
        self.assertEqual(self.host.close(), 0)
        self.secrets += self.tunnel.tokens()
        text = self.host.text()
        self.assertIn("agent is starting", text)
        # The state lines show the code, as the window does; nothing else.
        shown = json.dumps(self.host.lines)
        for secret in self.secrets:
            for form in secret_forms(secret):
                self.assertNotIn(form, text)
                if form != self.code:
                    self.assertNotIn(form, shown)

    # Steps.

    def connect(self):
        """A viewer over a new relay path; its grant's secrets are noted."""
        grant, path = qvprelay.connect(self.gateway.url, self.computer_id)
        self.secrets += [grant.token, grant.ticket, grant.key]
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

    def attempt(self, code):
        """One whole attempt with `code` on a new path: its result."""
        viewer = self.connect()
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

    def clients(self, count, seconds=10.0):
        return self.host.wait_state(lambda line: len(line["clients"]) == count, seconds)["clients"]

    def start_video(self, viewer, seconds):
        return qvpsession.stream_video(viewer, VIDEO, qvpvideo.start_video(
            1, (0, 0, WIDTH, HEIGHT), (WIDTH, HEIGHT), quality=0, codecs=(2,), h264=(0, 0, 1920, 1080)), seconds)


class GatewaySessionTest(GatewayTestCase):
    def test_video_and_input_through_the_relay(self):
        viewer = self.connect()
        self.assertEqual(viewer.grant.target, self.computer_id)
        self.admit(viewer)
        messages = self.start_video(viewer, 3.0)
        self.assertEqual(viewer.errors(), [])
        path = os.path.join(self.work, "session.h264")
        media, frames = qvpsession.h264_stream(messages, path)
        self.assertEqual((media["attributes"][1], media["attributes"][2]), (WIDTH, HEIGHT))
        self.assertGreaterEqual(len(frames), 1)
        self.assertEqual({frame["encoder_name"] for frame in frames}, {"h264 sw"})
        reference = qvpsession.reference_luma(self.ntool, self.scenario, "typing", WIDTH, HEIGHT, self.work)
        self.assertGreaterEqual(psnr(qvpsession.last_h264_picture(path, WIDTH, HEIGHT, self.work), reference), 35.0)

        [client] = self.clients(1)
        self.assertEqual((client["name"], client["machineuid"], client["serviceType"]),
                         ("Test Viewer", "viewer-1", "qvp"))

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

        # The person at the Mac ends the session, as the informer's button does.
        self.host.command("disconnect 0")
        self.assertTrue(viewer.read_until(viewer.errors, 5.0))
        self.assertEqual(viewer.errors(), [(-10135, "user initiated disconnect")])
        self.clients(0)

    def test_the_viewer_command_gets_the_picture(self):
        out = os.path.join(self.work, "command.h264")
        done = subprocess.run([e2ehost.PYTHON, RELAY_VIEWER, "--gateway", self.gateway.url, "--id", self.computer_id,
                               "--code", self.code, "--seconds", "1", "--h264", out],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        steps = [json.loads(line) for line in done.stdout.splitlines()]
        self.assertEqual([step["step"] for step in steps], ["path", "hello", "auth", "encryption", "video"])
        self.assertEqual(steps[0]["host"], self.computer_id)
        video = steps[-1]
        self.assertEqual((video["width"], video["height"], video["errors"]), (WIDTH, HEIGHT, []))
        self.assertGreaterEqual(video["frames"], 1)
        reference = qvpsession.reference_luma(self.ntool, self.scenario, "typing", WIDTH, HEIGHT, self.work)
        self.assertGreaterEqual(psnr(qvpsession.last_h264_picture(out, WIDTH, HEIGHT, self.work), reference), 35.0)
        self.assertNotIn(self.code, done.stdout)
        self.clients(0)

    def test_wrong_codes_are_slowed_down_then_banned(self):
        with self.assertRaises(qvprelay.RelayError) as refused:
            qvprelay.connect(self.gateway.url, "999999999")
        self.assertEqual(refused.exception.code, -10010)

        answered = []
        for _ in range(6):
            self.assertEqual(self.attempt(WRONG_CODE), -1)
            answered.append(time.monotonic())
        # After a failure the next attempt waits for its second.
        gaps = [later - earlier for earlier, later in zip(answered, answered[1:])]
        self.assertTrue(all(gap >= 0.9 for gap in gaps), gaps)
        # The sixth failure bans for 2 s: even the right code is refused.
        self.assertEqual(self.attempt(self.code), -8)
        self.assertLess(time.monotonic() - answered[-1], 2.0)
        e2ehost.wait_for(lambda: time.monotonic() > answered[-1] + 2.1, 3.0)
        self.assertEqual(self.attempt(self.code), 0)

    def test_a_vanished_viewer_returns_with_its_token_and_keeps_its_time(self):
        first = self.connect()
        self.admit(first)
        self.open_input(first)
        [client] = self.clients(1)
        self.assertEqual(client["oldSessionsDuration"], 0)
        # Connected for more than a second.
        first.read_until(lambda: False, 1.2)
        token = first.token
        # Gone without a word: the path just closes.
        first.close()
        self.clients(0)

        second = self.connect()
        self.admit(second, token=token)
        self.open_input(second)
        [client] = self.clients(1)
        self.assertGreaterEqual(client["oldSessionsDuration"], 1)
        second.end(channels=(INPUT,))



class GatewayOutageTest(GatewayTestCase):
    # Typing goes on, so frames keep coming.
    scene = {"name": "typing", "fps": 10, "animate": True}

    def test_a_session_outlives_the_gateways_outage(self):
        viewer = self.connect()
        self.admit(viewer)
        self.start_video(viewer, 0.5)
        self.assertTrue(self.gateway.control({"offline": 1.0}))

        def frames():
            return len([t for t, _ in viewer.video_messages(VIDEO) if t == qvpvideo.FRAME_DATA])

        lost = lambda line: line["state"] == e2ehost.NO_CONNECTION  # noqa: E731
        self.assertTrue(qvpsession.acknowledge_frames(viewer, VIDEO, 10.0, until=lambda: lost(self.host.latest())))
        down = self.host.wait_state(lost)
        self.assertNotIn("id", down)
        self.assertNotIn("code", down)
        before = frames()
        # The first retry comes after 5 s; the session streams meanwhile.
        back = lambda line: line["state"] == e2ehost.CONNECTED  # noqa: E731
        self.assertTrue(qvpsession.acknowledge_frames(viewer, VIDEO, 15.0, until=lambda: back(self.host.latest())))
        up = self.host.ready()
        self.assertEqual((up["id"], up["code"]), (self.computer_id, self.code))
        self.assertEqual(len(up["clients"]), 1)
        self.assertGreater(frames(), before)
        self.assertEqual(viewer.errors(), [])
        viewer.end(channels=(VIDEO,))


if __name__ == "__main__":
    unittest.main()
