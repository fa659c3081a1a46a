"""Relays to a local TCP service and the virtual dispatcher, against
qvp_test_host over loopback, with a local echo service of the test's own;
an in-place relay asked for while a video channel streams carries only the
service's bytes after its answer."""

import json
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpchannels  # noqa: E402
import qvpsession  # noqa: E402
import qvpvideo  # noqa: E402
import qvpviewer  # noqa: E402
from test_hello import HostTestCase  # noqa: E402

CODE = "AB1234"
KEY = bytes(range(0x30, 0x40))


class EchoService:
    """Echoes every connection on 127.0.0.1 and keeps what each received."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.received = []
        self.lock = threading.Lock()
        self.threads = []
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                index = len(self.received)
                self.received.append(bytearray())
            thread = threading.Thread(target=self._serve, args=(connection, index), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _serve(self, connection, index):
        with connection:
            while True:
                try:
                    data = connection.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                with self.lock:
                    self.received[index] += data
                connection.sendall(data)

    def got(self, index):
        with self.lock:
            return bytes(self.received[index]) if index < len(self.received) else b""

    def close(self):
        self.listener.close()


def pattern(size, seed=0):
    return bytes((i * 31 + seed + i // 257) & 0xFF for i in range(size))


class RelayTest(HostTestCase):
    host_arguments = ("--code", CODE, "--crypt-key", KEY.hex(), "--stop-delay", "0.3")

    def setUp(self):
        super().setUp()
        self.service = EchoService()

    def tearDown(self):
        self.service.close()
        super().tearDown()

    def start(self):
        viewer = self.connect()
        viewer.hello()
        return viewer

    def test_a_relay_needs_authentication(self):
        viewer = self.start()
        viewer.send_command(qvpviewer.CODES["StartRelay"], bytes([0, 1]) + self.service.port.to_bytes(2, "little"))
        self.assertEqual(viewer.read_error(), (-10102, "Authentication required"))
        self.assertEqual(self.service.got(0), b"")

    def test_encrypted_relay_in_place(self):
        viewer = self.start()
        self.assertEqual(viewer.authenticate(CODE)[0], 0)
        self.assertEqual(viewer.start_relay(self.service.port, in_place=True, encryption=1), (0, 1))
        data = pattern(100000, 5)
        viewer.relay_send(data, KEY)
        # The answers come back as records; the service saw plain bytes.
        self.assertEqual(viewer.relay_receive(len(data), KEY), data)
        self.assertEqual(self.service.got(0), data)

    def test_a_closed_port_stops_the_connection(self):
        viewer = self.start()
        self.assertEqual(viewer.authenticate(CODE)[0], 0)
        free = socket.create_server(("127.0.0.1", 0))
        port = free.getsockname()[1]
        free.close()
        viewer.send_command(qvpviewer.CODES["StartRelay"], bytes([0, 1]) + port.to_bytes(2, "little"))
        self.assertStopped(-1)
        self.assertTrue(viewer.is_closed())

    def test_a_connect_sent_with_the_dispatcher_request_is_accepted(self):
        # The viewer does not wait for the answer: its first virtual connect
        # comes in the same write. The host must be listening on its ports
        # before its dispatcher reads that frame; a few rounds, since a host
        # that starts reading first loses the race only now and then.
        for round_number in range(4):
            with self.subTest(round=round_number):
                viewer = self.start()
                self.assertEqual(viewer.authenticate(CODE)[0], 0)
                viewer.sock.sendall(viewer.frame(qvpviewer.CODES["StartVirtualDispatcher"])
                                    + qvpviewer.vframe(qvpviewer.VFRAME_CONNECT, 1, (0).to_bytes(2, "little")))
                body = viewer.expect(qvpviewer.CODES["VirtualDispatcherStarted"])
                self.assertEqual(int.from_bytes(body[:4], "little", signed=True), 0)
                dispatcher = qvpviewer.VirtualDispatcher(viewer)
                dispatcher.last_id = 1
                dispatcher.state[1], dispatcher.data[1] = "connecting", bytearray()
                while dispatcher.state[1] == "connecting":
                    dispatcher._read_frame()
                self.assertEqual(dispatcher.state[1], "connected")
                control = dispatcher.channel(1, viewer.varint_framing)
                control.send_command(qvpviewer.CODES["ClientHello"], qvpviewer.version_bytes(1, 4, 0))
                self.assertEqual(qvpviewer.parse_version(control.expect(qvpviewer.CODES["ServerHello"])), (1, 4, 0))
                viewer.close()
                self.assertIsNotNone(self.host.next_event("stopped"))

    def test_virtual_dispatcher_carries_control_and_two_relays(self):
        viewer = self.start()
        self.assertEqual(viewer.authenticate(CODE)[0], 0)
        status, dispatcher = viewer.start_virtual_dispatcher()
        self.assertEqual(status, 0)
        control = dispatcher.channel(dispatcher.connect(0), viewer.varint_framing)
        control.send_command(qvpviewer.CODES["ClientHello"], qvpviewer.version_bytes(1, 4, 0))
        self.assertEqual(qvpviewer.parse_version(control.expect(qvpviewer.CODES["ServerHello"])), (1, 4, 0))
        control.send_command(qvpviewer.CODES["StartRelay"], bytes([0, 0]) + self.service.port.to_bytes(2, "little"))
        self.assertEqual(qvpviewer.parse_relay_started(control.expect(qvpviewer.CODES["RelayStarted"])), (0, 0))
        first = dispatcher.connect(1)
        second = dispatcher.connect(1)
        one, two = pattern(70000, 1), pattern(1000, 2)
        dispatcher.send(first, one)
        dispatcher.send(second, two)
        self.assertEqual(dispatcher.receive(second, len(two)), two)
        self.assertEqual(dispatcher.receive(first, len(one)), one)
        self.assertEqual(sorted([self.service.got(0), self.service.got(1)]), sorted([one, two]))
        # One relay ends; the control channel and the other relay go on.
        dispatcher.disconnect(first)
        control.send_command(qvpviewer.CODES["ClientHello"], qvpviewer.version_bytes(1, 4, 0))
        control.expect(qvpviewer.CODES["ServerHello"])
        dispatcher.send(second, b"again")
        self.assertEqual(dispatcher.receive(second, 5), b"again")
        self.assertIsNone(self.host.next_event("stopped", timeout=0.2))


class SecondDispatcherTest(HostTestCase):
    host_arguments = ("--code", CODE, "--stop-delay", "0.3")

    def test_a_second_dispatcher_request_stops_the_connection(self):
        # The control channel already rides virtual port 0: a dispatcher
        # inside it is refused, and the connection ends with -1.
        viewer = self.connect()
        viewer.hello()
        self.assertEqual(viewer.authenticate(CODE)[0], 0)
        status, dispatcher = viewer.start_virtual_dispatcher()
        self.assertEqual(status, 0)
        control = dispatcher.channel(dispatcher.connect(0), viewer.varint_framing)
        control.send_command(qvpviewer.CODES["ClientHello"], qvpviewer.version_bytes(1, 4, 0))
        control.expect(qvpviewer.CODES["ServerHello"])
        control.send_command(qvpviewer.CODES["StartVirtualDispatcher"])
        self.assertStopped(-1)


class InPlaceRelayWhileStreamingTest(HostTestCase):
    """An in-place relay asked for while a channel streams: the channels end
    first, so that after the answer the connection carries exactly what the
    service sends."""

    host_arguments = ("--code", CODE, "--stop-delay", "0.3")
    # A scene that changes ten times a second: frames and cursor messages
    # keep coming while the relay is asked for.
    scenario = {"displays": {"list": [{"id": 1, "width": 1280, "height": 720}],
                             "scene": {"name": "typing", "fps": 10, "animate": True}}}

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="zu-relay-")
        path = os.path.join(self.directory, "scenario.json")
        with open(path, "w") as out:
            json.dump(self.scenario, out)
        self.saved = os.environ.get("ZU_VMAC_SCENARIO")
        os.environ["ZU_VMAC_SCENARIO"] = path
        super().setUp()
        self.service = EchoService()

    def tearDown(self):
        self.service.close()
        try:
            super().tearDown()
        finally:
            if self.saved is None:
                os.environ.pop("ZU_VMAC_SCENARIO", None)
            else:
                os.environ["ZU_VMAC_SCENARIO"] = self.saved
            shutil.rmtree(self.directory, ignore_errors=True)

    @staticmethod
    def read_to_relay_started(viewer, seconds):
        """Reads packets one at a time up to the one that completes the
        relay's answer, and answers its body; what follows it stays in the
        viewer's buffer, unparsed."""
        deadline = time.monotonic() + seconds
        zero = bytearray(viewer._zero)
        viewer._zero.clear()
        while True:
            while True:
                found = qvpchannels.parse_packet(viewer._buffer)
                if not found:
                    break
                kind, channel, payload, size = found
                del viewer._buffer[:size]
                if kind != qvpchannels.CHANNEL_DATA or channel != 0:
                    continue
                zero += payload
                while zero:
                    length, offset = qvpviewer.decode_varint(zero)
                    if offset + length > len(zero):
                        break
                    inner = bytes(zero[offset:offset + length])
                    del zero[:offset + length]
                    code, start = qvpviewer.decode_varint(inner)
                    if code == qvpviewer.CODES["RelayStarted"]:
                        return inner[start:]
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no RelayStarted")
            viewer.sock.settimeout(left)
            chunk = viewer.sock.recv(65536)
            if not chunk:
                raise qvpviewer.ConnectionClosed()
            viewer._buffer += viewer.reader.feed(chunk)

    @staticmethod
    def read_raw(viewer, seconds):
        """Everything the connection carries for `seconds`, decrypted."""
        got = bytearray(viewer._buffer)
        viewer._buffer.clear()
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return bytes(got)
            viewer.sock.settimeout(left)
            try:
                chunk = viewer.sock.recv(65536)
            except TimeoutError:
                return bytes(got)
            if not chunk:
                return bytes(got)
            got += viewer.reader.feed(chunk)

    def test_the_relayed_stream_carries_only_the_service(self):
        viewer = qvpvideo.VideoViewer("127.0.0.1", self.host.port)
        self.viewers.append(viewer)
        self.assertIsNotNone(self.host.next_event("connected"))
        viewer.admit(CODE)
        viewer.open_channel(1, "VIDEO")
        viewer.send_video(1, qvpvideo.client_hello())
        viewer.send_video(1, qvpvideo.client_info(codecs=(1,), cursor_cache=4))
        viewer.wait_video(1, qvpvideo.DISPLAY_INFO, seconds=30)
        viewer.send_video(1, qvpvideo.start_video(1, (0, 0, 1280, 720), (640, 360), codecs=(1,)))

        def frames():
            return [f for t, f in viewer.video_messages(1) if t == qvpvideo.FRAME_DATA]
        self.assertTrue(qvpsession.acknowledge_frames(viewer, 1, 60, until=lambda: len(frames()) >= 3), "no frames")
        # The relay is asked for while frames are on their way.
        viewer.send_command(qvpviewer.CODES["StartRelay"], bytes([0, 1]) + self.service.port.to_bytes(2, "little"))
        body = self.read_to_relay_started(viewer, 30)
        self.assertEqual(qvpviewer.parse_relay_started(body), (0, 0))
        # The stream is the service's now: no acknowledgements go into it.
        viewer._ack_interval = 0
        data = pattern(5000, 3)
        viewer.send_raw(data)
        got = self.read_raw(viewer, 3.0)
        self.assertEqual(len(got), len(data), "%d bytes more than the echo" % (len(got) - len(data)))
        self.assertEqual(got, data)
        self.assertEqual(self.service.got(0), data)


class VirtualFrameTest(unittest.TestCase):
    def test_frame_layout(self):
        self.assertEqual(qvpviewer.vframe(0, 0x0102, b"\x01\x00").hex(), "000201020001 00".replace(" ", ""))
        self.assertEqual(qvpviewer.vframe(3, 7, b"ab").hex(), "03070002006162")
        with self.assertRaises(qvpviewer.ProtocolError):
            qvpviewer.vframe(3, 1, b"x" * 0x10000)


if __name__ == "__main__":
    unittest.main()
