"""The host ending, through the cloud path against the host program: every
reason to end it goes one way. A viewer connected is sent an error that
says why (the person's quit: what the person's own disconnect sends; a
termination signal: which one) before its connection closes, never a bare
close; a viewer waiting for the person's approval is refused as Deny
refuses it (-5), then told why; and the host ends with status 0. Each case
ends its own host: SIGTERM, the plain lines' quit while the approval dialog
shows, and the full screen's q (a key that acts as it is pressed) while
that dialog is in front.
"""

import os
import pty
import re
import select
import signal
import sys
import tempfile
import shutil
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2ecase  # noqa: E402
import e2ehost  # noqa: E402
import qvprelay  # noqa: E402
import realservers  # noqa: E402
from qvpviewer import CODES, ConnectionClosed, decode_string, decode_varint  # noqa: E402
from qvpvideo import VideoViewer  # noqa: E402

ASK = 3
DENIED = -5
QUIT = (-10135, "user initiated disconnect")
SIGTERM = (-10135, "host terminated by SIGTERM")
ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
SCREEN_STATUS = re.compile(r"Computer ID: (\S+) \| Access code: (\S+) \| Status: Ready for connection")


def error_of(body):
    code, offset = decode_varint(body)
    text, _ = decode_string(body, offset)
    return code, text


class FullScreenHost:
    """zu-host --ui=tty in a pseudo-terminal, in the run's folders."""

    def __init__(self, home, scenario):
        env = dict(home.env, ZU_VMAC_SCENARIO=scenario, TERM="xterm")
        self.pid, self.fd = pty.fork()
        if self.pid == 0:  # pragma: no cover - the child
            os.execve(e2ehost.host_program(), [e2ehost.host_program(), "--ui=tty"], env)
        self.seen = ""
        self.status = None

    def screen(self):
        start = self.seen.rfind("\x1b[H\x1b[2J")
        return ANSI.sub("", self.seen[start if start >= 0 else 0:]).replace("\r", "")

    def until(self, shows, seconds=30.0):
        deadline = time.monotonic() + seconds
        while not shows(self.screen()):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("not on the screen:\n" + self.screen())
            if select.select([self.fd], [], [], left)[0]:
                try:
                    data = os.read(self.fd, 65536)
                except OSError:
                    data = b""
                if not data:
                    raise AssertionError("the host ended:\n" + self.seen[-3000:])
                self.seen += data.decode("utf-8", "replace")
        return self.screen()

    def press(self, keys):
        os.write(self.fd, keys.encode())

    def wait(self, seconds=30.0):
        """The exit status once the host has ended (its output read)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                self.pid = None
                return os.waitstatus_to_exitcode(status)
            if select.select([self.fd], [], [], 0.1)[0]:
                try:
                    self.seen += os.read(self.fd, 65536).decode("utf-8", "replace")
                except OSError:
                    pass
        return "did not end"

    def close(self):
        if self.pid:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)


class EndingTest(unittest.TestCase):
    def setUp(self):
        if not e2ehost.host_program() or not e2ehost.ntool_program():
            realservers.missing("ZU_HOST or NTOOL is not set")
        self.work = tempfile.mkdtemp(prefix="zu-e2e-ending-")
        self.addCleanup(shutil.rmtree, self.work, True)
        events = os.path.join(self.work, "events.jsonl")
        self.scenario = e2ecase.write_scenario(self.work, "typing", {}, events)
        self.tunnel = e2ehost.Tunnel(self.work)
        self.addCleanup(self.tunnel.stop)
        self.gateway = e2ehost.Gateway(self.work, self.tunnel)
        self.addCleanup(self.gateway.stop)
        self.viewers = []
        self.addCleanup(lambda: [viewer.close() for viewer in self.viewers])

    def plain_host(self):
        host = e2ehost.ZuHost(self.work, self.gateway, self.scenario)
        self.addCleanup(lambda: host.process.poll() is None and e2ehost.stop_process(host.process))
        ready = host.ready()
        return host, ready.computer_id, ready.code

    def connect(self, computer_id, machineuid, user=None):
        grant, path = qvprelay.connect(self.gateway.url, computer_id, machineuid, user=user)
        viewer = VideoViewer(sock=path.sock)
        viewer.grant = grant
        self.viewers.append(viewer)
        return viewer

    def ask(self, computer_id):
        """A viewer that asks the person instead of giving the code."""
        viewer = self.connect(computer_id, "viewer-asking", user={"name": "Ann", "email": "E1"})
        viewer.hello()
        self.assertIn(ASK, viewer.intents(101))
        viewer.request_method(ASK)
        viewer.dh_response2("", "")
        return viewer

    def refused_then_told(self, viewer, error):
        """The waiting viewer is refused as Deny refuses it, then sent the
        ending's error, then its connection closes."""
        self.assertEqual(viewer.auth_result()[0], DENIED)
        self.assertEqual(error_of(viewer.expect(CODES["Error"])), error)
        self.assertTrue(viewer.is_closed(10.0))

    def test_sigterm_tells_a_connected_viewer_why_before_the_close(self):
        host, computer_id, code = self.plain_host()
        viewer = self.connect(computer_id, "viewer-1")
        viewer.hello()
        self.assertEqual(viewer.authenticate(code)[0], 0)
        self.assertEqual(viewer.start_encryption(key=viewer.grant.key), 0)
        viewer.start_multichannel()
        self.assertEqual(e2ecase.open_channel(viewer, e2ecase.INPUT, "INPUT", 5.0), 0)
        host.rows(1)

        host.process.send_signal(signal.SIGTERM)
        # The error comes first: a close before it fails the read.
        self.assertTrue(viewer.read_until(viewer.errors, 10.0))
        self.assertEqual(viewer.errors(), [SIGTERM])
        # The viewer stays: the host closes the session after the error.
        with self.assertRaises(ConnectionClosed):
            viewer.read_until(lambda: False, 10.0)
        self.assertEqual(host.close(), 0)
        self.assertIn("ending the host: host terminated by SIGTERM.", host.text())

    def test_quit_refuses_the_request_waiting_for_approval(self):
        host, computer_id, _ = self.plain_host()
        viewer = self.ask(computer_id)
        def dialog_shown():
            host.latest()
            return any(line.startswith("[ui] AskAuthDialog |") for line in host.lines)

        self.assertTrue(e2ehost.wait_for(dialog_shown, 10))
        host.command("quit")
        self.refused_then_told(viewer, QUIT)
        self.assertEqual(host.close(), 0)
        self.assertIn("[ui] AskAuthDialog closed", host.lines)

    def test_q_on_the_full_screen_refuses_the_request_in_front(self):
        home = e2ehost.Home(self.work)
        for key, value in {"kQVAgentSettingGSURL1New": self.gateway.url + "/", "disable_udp": True,
                           "disable_local_tcp": True}.items():
            home.prefs_set(key, value)
        host = FullScreenHost(home, self.scenario)
        self.addCleanup(host.close)
        computer_id = SCREEN_STATUS.search(host.until(SCREEN_STATUS.search)).group(1)
        viewer = self.ask(computer_id)
        host.until(lambda screen: "[AskAuthDialog]" in screen and "would like to access your screen" in screen)
        # q alone, no Return: it acts as it is pressed.
        host.press("q")
        self.refused_then_told(viewer, QUIT)
        self.assertEqual(host.wait(), 0)


if __name__ == "__main__":
    unittest.main()
