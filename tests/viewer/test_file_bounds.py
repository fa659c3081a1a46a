"""What a viewer can make the host hold on the file channel, against
qvp_test_host with one share and at most 1,024 descriptors: receive
sessions without end (descriptors), and send sessions that wait behind
busy task threads (memory)."""

import os
import resource
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpchannels  # noqa: E402
import qvpfiles  # noqa: E402
from qvphost import descriptors, resident_kib  # noqa: E402
from test_hello import HostTestCase  # noqa: E402

CODE = "AB1234"
CHANNEL = 5
DESCRIPTORS = 1024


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
        self.host_arguments = ("--code", CODE, "--stop-delay", "0.3", "--file-share", self.share)
        # The host gets the descriptors a person's session typically has.
        limits = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(DESCRIPTORS, limits[1]), limits[1]))
        try:
            super().setUp()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, limits)
        self.reader = qvpchannels.MessageReader()
        self.pending = []
        self.viewer = self.channel_viewer(CODE, CHANNEL, "FILE")

    def send(self, *records):
        framed = b"".join(qvpchannels.frame_message(r) for r in records)
        self.viewer.sock.settimeout(120)
        self.viewer.send_in_pieces(CHANNEL, framed)

    def answers(self, count, seconds=60.0):
        def enough():
            self.pending.extend(self.reader.feed(bytes(self.viewer.channels.pop(CHANNEL, b""))))
            return len(self.pending) >= count
        self.assertTrue(self.viewer.read_until(enough, seconds), "%d of %d answers" % (len(self.pending), count))
        taken, self.pending = self.pending[:count], self.pending[count:]
        return [qvpfiles.parse(m) for m in taken]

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
        deadline = time.monotonic() + 60
        while task_threads(pid) < 5 and time.monotonic() < deadline:
            self.viewer.read_until(lambda: False, 0.1)
        self.assertEqual(task_threads(pid), 5)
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


if __name__ == "__main__":
    import unittest
    unittest.main()
