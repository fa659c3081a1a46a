"""Viewers on slow, deep links (a namespace of the test's own joined to it
by a veth pair that tc's token bucket shapes both ways, shapedlink.py),
against qvp_test_host inside the namespace with its real limits (input let
go of after 3 s of silence, the connection ended after 60 s).

While a viewer's own pipelined file reads keep its output over the 4 MiB
budget, its keys reach the desktop within a round trip of arriving (at
1 Mbit/s and 256 kbit/s); a viewer that uploads and reads only between its
writes gets its whole file up and is not ended; a viewer that reads at the
link's speed while it uploads keeps the keys and the button it holds. On a
64 kbit/s link with a 3 s queue a key held for 30 s while the video's
frames fill the link stays down; on a quick link a viewer that stalls
(nothing read, nothing sent) while frames flow has its key let go of
within about 4 s."""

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

import messages_files  # noqa: E402
import qvpchannels  # noqa: E402
import qvpfiles  # noqa: E402
import qvpinput  # noqa: E402
import qvpsession  # noqa: E402
import qvpvideo  # noqa: E402
from qvphost import TestHost  # noqa: E402
from qvpsession import KEY_DOWN, KEY_UP, LEFT_DOWN  # noqa: E402
from qvpviewer import CODES, decode_varint  # noqa: E402
from shapedlink import ShapedLink  # noqa: E402

CODE = "AB1234"
INPUT, FILE, VIDEO = 4, 6, 8
SHIFT_L = 0xFFE1
# The Mac's key codes of the left Shift and "a".
SHIFT_KEY, A_KEY = 56, 0
DOWNLOAD_SIZE = 24 << 20
READ_SIZE = 64 << 10
UPLOAD_RECORDS = 256
UPLOAD_RECORD_SIZE = 16 << 10
# A send that the host does not take within this long has stopped.
SEND_SECONDS = 30.0


class LinkViewer(qvpvideo.VideoViewer):
    """A viewer whose sends may come from a second thread: each packet is
    sealed and sent whole under a lock, on a socket object of its own (the
    reading side changes its socket's time limits as it reads)."""

    def __init__(self, host, port):
        super().__init__(host, port)
        self._send_lock = threading.Lock()
        self._send_sock = self.sock.dup()
        self._send_sock.settimeout(SEND_SECONDS)

    def send_raw(self, data):
        with self._send_lock:
            if self.writer:
                data = self.writer.seal(data)
            self._send_sock.sendall(data)

    def close(self):
        self._send_sock.close()
        super().close()


class ShapedLinkTestCase(unittest.TestCase):
    # Two displays; the second is where the pointer goes.
    DISPLAYS = [{"id": 1, "width": 1440, "height": 900, "scale": 2},
                {"id": 2, "origin": [1440, 0], "width": 1920, "height": 1080}]
    SCENE = "static"

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="zu-link-")
        self.addCleanup(shutil.rmtree, self.directory, True)
        self.share = os.path.join(self.directory, "share")
        os.mkdir(self.share)
        self.event_log = os.path.join(self.directory, "events.jsonl")
        scenario = os.path.join(self.directory, "scenario.json")
        with open(scenario, "w") as out:
            json.dump({"device": {"osVersion": "13.1.0"},
                       "displays": {"list": self.DISPLAYS, "scene": self.SCENE},
                       "events": {"logFile": self.event_log}}, out)
        previous = os.environ.get("ZU_VMAC_SCENARIO")
        os.environ["ZU_VMAC_SCENARIO"] = scenario
        self.addCleanup(self._restore, previous)

    @staticmethod
    def _restore(previous):
        if previous is None:
            os.environ.pop("ZU_VMAC_SCENARIO", None)
        else:
            os.environ["ZU_VMAC_SCENARIO"] = previous

    # The host's further arguments.
    HOST_ARGUMENTS = ()

    def start(self, kbit, queue_seconds, channels):
        """A host behind a link of `kbit` kbit/s with a queue of
        `queue_seconds` (none: loopback) and an admitted viewer that opened
        `channels` ((number, name) pairs)."""
        address, prefix = "127.0.0.1", ()
        if kbit:
            link = ShapedLink(kbit, queue_seconds)
            self.addCleanup(link.close)
            address, prefix = link.inner_address, link.prefix()
        host = TestHost("--code", CODE, "--stop-delay", "0.3", "--address", address, "--file-share", self.share,
                        *self.HOST_ARGUMENTS, prefix=prefix)
        # Registered after the link's: runs before it.
        self.addCleanup(lambda: self.assertEqual(host.close(), 0))
        viewer = LinkViewer(address, host.port)
        self.addCleanup(viewer.close)
        self.assertIsNotNone(host.next_event("connected"))
        viewer.admit(CODE)
        for number, name in channels:
            viewer.open_channel(number, name)
        results = lambda: [decode_varint(body) for body in viewer.bodies(CODES["OpenChannelResult"])]
        self.assertTrue(viewer.read_until(lambda: len(results()) >= len(channels), 60.0))
        for number, _ in channels:
            body = [b for b in viewer.bodies(CODES["OpenChannelResult"]) if decode_varint(b)[0] == number][0]
            self.assertEqual(decode_varint(body, decode_varint(body)[1])[0], 0, "channel %d" % number)
        self.assertTrue(viewer.read_until(lambda: viewer.acks_sent > 0, 30.0))
        viewer.file_reader = qvpchannels.MessageReader()
        viewer.file_answers = []
        return host, viewer

    # The file channel.

    def send_file(self, viewer, record):
        viewer.send_data(FILE, qvpchannels.frame_message(record))

    def file_answers(self, viewer):
        data = viewer.channels.pop(FILE, b"")
        viewer.file_answers += [messages_files.parse(m) for m in viewer.file_reader.feed(bytes(data))]
        return viewer.file_answers

    def open_file(self, viewer, ident, name, access):
        """The handle of `name` in the share, opened for reading (access 1)
        or made anew for writing (2)."""
        self.send_file(viewer, qvpfiles.open_file(ident, os.path.join(self.share, name), access=access,
                                                  mode=1 if access == 2 else 0))
        answer = lambda: [a for a in self.file_answers(viewer) if a[1] == ident]
        self.assertTrue(viewer.read_until(answer, 60.0))
        code, _, fields = answer()[0]
        self.assertEqual((code, fields["status"]), (qvpfiles.OPEN_FILE_REPLY, 0))
        return fields["handle"]

    def start_download(self, viewer):
        """A 24 MiB file asked for at once, in reads of 64 KiB: its answers
        keep the output over its budget for as long as the link takes."""
        with open(os.path.join(self.share, "big.bin"), "wb") as out:
            out.truncate(DOWNLOAD_SIZE)
        handle = self.open_file(viewer, 1, "big.bin", 1)
        requests = b"".join(qvpchannels.frame_message(qvpfiles.read_file(1000 + index, handle, index * READ_SIZE,
                                                                         READ_SIZE))
                            for index in range(DOWNLOAD_SIZE // READ_SIZE))
        viewer.send_data(FILE, requests)

    def upload_records(self, handle):
        data = os.urandom(UPLOAD_RECORDS * UPLOAD_RECORD_SIZE)
        records = [qvpchannels.frame_message(messages_files.write_file(
            5000 + index, handle, index * UPLOAD_RECORD_SIZE,
            data[index * UPLOAD_RECORD_SIZE:(index + 1) * UPLOAD_RECORD_SIZE]))
            for index in range(UPLOAD_RECORDS)]
        return data, records

    def wait_for_file(self, viewer, name, data, seconds):
        path = os.path.join(self.share, name)

        def written():
            try:
                with open(path, "rb") as file:
                    return file.read() == data
            except OSError:
                return False
        self.assertTrue(viewer.read_until(written, seconds), "%s holds %d of %d bytes" % (
            name, os.path.getsize(path) if os.path.exists(path) else -1, len(data)))

    # Input.

    def send_input(self, viewer, message):
        viewer.send_data(INPUT, qvpchannels.frame_message(message))

    def events(self):
        return [(e["type"], e.get("keyCode")) for e in qvpsession.EventLog(self.event_log).events()]

    def wait_for_events(self, viewer, count, seconds):
        """Reads (acknowledging) until the log holds `count` events: the
        time that took, or None."""
        started = time.monotonic()
        if viewer.read_until(lambda: len(self.events()) >= count, seconds):
            return time.monotonic() - started
        return None

    def assertNoStop(self, host):
        host.drain(0.1)
        self.assertEqual([e for e in host.events if e.get("event") == "stopped"], [])


class DownloadTest(ShapedLinkTestCase):
    def keys_during_download(self, kbit):
        """Shift and 19 letters typed 3 s into a 24 MiB pipelined download
        that the viewer reads at the link's speed: all 40 events are
        injected within a few seconds (a round trip of the link and the
        time its queue adds to what the viewer sends), not once the output
        has drained (33 s of the link at 1 Mbit/s, more than 2 minutes at
        256 kbit/s)."""
        host, viewer = self.start(kbit, 1.0, ((INPUT, "INPUT"), (FILE, "FILE")))
        self.start_download(viewer)
        reads = lambda: [a for a in self.file_answers(viewer) if a[0] == qvpfiles.READ_FILE_REPLY]
        self.assertTrue(viewer.read_until(reads, 30.0))
        viewer.read_until(lambda: False, 3.0)
        self.assertEqual(self.events(), [])
        self.send_input(viewer, qvpinput.keyboard(SHIFT_L, True))
        for letter in "thequickbrownfoxjum":
            self.send_input(viewer, qvpinput.keyboard(ord(letter), True))
            self.send_input(viewer, qvpinput.keyboard(ord(letter), False))
        self.send_input(viewer, qvpinput.keyboard(SHIFT_L, False))
        took = self.wait_for_events(viewer, 40, 30.0)
        self.assertIsNotNone(took, "%d of 40 events within 30 s" % len(self.events()))
        sys.stderr.write("%d kbit/s: 40 events in %.2f s\n" % (kbit, took))
        self.assertLess(took, 6.0)
        self.assertEqual(self.events()[0], (KEY_DOWN, SHIFT_KEY))
        # The download went on meanwhile, its answers in order.
        self.assertEqual([(code, ident, fields["status"]) for code, ident, fields in reads()],
                         [(qvpfiles.READ_FILE_REPLY, 1000 + index, 0) for index in range(len(reads()))])
        self.assertNoStop(host)

    def test_keys_reach_the_desktop_during_a_download_at_1_mbit(self):
        self.keys_during_download(1000)

    def test_keys_reach_the_desktop_during_a_download_at_256_kbit(self):
        self.keys_during_download(256)


class UploadTest(ShapedLinkTestCase):
    def test_a_viewer_that_reads_between_its_writes_uploads_its_file(self):
        """At 2 Mbit/s, a 24 MiB pipelined download keeps the output over
        its budget while the viewer uploads 4 MiB in 256 records, each
        written whole (its socket's send blocks) before it reads once what
        has come: every record goes in, the file holds them all once it is
        closed, and the connection is not ended."""
        host, viewer = self.start(2000, 1.0, ((FILE, "FILE"),))
        handle = self.open_file(viewer, 2, "up.bin", 2)
        self.start_download(viewer)
        viewer.read_until(lambda: False, 2.0)
        data, records = self.upload_records(handle)
        for index, record in enumerate(records):
            try:
                viewer.send_data(FILE, record)
            except socket.timeout:
                host.drain(0.1)
                self.fail("the upload stopped at %d of %d records: %r" % (index, len(records), host.events[-2:]))
            viewer.read_once(0.001)
        self.send_file(viewer, qvpfiles.close_file(6000, handle))
        self.wait_for_file(viewer, "up.bin", data, 60.0)
        self.assertNoStop(host)

    def test_a_live_viewer_keeps_what_it_holds_while_it_uploads(self):
        """At 2 Mbit/s, a viewer holds the left button, Shift and "a", keeps
        its output over the budget with a 24 MiB pipelined download, and
        uploads 4 MiB from a second thread while it reads at the link's
        speed and acknowledges: nothing it holds is let go of, and the file
        arrives whole."""
        host, viewer = self.start(2000, 1.0, ((INPUT, "INPUT"), (FILE, "FILE")))
        self.send_input(viewer, qvpinput.set_display(2))
        self.send_input(viewer, qvpinput.mouse(10, 20, buttons=1, time=1.0))
        self.send_input(viewer, qvpinput.keyboard(SHIFT_L, True))
        self.send_input(viewer, qvpinput.keyboard(ord("a"), True))
        held = [(LEFT_DOWN, None), (KEY_DOWN, SHIFT_KEY), (KEY_DOWN, A_KEY)]
        self.assertIsNotNone(self.wait_for_events(viewer, 3, 30.0))
        self.assertEqual(self.events(), held)
        handle = self.open_file(viewer, 2, "up.bin", 2)
        self.start_download(viewer)
        data, records = self.upload_records(handle)
        failures = []

        def upload():
            try:
                for record in records:
                    viewer.send_data(FILE, record)
            except OSError as error:
                failures.append(error)
        uploader = threading.Thread(target=upload, daemon=True)
        uploader.start()
        started = time.monotonic()
        try:
            viewer.read_until(lambda: not uploader.is_alive(), 120.0)
        except OSError as error:
            failures.append(error)
        uploader.join(1.0)
        self.assertEqual(failures, [], "the host stopped taking what the viewer sent after %.0f s; the desktop "
                         "saw %r" % (time.monotonic() - started, self.events()))
        self.assertFalse(uploader.is_alive(), "the upload did not end within 2 minutes")
        self.send_file(viewer, qvpfiles.close_file(6000, handle))
        self.wait_for_file(viewer, "up.bin", data, 60.0)
        self.assertEqual(self.events(), held)
        self.assertNoStop(host)


class HeldThroughFramesTest(ShapedLinkTestCase):
    DISPLAYS = [{"id": 1, "width": 1280, "height": 720}]
    # A moving picture: frames that keep the link full.
    SCENE = {"name": "video", "fps": 5, "animate": True}
    # The real limits (3 s, 60 s), looked at every tenth of a second: any
    # silence past them counts, not only one that a tick of the second
    # meets.
    HOST_ARGUMENTS = ("--silence", "0.1,3,60")

    def hold_through_video(self, viewer, seconds):
        """Holds "a", then starts the video and reads (acknowledging every
        frame) for `seconds`: the frames the viewer got."""
        self.send_input(viewer, qvpinput.keyboard(ord("a"), True))
        self.assertIsNotNone(self.wait_for_events(viewer, 1, 30.0))
        messages = qvpsession.stream_video(
            viewer, VIDEO, qvpvideo.start_video(1, (0, 0, 1280, 720), (1280, 720), codecs=(2,), quality=0,
                                                h264=(0, 0, 1920, 1080)),
            seconds, first_frame=60.0)
        return [f for t, f in messages if t == qvpvideo.FRAME_DATA]

    def test_a_key_held_while_frames_fill_a_slow_deep_link_stays_down(self):
        """64 kbit/s with a 3 s queue: the key frames fill the link and what
        the viewer sends waits behind the host's own acknowledgements in
        that queue, seconds late; the key, held through the video's start
        and 30 s of frames, stays down."""
        host, viewer = self.start(64, 3.0, ((INPUT, "INPUT"),))
        frames = self.hold_through_video(viewer, 30.0)
        self.assertGreaterEqual(len(frames), 2)
        self.assertEqual(self.events(), [(KEY_DOWN, A_KEY)])
        self.assertNoStop(host)

    def test_a_viewer_that_stalls_on_a_quick_link_is_let_go_of_within_seconds(self):
        """On loopback, with frames flowing, the viewer stops reading and
        sending: its key goes up within about 4 s of its last word, its
        round trip being a few milliseconds."""
        host, viewer = self.start(None, None, ((INPUT, "INPUT"),))
        self.assertGreaterEqual(len(self.hold_through_video(viewer, 3.0)), 1)
        # Its last acknowledgement, then silence.
        acks = viewer.acks_sent
        viewer.read_until(lambda: viewer.acks_sent > acks, 5.0)
        stalled = time.monotonic()
        log = qvpsession.EventLog(self.event_log)
        while len(log.events()) < 2 and time.monotonic() - stalled < 10.0:
            time.sleep(0.05)
        took = time.monotonic() - stalled
        self.assertEqual(self.events(), [(KEY_DOWN, A_KEY), (KEY_UP, A_KEY)])
        sys.stderr.write("let go of %.2f s after the stall began\n" % took)
        self.assertGreater(took, 2.5)
        self.assertLess(took, 5.0)


if __name__ == "__main__":
    unittest.main()
