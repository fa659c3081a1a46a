"""Relays to a local TCP service and the virtual dispatcher, against
qvp_test_host over loopback, with a local echo service of the test's own;
an in-place relay asked for while a video channel streams carries only the
service's bytes after its answer; once the host has told the viewer its
session ends, no relay starts."""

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


class EchoServiceTestCase(HostTestCase):
    """A host and the local echo service its relays reach."""

    def setUp(self):
        super().setUp()
        self.service = EchoService()

    def tearDown(self):
        self.service.close()
        super().tearDown()


class RelayTest(EchoServiceTestCase):
    host_arguments = ("--code", CODE, "--crypt-key", KEY.hex(), "--stop-delay", "0.3")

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
        dispatcher, control = self.dispatcher_with_relays(self.service.port)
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


    def dispatcher_with_relays(self, port):
        """The virtual dispatcher with its control channel said hello on
        and relays (not in place) to the local `port` asked for."""
        viewer = self.start()
        self.assertEqual(viewer.authenticate(CODE)[0], 0)
        status, dispatcher = viewer.start_virtual_dispatcher()
        self.assertEqual(status, 0)
        control = dispatcher.channel(dispatcher.connect(0), viewer.varint_framing)
        control.send_command(qvpviewer.CODES["ClientHello"], qvpviewer.version_bytes(1, 4, 0))
        self.assertEqual(qvpviewer.parse_version(control.expect(qvpviewer.CODES["ServerHello"])), (1, 4, 0))
        control.send_command(qvpviewer.CODES["StartRelay"], bytes([0, 0]) + port.to_bytes(2, "little"))
        self.assertEqual(qvpviewer.parse_relay_started(control.expect(qvpviewer.CODES["RelayStarted"])), (0, 0))
        return dispatcher, control

    def connect_relay(self, dispatcher):
        """A relay connection, asked for again while the host rejects it
        for relays that are still ending."""
        deadline = time.monotonic() + 60
        while True:
            try:
                return dispatcher.connect(1)
            except qvpviewer.ProtocolError as error:
                self.assertIn("rejected", str(error))
                self.assertLess(time.monotonic(), deadline, "no relay taken")
                time.sleep(0.05)

    def test_a_relay_beyond_the_bound_is_rejected_before_it_is_accepted(self):
        dispatcher, control = self.dispatcher_with_relays(self.service.port)
        relays = [dispatcher.connect(1) for _ in range(32)]
        for index, ident in enumerate(relays):
            dispatcher.send(ident, pattern(100, index))
        for index, ident in enumerate(relays):
            self.assertEqual(dispatcher.receive(ident, 100), pattern(100, index))
        # The 33rd is rejected (frame 2), not accepted and closed: the
        # viewer sends it nothing, and the host makes no service connection
        # for it.
        for _ in range(3):
            with self.assertRaisesRegex(qvpviewer.ProtocolError, "rejected"):
                dispatcher.connect(1)
        self.assertEqual(len(self.service.received), 32)
        # Everything else goes on: the relays and the control channel.
        for index, ident in enumerate(relays):
            dispatcher.send(ident, b"again %d" % index)
            self.assertEqual(dispatcher.receive(ident, len(b"again %d" % index)), b"again %d" % index)
        control.send_command(qvpviewer.CODES["ClientHello"], qvpviewer.version_bytes(1, 4, 0))
        control.expect(qvpviewer.CODES["ServerHello"])
        # Once a relay has ended, a new one is taken again (the host lets go
        # of the ended one's service connection first).
        dispatcher.disconnect(relays[0])
        ident = self.connect_relay(dispatcher)
        dispatcher.send(ident, b"the next one")
        self.assertEqual(dispatcher.receive(ident, 12), b"the next one")
        self.assertIsNone(self.host.next_event("stopped", timeout=0.2))

    def test_data_that_crosses_the_end_of_a_relay_is_dropped(self):
        # A service that closes every connection at once: the host ends
        # each relay while the viewer's data for it is on its way. That
        # data is dropped; no error frame ends the viewer's dispatcher.
        closer = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(closer.close)
        served = []

        def close_each():
            while True:
                try:
                    connection, _ = closer.accept()
                except OSError:
                    return
                served.append(1)
                connection.close()
        threading.Thread(target=close_each, daemon=True).start()
        dispatcher, control = self.dispatcher_with_relays(closer.getsockname()[1])
        for round_number in range(40):
            ident = self.connect_relay(dispatcher)
            dispatcher.send(ident, pattern(3000, round_number))
        # Every frame the host sent is read here; an error frame raises.
        control.send_command(qvpviewer.CODES["ClientHello"], qvpviewer.version_bytes(1, 4, 0))
        control.expect(qvpviewer.CODES["ServerHello"])
        deadline = time.monotonic() + 60
        while len(served) < 40 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(served), 40)
        control.send_command(qvpviewer.CODES["ClientHello"], qvpviewer.version_bytes(1, 4, 0))
        control.expect(qvpviewer.CODES["ServerHello"])
        self.assertIsNone(self.host.next_event("stopped", timeout=0.2))


class TerminatedRelayTest(EchoServiceTestCase):
    # The stop comes long after the checks: the viewer's own end comes first.
    host_arguments = ("--code", CODE, "--crypt-key", KEY.hex(), "--stop-delay", "30")

    def test_no_relay_starts_once_the_session_ends(self):
        viewer = self.start()
        self.assertEqual(viewer.authenticate(CODE)[0], 0)
        self.host.command("terminate -10135 user initiated disconnect")
        self.assertEqual(viewer.read_error(), (-10135, "user initiated disconnect"))
        # Refused with the session's code, the service never reached.
        for in_place in (False, True):
            with self.subTest(in_place=in_place):
                self.assertEqual(viewer.start_relay(self.service.port, in_place=in_place, encryption=1), (-10135, 0))
        time.sleep(0.3)
        self.assertEqual(len(self.service.received), 0)
        viewer.disconnect(-10108)
        self.assertStopped(-10108)

    def start(self):
        viewer = self.connect()
        viewer.hello()
        return viewer

    def test_a_relay_asked_for_before_the_end_is_not_connected_after_it(self):
        # The dispatcher's relays were answered before the session ended:
        # a connection made for one afterwards reaches no service.
        dispatcher, control = RelayTest.dispatcher_with_relays(self, self.service.port)
        self.host.command("terminate -10135 user initiated disconnect")
        body = control.expect(qvpviewer.CODES["Error"])
        code, offset = qvpviewer.decode_varint(body)
        self.assertEqual((code, qvpviewer.decode_string(body, offset)[0]), (-10135, "user initiated disconnect"))
        try:
            relay = dispatcher.connect(1)
            dispatcher.send(relay, b"after the end")
        except (qvpviewer.ProtocolError, OSError):
            pass
        time.sleep(0.3)
        self.assertEqual(len(self.service.received), 0)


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
    def read_to_relay_started(viewer, seconds, chunk=65536, pause=0.0):
        """Reads packets one at a time up to the one that completes the
        relay's answer, and answers its body; what follows it stays in the
        viewer's buffer, unparsed. The bytes of other channels collect in
        `viewer.channels`. With a pause, the viewer reads at most `chunk`
        bytes at a time and waits that long after each read."""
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
                if kind == qvpchannels.CHANNEL_DATA and channel != 0:
                    viewer.channels.setdefault(channel, bytearray()).extend(payload)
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
            got = viewer.sock.recv(chunk)
            if not got:
                raise qvpviewer.ConnectionClosed()
            viewer._buffer += viewer.reader.feed(got)
            if pause:
                time.sleep(pause)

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


class InPlaceRelayBehindQueuedAnswersTest(EchoServiceTestCase):
    """An in-place relay asked for while megabytes of answers wait for a
    viewer that reads slowly: the hand-over waits for as long as the viewer
    takes something, every answer arrives before the relay's answer, and
    the service's bytes after it."""

    host_arguments = ("--code", CODE, "--stop-delay", "0.3", "--echo-module")
    ECHO = 1
    MESSAGES = 8
    MESSAGE_BYTES = 1 << 20

    def test_a_slow_viewer_is_waited_for(self):
        # A small receive buffer: the answers wait in the host.
        viewer = self.channel_viewer(CODE, self.ECHO, "ECHO", receive_buffer=64 * 1024)
        framed = qvpchannels.echo_requests(self.MESSAGES, self.MESSAGE_BYTES)
        viewer.channels.clear()
        viewer._ack_interval = 0

        # The requests and then the relay's, which the host reads only as
        # its output drains.
        def send():
            viewer.send_in_pieces(self.ECHO, framed)
            viewer.send_command(qvpviewer.CODES["StartRelay"], bytes([0, 1]) + self.service.port.to_bytes(2, "little"))
        sender, failures = qvpchannels.send_in_background(viewer, send)
        # Well below a megabyte a second: several seconds for what waits.
        body = InPlaceRelayWhileStreamingTest.read_to_relay_started(viewer, 300, chunk=16 * 1024, pause=0.02)
        sender.join()
        self.assertEqual(failures, [])
        self.assertEqual(qvpviewer.parse_relay_started(body), (0, 0))
        self.assertEqual(bytes(viewer.channels.get(self.ECHO, b"")), framed)
        # The stream is the service's now.
        data = pattern(5000, 4)
        viewer.send_raw(data)
        got = InPlaceRelayWhileStreamingTest.read_raw(viewer, 3.0)
        self.assertEqual(got, data)
        self.assertEqual(self.service.got(0), data)
        self.assertIsNone(self.host.next_event("stopped", timeout=0.2))


class VirtualFrameTest(unittest.TestCase):
    def test_frame_layout(self):
        self.assertEqual(qvpviewer.vframe(0, 0x0102, b"\x01\x00").hex(), "000201020001 00".replace(" ", ""))
        self.assertEqual(qvpviewer.vframe(3, 7, b"ab").hex(), "03070002006162")
        with self.assertRaises(qvpviewer.ProtocolError):
            qvpviewer.vframe(3, 1, b"x" * 0x10000)


if __name__ == "__main__":
    unittest.main()
