"""What a viewer can make the host hold on the file channel, against
qvp_test_host with one share and at most 1,024 descriptors: receive
sessions without end (descriptors), send sessions that wait behind busy
task threads (memory), files opened beyond the bound (refused, and said
once), and the same spread over many file channels of one
connection, which share one bound; receive sessions that failed or were
replaced."""

import os
import resource
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpchannels  # noqa: E402
import qvpfiles  # noqa: E402
import qvpviewer  # noqa: E402
from qvphost import descriptors, resident_kib  # noqa: E402
from qvpviewer import decode_varint  # noqa: E402
from test_hello import HostTestCase  # noqa: E402

CODE = "AB1234"
CHANNEL = 5
DESCRIPTORS = 1024
# The channels one connection may hold open, and what all the file
# channels of a connection may hold together.
MOST_CHANNELS = 32
MOST_RECEIVE_SESSIONS = 16
MOST_TASK_THREADS = 8
# Receive sessions that failed and wait for the viewer's cancel, per file
# channel.
MOST_FAILED_SESSIONS = 64


def task_threads(pid):
    """The file server's task threads of the process."""
    count = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as comm:
                count += comm.read().strip() == "ThreadTask"
        except OSError:
            pass
    return count


class FileBoundsTest(HostTestCase):
    # Resident memory shows what the host holds.
    small_quarantine = True

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zu-viewer-file-bounds-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.share = os.path.join(self.folder, "share")
        os.mkdir(self.share)
        # The host's log, read by the tests of what it says of a flood.
        self.host_errors = os.path.join(self.folder, "host-errors.txt")
        self.host_arguments = ("--code", CODE, "--stop-delay", "0.3", "--file-share", self.share)
        # The host gets the descriptors a person's session typically has.
        limits = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(DESCRIPTORS, limits[1]), limits[1]))
        try:
            super().setUp()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, limits)
        self.readers = {}
        self.reader = self.readers.setdefault(CHANNEL, qvpchannels.MessageReader())
        self.waiting = {}
        self.markers = 0
        self.viewer = self.channel_viewer(CODE, CHANNEL, "FILE")
        self.heard_at = time.monotonic()

    def keep_heard(self, take=False):
        """While the viewer waits without reading: a ping every 10 s, as a
        viewer that is there sends something (the host ends a connection
        from which nothing has come for a minute). With `take`, also up to
        4 MiB of what has come, as a viewer on a slow link takes its data:
        the host ends a connection whose writes have not moved for a
        minute, which a loaded machine's wait here can outlast. What is
        taken stays in the viewer's channel buffers, and a session sending
        a large file still holds its thread."""
        if time.monotonic() - self.heard_at > 10:
            self.viewer.send_command(qvpviewer.CODES["Ping"])
            for _ in range(64) if take else ():
                self.viewer.read_once(0.01)
            self.heard_at = time.monotonic()

    @property
    def pending(self):
        return self.waiting.setdefault(CHANNEL, [])

    def send(self, *records, channel=CHANNEL):
        framed = b"".join(qvpchannels.frame_message(r) for r in records)
        self.viewer.sock.settimeout(120)
        self.viewer.send_in_pieces(channel, framed)

    def answers(self, count, seconds=60.0, channel=CHANNEL):
        reader = self.readers.setdefault(channel, qvpchannels.MessageReader())
        pending = self.waiting.setdefault(channel, [])

        def enough():
            pending.extend(reader.feed(bytes(self.viewer.channels.pop(channel, b""))))
            return len(pending) >= count
        self.assertTrue(self.viewer.read_until(enough, seconds), "%d of %d answers" % (len(pending), count))
        taken = pending[:count]
        del pending[:count]
        return [qvpfiles.parse(m) for m in taken]

    def open_channels(self, numbers, name="FILE"):
        """Opens the channels: the status of each, in order."""
        results = qvpviewer.CODES["OpenChannelResult"]
        seen = len(self.viewer.bodies(results))
        for number in numbers:
            self.viewer.open_channel(number, name)
        self.assertTrue(self.viewer.read_until(lambda: len(self.viewer.bodies(results)) >= seen + len(numbers), 60))
        statuses = {}
        for body in self.viewer.bodies(results)[seen:]:
            number, offset = decode_varint(body)
            statuses[number] = decode_varint(body, offset)[0]
        return [statuses[number] for number in numbers]

    def handled(self, channel=CHANNEL, take=False):
        """Waits until the host has handled every record sent on the
        connection so far, without reading (but as `keep_heard` takes): a
        folder created on `channel` after them appears on the disk."""
        self.markers += 1
        folder = os.path.join(self.share, "marker-%d" % self.markers)
        self.send(qvpfiles.record(qvpfiles.CREATE_DIR, 90000 + self.markers, qvpfiles.encode_string(folder) + b"\x00"),
                  channel=channel)
        deadline = time.monotonic() + 120
        while not os.path.isdir(folder):
            self.assertLess(time.monotonic(), deadline, "the records were not handled")
            self.keep_heard(take)
            time.sleep(0.05)

    def files(self):
        """The share's files, the markers left out."""
        return sorted(name for name in os.listdir(self.share) if not name.startswith("marker-"))

    def start_receive(self, ident):
        return qvpfiles.record(qvpfiles.START_RECEIVE, ident, qvpfiles.encode_string(self.share))

    def test_receive_sessions_without_end_hold_a_bounded_number_of_files(self):
        # Each session holds the file it receives open until its data is in.
        pid = self.host.process.pid
        before = descriptors(pid)
        count = 1100
        for first in range(1, count + 1, 100):
            records = []
            for ident in range(first, first + 100):
                records.append(qvpfiles.record(qvpfiles.START_RECEIVE, ident, qvpfiles.encode_string(self.share)))
                records.append(qvpfiles.create_item(ident, 0, "f%d" % ident, size=10))
            self.send(*records)
        # Every record before it has been handled once the hello is answered.
        self.send(qvpfiles.hello(0))
        answers = []
        while not any(code == qvpfiles.HELLO_REPLY for code, _, _ in answers):
            answers += self.answers(1)
        during = descriptors(pid)
        sys.stderr.write("\n%d receive sessions: host descriptors %d -> %d\n" % (count, before, during))
        self.assertLess(during - before, 64)
        refused = [ident for code, ident, fields in answers
                   if code == qvpfiles.STATUS and fields["status"] == -1 and fields["path"] == self.share]
        self.assertEqual(refused, list(range(17, count + 1)))
        self.assertEqual(len([name for name in os.listdir(self.share)]), 16)
        # The open sessions still take their data, and a finished one makes
        # room for another.
        self.send(qvpfiles.file_data(1, b"0123456789"), qvpfiles.record(qvpfiles.SESSION_FINISH, 1))
        code, ident, fields = self.answers(1)[0]
        self.assertEqual((code, ident, fields["status"]), (qvpfiles.STATUS, 1, 0))
        with open(os.path.join(self.share, "f1"), "rb") as received:
            self.assertEqual(received.read(), b"0123456789")
        self.send(qvpfiles.record(qvpfiles.START_RECEIVE, 5000, qvpfiles.encode_string(self.share)),
                  qvpfiles.create_item(5000, 0, "late", size=0), qvpfiles.record(qvpfiles.SESSION_FINISH, 5000))
        code, ident, fields = self.answers(1)[0]
        self.assertEqual((code, ident, fields["status"]), (qvpfiles.STATUS, 5000, 0))

    def test_send_sessions_waiting_behind_busy_threads_hold_bounded_memory(self):
        # Five sessions of a large file keep the five task threads busy: the
        # viewer reads nothing, so each waits for room in the channel.
        large = os.path.join(self.share, "large.bin")
        with open(large, "wb") as out:
            out.truncate(64 << 20)
        pid = self.host.process.pid
        self.send(*[qvpfiles.start_send(ident, [large]) for ident in range(1, 6)])
        # A channel starts no thread while it has as many as sessions wait:
        # when a new thread takes its session before the next request is
        # read, two or one of the five wait behind the others' threads.
        deadline = time.monotonic() + 60
        while task_threads(pid) < 5 and time.monotonic() < deadline:
            self.viewer.read_until(lambda: False, 0.1)
            if task_threads(pid) >= 3 and time.monotonic() > deadline - 55:
                break
        self.assertIn(task_threads(pid), (3, 4, 5))
        before = resident_kib(pid)
        paths = [os.path.join(self.share, "p%05d" % i) for i in range(20000)]
        count = 200
        # The viewer reads a little now and then, as over a slow link: a host
        # whose writes to the viewer make no progress for a minute ends the
        # connection, and on a busy machine these requests take longer than
        # that to send. What it reads is far less than the sessions' files.
        read_at = time.monotonic()
        for ident in range(100, 100 + count):
            self.send(qvpfiles.start_send(ident, paths))
            if time.monotonic() - read_at > 15:
                got = len(self.viewer.channels.get(CHANNEL, b""))
                self.viewer.read_until(lambda: len(self.viewer.channels.get(CHANNEL, b"")) >= got + (4 << 20), 1.0)
                read_at = time.monotonic()
        # The records are handled in order: a listing of the shares after
        # them is answered once they all were.
        self.send(qvpfiles.list_shares(99))
        handled = False
        deadline = time.monotonic() + 120
        while not handled and time.monotonic() < deadline:
            self.viewer.read_until(lambda: False, 0.2)
            data = bytes(self.viewer.channels.pop(CHANNEL, b""))
            for message in self.reader.feed(data):
                if message[0] == qvpfiles.SHARE_LIST:
                    handled = True
                elif message[0] == qvpfiles.STATUS:
                    self.pending.append(qvpfiles.parse(message))
        self.assertTrue(handled)
        after = resident_kib(pid)
        sys.stderr.write("\n%d send sessions of %d paths waiting: host resident %d -> %d KiB\n"
                         % (count, len(paths), before, after))
        refused = [ident for code, ident, fields in self.pending if code == qvpfiles.STATUS and fields["status"] == -1]
        self.assertEqual(refused, list(range(103, 100 + count)))
        self.assertLess(after - before, 128 * 1024)

    def test_a_hundred_files_opened_at_once_get_the_bound_and_one_warning(self):
        # A file browser opens a hundred files at once: 64 are opened, the
        # rest refused with a failure, and the log says so once, not once
        # for each. A file closed makes room for one more; the next flood
        # is said once again.
        small = os.path.join(self.share, "small.txt")
        with open(small, "wb") as out:
            out.write(b"hello")

        def refusals_logged():
            with open(self.host_errors, errors="replace") as errors:
                return sum("files open already" in line for line in errors)

        self.send(*[qvpfiles.open_file(ident, small) for ident in range(1, 101)])
        answers = self.answers(100)
        self.assertEqual([(ident, fields["status"]) for _, ident, fields in answers],
                         [(ident, 0 if ident <= 64 else -1) for ident in range(1, 101)])
        self.assertEqual(len({fields["handle"] for _, _, fields in answers[:64]}), 64)
        self.assertEqual(refusals_logged(), 1)
        self.send(qvpfiles.close_file(200, answers[0][2]["handle"]), qvpfiles.open_file(201, small),
                  *[qvpfiles.open_file(ident, small) for ident in range(202, 212)])
        answers = self.answers(12)
        self.assertEqual([(ident, fields["status"]) for _, ident, fields in answers],
                         [(200, 0), (201, 0)] + [(ident, -1) for ident in range(202, 212)])
        self.assertEqual(refusals_logged(), 2)

    # Many file channels of one connection.

    def errors(self):
        """(code, text) of every channel-zero Error so far."""
        out = []
        for body in self.viewer.bodies(qvpviewer.CODES["Error"]):
            code, offset = decode_varint(body)
            out.append((code, qvpviewer.decode_string(body, offset)[0]))
        return out

    def test_channels_beyond_the_bound_are_refused_with_the_bound(self):
        # Channel 5 is open: 31 more fit, of any kind.
        self.assertEqual(self.open_channels(range(6, 6 + MOST_CHANNELS - 1)), [0] * (MOST_CHANNELS - 1))
        self.assertEqual(self.errors(), [])
        # Beyond them every kind (a name no module takes too) is refused
        # for the bound, not as an unknown name, and the viewer is told the
        # bound each time.
        names = ("FILE", "CLIPBOARD", "INPUT", "SOUND", "VIDEO", "NOSUCH")
        self.assertEqual([self.open_channels([100 + i], name)[0] for i, name in enumerate(names)], [-4] * len(names))

        def bound(channel):
            return (-4, "channel %d refused: a connection holds at most %d channels at once" % (channel, MOST_CHANNELS))
        self.assertTrue(self.viewer.read_until(lambda: len(self.errors()) >= len(names), 60))
        self.assertEqual(self.errors(), [bound(100 + i) for i in range(len(names))])
        # A channel closed makes room for one more.
        self.viewer.close_channel(6)
        self.assertEqual(self.open_channels([110, 111]), [0, -4])
        self.assertTrue(self.viewer.read_until(lambda: len(self.errors()) > len(names), 60))
        self.assertEqual(self.errors()[len(names):], [bound(111)])
        # The channels still open are served.
        self.send(qvpfiles.hello(1), channel=110)
        self.assertEqual(self.answers(1, channel=110)[0][0], qvpfiles.HELLO_REPLY)

    def test_receive_sessions_of_every_file_channel_share_one_bound(self):
        channels = [CHANNEL] + list(range(6, 6 + MOST_CHANNELS - 1))
        self.assertEqual(self.open_channels(channels[1:]), [0] * (len(channels) - 1))
        pid = self.host.process.pid
        before = descriptors(pid)
        for channel in channels:
            records = []
            for i in range(MOST_RECEIVE_SESSIONS):
                ident = channel * 100 + i
                records += [self.start_receive(ident), qvpfiles.create_item(ident, 0, "c%d-%d" % (channel, i), size=10)]
            self.send(*records, channel=channel)
        self.handled(channels[-1])
        during = descriptors(pid)
        sys.stderr.write("\n%d receive sessions on each of %d file channels: host descriptors %d -> %d\n"
                         % (MOST_RECEIVE_SESSIONS, len(channels), before, during))
        # The first channel's sessions took every place; each one holds its
        # file open.
        self.assertEqual(self.files(), sorted("c%d-%d" % (CHANNEL, i) for i in range(MOST_RECEIVE_SESSIONS)))
        self.assertLess(during - before, 64)
        answers = self.answers(2 * MOST_RECEIVE_SESSIONS, channel=6)
        self.assertEqual([(ident, fields["status"]) for _, ident, fields in answers],
                         [(600 + i // 2, -1 if i % 2 == 0 else -12) for i in range(2 * MOST_RECEIVE_SESSIONS)])
        # The sessions on the first channel still take their data.
        self.send(qvpfiles.file_data(CHANNEL * 100, b"0123456789"),
                  qvpfiles.record(qvpfiles.SESSION_FINISH, CHANNEL * 100))
        (code, ident, fields), = self.answers(1)
        self.assertEqual((code, ident, fields["status"]), (qvpfiles.STATUS, CHANNEL * 100, 0))
        # Its place goes to the next session, on any of the channels.
        self.send(self.start_receive(7000), qvpfiles.create_item(7000, 0, "late", size=0),
                  qvpfiles.record(qvpfiles.SESSION_FINISH, 7000), channel=6)
        (code, ident, fields), = self.answers(1, channel=6)
        self.assertEqual((code, ident, fields["status"]), (qvpfiles.STATUS, 7000, 0))

    def test_failed_receive_sessions_hold_no_place_and_no_descriptor(self):
        with open(os.path.join(self.share, "taken"), "wb"):
            pass
        # Each session creates a file, then fails: on a name that exists
        # (-8, the existing file untouched), on a name that is no plain name
        # (-1), or by leaving its destination (-4).
        failures = [(qvpfiles.create_item, ("taken",), -8, "taken"), (qvpfiles.create_item, ("a/b",), -1, None),
                    (None, (), -4, self.share)]
        count = 200
        records = []
        for ident in range(1, count + 1):
            make, arguments, _, _ = failures[ident % 3]
            records += [self.start_receive(ident), qvpfiles.create_item(ident, 0, "f%03d" % ident, size=10)]
            if make:
                records.append(make(ident, 0, *arguments))
            else:
                records.append(qvpfiles.record(qvpfiles.LEVEL_UP, ident))
        pid = self.host.process.pid
        before = descriptors(pid)
        self.send(*records)
        answers = self.answers(count)
        during = descriptors(pid)
        sys.stderr.write("\n%d receive sessions that failed: host descriptors %d -> %d\n" % (count, before, during))
        expected = []
        for ident in range(1, count + 1):
            _, _, status, path = failures[ident % 3]
            expected.append((qvpfiles.STATUS, ident, status,
                             os.path.join(self.share, path) if path == "taken" else path))
        self.assertEqual([(code, ident, fields["status"], fields["path"]) for code, ident, fields in answers], expected)
        self.assertLess(during - before, 64)
        # The newest failed sessions wait for the viewer's cancel with their
        # short files; the older ones went as at a cancel (the last of
        # them may still be removing its file when the last answer comes).
        kept = sorted(["f%03d" % ident for ident in range(count - MOST_FAILED_SESSIONS + 1, count + 1)] + ["taken"])
        deadline = time.monotonic() + 60
        while self.files() != kept and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.files(), kept)
        self.send(qvpfiles.record(qvpfiles.CANCEL_SESSION, count), qvpfiles.record(qvpfiles.CANCEL_SESSION, 1))
        self.assertEqual([(ident, fields["status"]) for _, ident, fields in self.answers(2)], [(count, -14), (1, -12)])
        self.assertNotIn("f%03d" % count, self.files())
        # None of them holds a place: sixteen uploads go through at once.
        records = []
        for ident in range(1000, 1000 + MOST_RECEIVE_SESSIONS):
            records += [self.start_receive(ident), qvpfiles.create_item(ident, 0, "u%d" % ident, size=1)]
        for ident in range(1000, 1000 + MOST_RECEIVE_SESSIONS):
            records += [qvpfiles.file_data(ident, b"u"), qvpfiles.record(qvpfiles.SESSION_FINISH, ident)]
        self.send(*records)
        self.assertEqual([(ident, fields["status"]) for _, ident, fields in self.answers(MOST_RECEIVE_SESSIONS)],
                         [(ident, 0) for ident in range(1000, 1000 + MOST_RECEIVE_SESSIONS)])

    def test_a_session_replaced_by_one_of_its_id_leaves_no_short_file(self):
        self.send(self.start_receive(7), qvpfiles.create_item(7, 0, "short", size=10), qvpfiles.file_data(7, b"abcd"),
                  self.start_receive(7), qvpfiles.create_item(7, 0, "whole", size=3), qvpfiles.file_data(7, b"xyz"),
                  qvpfiles.record(qvpfiles.SESSION_FINISH, 7))
        (code, ident, fields), = self.answers(1)
        self.assertEqual((code, ident, fields["status"]), (qvpfiles.STATUS, 7, 0))
        self.assertEqual(self.files(), ["whole"])
        with open(os.path.join(self.share, "whole"), "rb") as received:
            self.assertEqual(received.read(), b"xyz")

    def test_task_threads_and_waiting_tasks_of_every_file_channel_share_one_bound(self):
        # Bytes that do not compress: what the viewer takes while it waits
        # (`keep_heard`) moves its sessions on by no more than that.
        large = os.path.join(self.share, "large.bin")
        with open(large, "wb") as out:
            for _ in range(64):
                out.write(os.urandom(1 << 20))
        self.assertEqual(self.open_channels([6, 7, 8, 9]), [0, 0, 0, 0])
        pid = self.host.process.pid
        # Five sessions of a large file on each of two channels, nothing
        # read: each waits for room in its channel, holding a task thread.
        for channel in (CHANNEL, 6):
            self.send(*[qvpfiles.start_send(channel * 10 + i, [large]) for i in range(5)], channel=channel)
        # Sessions of 20,000 paths each, behind them: two on channel 7, two
        # on channel 8; the second on channel 8 would pass the paths all
        # waiting tasks of the connection may hold.
        paths = [os.path.join(self.share, "p%05d" % i) for i in range(20000)]
        for channel in (7, 8):
            self.send(*[qvpfiles.start_send(channel * 10 + i, paths) for i in range(2)], channel=channel)
        self.handled(9, take=True)
        threads = task_threads(pid)
        sys.stderr.write("\nten sessions of a large file on two channels: %d task threads\n" % threads)
        # Eight, unless a channel's new thread took its session before the
        # next request was read: then that channel keeps fewer (at least
        # three of its five), and the connection's other tasks run
        # meanwhile.
        self.assertLessEqual(threads, MOST_TASK_THREADS)
        self.assertGreaterEqual(threads, 6)
        # Channel 5's sessions cancelled, their threads go to the tasks that
        # wait on the other channels. A session that ran answers the first
        # of its paths, refused as missing; one refused while it waited
        # answers no path. The two of a channel run on threads of their
        # own, in either order.
        self.send(*[qvpfiles.record(qvpfiles.CANCEL_SESSION, CHANNEL * 10 + i) for i in range(5)])
        ran = sorted((ident, fields["path"] is not None) for _, ident, fields in self.answers(2, channel=7))
        self.assertEqual(ran, [(70, True), (71, True)])
        ran = sorted((ident, fields["status"], fields["path"]) for _, ident, fields in self.answers(2, channel=8))
        self.assertEqual([ident for ident, _, _ in ran], [80, 81])
        self.assertIsNotNone(ran[0][2])
        self.assertEqual(ran[1][1:], (-1, None))
        # Channel 6's sessions cancelled, running or waiting, no task
        # thread is left.
        self.send(*[qvpfiles.record(qvpfiles.CANCEL_SESSION, 60 + i) for i in range(5)], channel=6)
        deadline = time.monotonic() + 120
        while task_threads(pid) != 0:
            self.assertLess(time.monotonic(), deadline, "%d task threads" % task_threads(pid))
            self.keep_heard(take=True)
            time.sleep(0.05)

if __name__ == "__main__":
    import unittest
    unittest.main()
