"""A viewer that goes silent, against qvp_test_host with short limits (the
host's silence watch looks every 0.1 s): a viewer whose transport has
acknowledged once and then sends nothing at all (its machine asleep, its
network gone: the socket left open, nothing read or written) has every key
and button it holds let go of while its connection is still up, and once
heard again what it sends is injected as before; its connection ends with
-2 once it has been silent for the limit, in quick-connect mode and in
service mode, where a viewer that answers pings is ended by the keep-alive
instead. A viewer that holds input and idles while it reads and
acknowledges keeps what it holds; one that never acknowledged is judged by
the keep-alive alone. A viewer whose output is over the output budget is not
taken for silent though its requests wait, whether it reads on or reads
nothing for a while and keeps sending."""

import os
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpchannels  # noqa: E402
import qvpinput  # noqa: E402
from qvphost import TestHost  # noqa: E402
from qvpsession import KEY_DOWN, KEY_UP, LEFT_UP  # noqa: E402
from qvpviewer import CODES, ConnectionClosed, decode_varint  # noqa: E402
from test_input import A_KEY, CHANNEL, CODE, SHIFT_KEY, InputTestCase  # noqa: E402

TIMEOUT = -2
LET_GO = [(LEFT_UP, None), (KEY_UP, A_KEY), (KEY_UP, SHIFT_KEY)]
STREAM = 5


def kinds(events):
    return [(event["type"], event.get("keyCode")) for event in events]


class UnacknowledgingViewer(qvpchannels.ChannelViewer):
    """A viewer whose transport ignores the acknowledgement request."""

    def _maybe_ack(self):
        pass


class SilentInputTest(InputTestCase):
    # Input let go of after 1 s of silence, the connection ended after 30 s:
    # far apart, so that the first is seen while the connection is up.
    host_arguments = ("--code", CODE, "--stop-delay", "0.3", "--silence", "0.1,1,30")

    def heard(self, viewer):
        """Reads until the viewer has acknowledged once."""
        self.assertTrue(viewer.read_until(lambda: viewer.acks_sent > 0, 10.0))

    def test_what_a_silent_viewer_holds_is_let_go_before_its_connection_ends(self):
        viewer = self.start()
        self.heard(viewer)
        self.hold(viewer, 0)
        # Silent from here: nothing read, nothing written.
        released = self.wait_for_events(6, 30.0)[3:]
        self.assertEqual(kinds(released), LET_GO)
        self.assertEqual((released[0]["x"], released[0]["y"]), (1450, 20))
        self.host.drain(0.1)
        self.assertEqual([event for event in self.host.events if event.get("event") == "stopped"], [])
        stopped = self.host.next_event("stopped", 120.0)
        self.assertIsNotNone(stopped)
        self.assertEqual(stopped["code"], TIMEOUT)
        # Nothing more was pressed or let go of.
        self.assertEqual(len(self.logged_events()), 6)

    def test_a_viewer_heard_again_is_injected_as_before(self):
        viewer = self.start()
        self.heard(viewer)
        self.hold(viewer, 0)
        self.assertEqual(kinds(self.wait_for_events(6, 30.0)[3:]), LET_GO)
        # Back: it reads and acknowledges, and types.
        acks = viewer.acks_sent
        self.assertTrue(viewer.read_until(lambda: viewer.acks_sent > acks, 10.0))
        self.send(viewer, qvpinput.keyboard(ord("a"), True))
        self.send(viewer, qvpinput.keyboard(ord("a"), False))
        typed = self.wait_for_events(8, 10.0, viewer)[6:]
        self.assertEqual(kinds(typed), [(KEY_DOWN, A_KEY), (KEY_UP, A_KEY)])
        viewer.end([CHANNEL])
        self.assertEqual(self.host.next_event("stopped")["code"], -10108)

    def test_a_viewer_that_reads_keeps_what_it_holds(self):
        viewer = self.start()
        self.heard(viewer)
        self.hold(viewer, 0)
        # Idle but there, for three times the silence that lets go: it
        # acknowledges as it reads.
        acks = viewer.acks_sent
        viewer.read_until(lambda: False, 3.0)
        self.assertGreater(viewer.acks_sent, acks)
        self.assertEqual(len(self.logged_events()), 3)
        viewer.end([CHANNEL])
        self.assertEqual(kinds(self.wait_for_events(6)[3:]), LET_GO)
        self.assertEqual(self.host.next_event("stopped")["code"], -10108)


class UnacknowledgingInputTest(InputTestCase):
    host_arguments = ("--code", CODE, "--stop-delay", "0.3", "--silence", "0.1,1,2")

    def test_a_viewer_that_never_acknowledged_is_left_to_the_keep_alive(self):
        viewer = self.start(UnacknowledgingViewer)
        self.hold(viewer, 0)
        self.assertEqual(viewer.acks_sent, 0)
        # Quiet for twice the limit: in quick-connect mode nothing pings, and
        # nothing else judges a viewer that never answered a request.
        time.sleep(1.0)
        viewer.read_until(lambda: False, 3.0)
        self.assertEqual(len(self.logged_events()), 3)
        self.host.drain(0.1)
        self.assertEqual([event for event in self.host.events if event.get("event") == "stopped"], [])
        viewer.end([CHANNEL])



class SilentConnectionTest(unittest.TestCase):
    """One host per case: a channel the mode serves itself (a service serves
    no input channel), then silence."""

    def run_host(self, *arguments):
        host = TestHost("--code", CODE, "--stop-delay", "0.3", "--stream-module", *arguments)
        self.addCleanup(lambda: self.assertEqual(host.close(), 0))
        return host

    def admitted(self, host, commands):
        viewer = qvpchannels.ChannelViewer("127.0.0.1", host.port)
        self.addCleanup(viewer.close)
        self.assertIsNotNone(host.next_event("connected"))
        viewer.hello()
        self.assertEqual(viewer.authenticate(CODE)[0], 0)
        self.assertEqual(viewer.start_encryption(), 0)
        viewer.client_info(commands)
        viewer.start_multichannel()
        viewer.open_channel(STREAM, "STREAM")
        self.assertTrue(viewer.read_until(lambda: viewer.bodies(CODES["OpenChannelResult"])))
        channel, offset = decode_varint(viewer.bodies(CODES["OpenChannelResult"])[0])
        self.assertEqual((channel, decode_varint(viewer.bodies(CODES["OpenChannelResult"])[0], offset)[0]),
                         (STREAM, 0))
        self.assertTrue(viewer.read_until(lambda: viewer.acks_sent > 0, 10.0))
        return viewer

    def test_a_silent_connection_ends_in_every_mode(self):
        cases = [
            ("quick-connect", ("--mode", "2"), (62,)),
            ("service, no ping", ("--mode", "1"), ()),
            # The keep-alive's ping, by its own rule (no data for its limit,
            # then no pong for as long).
            ("service, ping", ("--mode", "1", "--ping", "0.1,1"), (62,)),
        ]
        for name, arguments, commands in cases:
            with self.subTest(case=name):
                host = self.run_host("--silence", "0.1,0.5,2", *arguments)
                self.admitted(host, commands)
                # Silent from here.
                stopped = host.next_event("stopped", 120.0)
                self.assertIsNotNone(stopped, host.events)
                self.assertEqual(stopped["code"], TIMEOUT)

    # The keep-alive's ping in service mode, the silence watch alone in
    # quick-connect mode.
    STREAM_CASES = (("service, ping", ("--mode", "1", "--ping", "0.1,1")), ("quick-connect", ("--mode", "2")))
    STREAM_BYTES = 24 << 20

    def streamed(self, steps):
        """In each mode, `steps(host, viewer)` with the host and a viewer
        that asked for STREAM_BYTES on a channel, written by the host at
        once (as a service forwards a session agent's output). A failure
        ends its mode's case only."""
        for name, arguments in self.STREAM_CASES:
            with self.subTest(case=name):
                host = self.run_host("--silence", "0.1,0.5,2", *arguments)
                viewer = self.admitted(host, (62,))
                viewer.send_data(STREAM, qvpchannels.frame_message(struct.pack("<Q", self.STREAM_BYTES)))
                steps(host, viewer)

    def read_stream(self, host, viewer, slowly):
        """Reads the whole stream, answering the host's pings and sending one
        of its own every 0.2 s; `slowly`: one read of at most 64 KiB now and
        then, far slower than the host makes the stream. Fails if the
        connection ends; then ends it."""
        reader = qvpchannels.MessageReader()
        received = 0
        pongs = 0
        deadline = time.monotonic() + 240.0
        next_ping = time.monotonic()
        while received < self.STREAM_BYTES and time.monotonic() < deadline:
            try:
                if time.monotonic() >= next_ping:
                    viewer.ping()
                    next_ping = time.monotonic() + 0.2
                viewer.read_once(0.05)
            except (ConnectionError, ConnectionClosed):
                host.drain(1.0)
                self.fail("the connection ended with %d of %d bytes: %r"
                          % (received, self.STREAM_BYTES, host.events[-1:]))
            for message in reader.feed(bytes(viewer.channels.pop(STREAM, b""))):
                received += len(message)
            for _ in viewer.bodies(CODES["Ping"])[pongs:]:
                viewer.send_command(CODES["Pong"])
                pongs += 1
            if slowly:
                time.sleep(0.01)
        self.assertEqual(received, self.STREAM_BYTES)
        viewer.end([STREAM])
        self.assertEqual(host.next_event("stopped")["code"], -10108)

    def test_a_viewer_over_its_output_budget_that_reads_on_stays(self):
        """The output over the 4 MiB budget until the viewer has read all but
        that, at its own pace, acknowledging, answering pings and sending
        pings of its own (data) all along; what the viewer sends waits in
        the socket while the output drains: the viewer is not taken for
        silent, and the whole stream arrives."""
        self.streamed(lambda host, viewer: self.read_stream(host, viewer, slowly=True))

    def test_a_viewer_that_keeps_sending_while_its_output_waits_stays(self):
        """The viewer reads none of the stream for 5 s (five times the
        keep-alive's limit, more than twice the silence limit), its output
        over the budget and not draining, while it sends a ping of its own
        five times a second: heard all along (its pings read aside while
        the reader waits), it is not taken for silent, and once it reads
        the whole stream arrives."""
        def steps(host, viewer):
            until = time.monotonic() + 5.0
            try:
                while time.monotonic() < until:
                    viewer.ping()
                    time.sleep(0.2)
            except ConnectionError:
                host.drain(1.0)
                self.fail("the connection ended while the viewer sent: %r" % host.events[-1:])
            host.drain(0.1)
            self.assertEqual([event for event in host.events if event.get("event") == "stopped"], [])
            self.read_stream(host, viewer, slowly=False)
        self.streamed(steps)


if __name__ == "__main__":
    unittest.main()
