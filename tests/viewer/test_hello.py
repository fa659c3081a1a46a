"""The hello, the framings and the admission of commands before
authentication, against qvp_test_host over loopback."""

import json
import os
import socket
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpchannels  # noqa: E402
import qvpviewer  # noqa: E402
from qvphost import TestHost  # noqa: E402


class ViewerCodingTest(unittest.TestCase):
    """The viewer's own coding, against the examples of the protocol."""

    def test_varints(self):
        for value, encoded in [(0, "00"), (1, "02"), (-1, "01"), (2, "04"), (64, "8001"), (-10108, "f79d01")]:
            with self.subTest(value=value):
                self.assertEqual(qvpviewer.encode_varint(value).hex(), encoded)
                self.assertEqual(qvpviewer.decode_varint(bytes.fromhex(encoded)), (value, len(encoded) // 2))

    def test_eleven_byte_varint_is_refused(self):
        with self.assertRaises(qvpviewer.ProtocolError):
            qvpviewer.decode_varint(b"\x80" * 10 + b"\x01")

    def test_framings(self):
        self.assertEqual(qvpviewer.frame_legacy(0, b"QVP001.004.000\0").hex()[:8], "00000f00")
        # An empty command in the varint framing is two bytes.
        self.assertEqual(qvpviewer.frame_varint(62, b"").hex(), "027c")
        self.assertEqual(qvpviewer.frame_varint(11, b"\x02\x65").hex(), "06160265")

    def test_versions(self):
        self.assertEqual(qvpviewer.version_bytes(1, 4, 0), b"QVP001.004.000\0")
        self.assertFalse(qvpviewer.above(qvpviewer.version_tuple("QVP001.002.999"), 1, 2))
        self.assertTrue(qvpviewer.above(qvpviewer.version_tuple("QVP001.003.000"), 1, 2))
        for bad in [b"QVP001.004.000", b"QVP001.004.000\0\0", b"QVX001.004.000\0", b"QVP001.004.000."]:
            with self.subTest(bad=bad):
                with self.assertRaises(qvpviewer.ProtocolError):
                    qvpviewer.parse_version(bad)


class HostTestCase(unittest.TestCase):
    host_arguments = ("--code", "AB1234", "--stop-delay", "0.3")
    # The host's limit of open descriptors (None: the one it inherits).
    descriptor_limit = None
    # Variables the host gets besides the test's own environment.
    host_environment = {}
    # A file for the host's standard error, where it logs (None: the test's).
    host_errors = None
    # For tests that check a bound by the host's resident memory: the
    # sanitizer's quarantine of freed memory, 256 MiB otherwise, is kept
    # small, so that what stays resident is what the host holds.
    small_quarantine = False

    def setUp(self):
        self.host = self.start_host()
        self.viewers = []

    def start_host(self):
        """A host as this case runs it (a test that ended the first starts
        the next one so)."""
        environment = dict(self.host_environment)
        if self.small_quarantine:
            options = os.environ.get("ASAN_OPTIONS")
            environment["ASAN_OPTIONS"] = (options + ":" if options else "") + "quarantine_size_mb=16"
        return TestHost(*self.host_arguments, descriptor_limit=self.descriptor_limit,
                        environment=environment, errors=self.host_errors)

    def tearDown(self):
        for viewer in self.viewers:
            viewer.close()
        status = self.host.close()
        # A sanitizer report in the host makes its exit status non-zero.
        self.assertEqual(status, 0)

    def connect(self):
        viewer = qvpviewer.Viewer("127.0.0.1", self.host.port)
        self.viewers.append(viewer)
        self.assertIsNotNone(self.host.next_event("connected"))
        return viewer

    def channel_viewer(self, code, channel, name, receive_buffer=None):
        """A viewer admitted with the access code `code` (hello, the code,
        encryption and multichannel packets) that has opened `channel` as
        `name`, which the host accepted. With `receive_buffer` its socket
        receives into a buffer of that many bytes: what the host sends then
        waits in the host rather than in this side's socket."""
        if receive_buffer:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            sock.settimeout(5.0)
            sock.connect(("127.0.0.1", self.host.port))
            viewer = qvpchannels.ChannelViewer(sock=sock)
        else:
            viewer = qvpchannels.ChannelViewer("127.0.0.1", self.host.port)
        self.viewers.append(viewer)
        self.assertIsNotNone(self.host.next_event("connected"))
        viewer.admit(code)
        viewer.open_channel(channel, name)
        self.assertTrue(viewer.read_until(lambda: viewer.bodies(qvpviewer.CODES["OpenChannelResult"])))
        body = viewer.bodies(qvpviewer.CODES["OpenChannelResult"])[0]
        number, offset = qvpviewer.decode_varint(body)
        self.assertEqual((number, qvpviewer.decode_varint(body, offset)[0]), (channel, 0))
        return viewer

    def assertStopped(self, code):
        event = self.host.next_event("stopped")
        self.assertEqual(event, {"event": "stopped", "code": code})
        # Once only.
        self.assertIsNone(self.host.next_event("stopped", timeout=0.2))


class HelloTest(HostTestCase):
    def test_hello_is_answered_with_1_4_0_and_switches_the_framing(self):
        for version, varint in [("QVP001.004.000", True), ("QVP001.003.000", True), ("QVP002.000.000", True),
                                ("QVP001.002.999", False)]:
            with self.subTest(version=version):
                viewer = self.connect()
                self.assertEqual(viewer.hello(version), (1, 4, 0))
                self.assertEqual(viewer.varint_framing, varint)
                # The Ping is read in the framing the viewer now uses, and its
                # refusal comes back in the same one.
                viewer.ping()
                self.assertEqual(viewer.read_error(), (-10102, "Authentication required"))
                viewer.disconnect()
                self.assertStopped(-10108)

    def test_the_server_hello_is_legacy_framed(self):
        viewer = self.connect()
        viewer.send_raw(struct.pack("<HH", 0, 15) + b"QVP001.004.000\0")
        self.assertEqual(viewer._take(19), struct.pack("<HH", 1, 15) + b"QVP001.004.000\0")

    def test_a_second_hello_is_answered_again(self):
        viewer = self.connect()
        viewer.hello()
        self.assertTrue(viewer.varint_framing)
        self.assertEqual(viewer.hello(), (1, 4, 0))
        self.assertIsNone(self.host.next_event("stopped", timeout=0.2))

    def test_a_command_before_the_hello_stops_the_server(self):
        for code in (qvpviewer.CODES["Ping"], qvpviewer.CODES["Intents"], qvpviewer.CODES["Disconnect"]):
            with self.subTest(code=code):
                viewer = self.connect()
                viewer.send_command(code, b"\x02\x65" if code != qvpviewer.CODES["Ping"] else b"")
                self.assertStopped(-1)
                self.assertTrue(viewer.is_closed())

    def test_a_hello_of_the_wrong_length_stops_the_server(self):
        for body, code in [(b"QVP001.004.000", -10), (b"QVP001.004.000\0\0", -1), (b"QVP001.004.000.", -1)]:
            with self.subTest(body=body):
                viewer = self.connect()
                viewer.send_raw(qvpviewer.frame_legacy(0, body))
                self.assertStopped(code)
                self.assertTrue(viewer.is_closed())


class AdmissionTest(HostTestCase):
    def test_ping_before_authentication_is_refused_without_a_stop(self):
        viewer = self.connect()
        viewer.hello()
        for _ in range(2):
            viewer.ping()
            self.assertEqual(viewer.read_error(), (-10102, "Authentication required"))
        self.assertEqual(viewer.hello(), (1, 4, 0))
        self.assertIsNone(self.host.next_event("stopped", timeout=0.2))

    def test_every_command_needing_authentication_is_refused(self):
        viewer = self.connect()
        viewer.hello()
        for name in ("ClientInfo", "SessionListRequest", "OpenChannel", "StartMultichannel", "Pong",
                     "AuthMethods", "NotifyObserveMode"):
            with self.subTest(name=name):
                viewer.send_command(qvpviewer.CODES[name])
                self.assertEqual(viewer.read_error(), (-10102, "Authentication required"))

    def test_disconnect_reports_its_reason(self):
        for reason in (-10108, 0, -42):
            with self.subTest(reason=reason):
                viewer = self.connect()
                viewer.hello()
                viewer.disconnect(reason)
                self.assertStopped(reason)
                self.assertTrue(viewer.is_closed())


class TerminateTest(HostTestCase):
    def test_terminate_sends_its_error_and_stops_later(self):
        viewer = self.connect()
        viewer.hello()
        self.host.command("terminate -10135 user initiated disconnect")
        self.assertEqual(viewer.read_error(), (-10135, "user initiated disconnect"))
        self.assertEqual(self.host.next_event("stateChanged"), {"event": "stateChanged", "flag": 1})
        self.assertStopped(0)
        self.assertTrue(viewer.is_closed())

    def test_the_viewers_disconnect_wins_over_the_delayed_stop(self):
        viewer = self.connect()
        viewer.hello()
        self.host.command("terminate -10135 user initiated disconnect")
        viewer.read_error()
        viewer.disconnect(-10108)
        self.assertEqual(self.host.next_event("stopped"), {"event": "stopped", "code": -10108})
        # The delayed stop finds the server stopped and reports nothing.
        self.assertIsNone(self.host.next_event("stopped", timeout=0.6))

    def test_the_next_connection_is_served_after_a_stop(self):
        first = self.connect()
        first.hello()
        self.host.command("stop")
        self.assertTrue(first.is_closed())
        second = self.connect()
        self.assertEqual(second.hello(), (1, 4, 0))


class CommandLineTest(HostTestCase):
    def test_prints_one_json_line_per_message(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "qvpviewer.py")
        result = subprocess.run([sys.executable, script, "127.0.0.1:%d" % self.host.port,
                                 "--steps", "hello=QVP001.002.999,ping,read=0.3,disconnect=-10108,read"],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual(lines, [
            {"code": 1, "name": "ServerHello", "version": "1.4.0"},
            {"code": 101, "name": "Error", "error": -10102, "text": "Authentication required"},
            {"closed": True},
        ])
        self.assertStopped(-10108)


if __name__ == "__main__":
    unittest.main()
