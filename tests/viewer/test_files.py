"""The file channel against qvp_test_host with one share: the hello and its
capability list, the share list, a listing, a 64 MiB download with
pipelined reads checked by SHA-256, short requests of one channel beside
downloads on two others, paths that leave the share, and what the end of
a channel, a connection or the host does to the work under way."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpchannels  # noqa: E402
import qvpfiles  # noqa: E402
import qvpviewer  # noqa: E402
from test_hello import HostTestCase  # noqa: E402

CODE = "AB1234"
CHANNEL = 5
BIG_SIZE = 64 << 20
CHUNK = 256 << 10
TREE_FILE_SIZE = 100 << 20
OUTSTANDING = 4


class FileChannelTest(HostTestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zu-viewer-files-")
        # The host's log, read by the tests of what an end leaves undone.
        self.host_errors = os.path.join(self.folder, "host-errors.txt")
        self.share = os.path.join(self.folder, "share")
        os.mkdir(self.share)
        os.mkdir(os.path.join(self.folder, "secret"))
        with open(os.path.join(self.folder, "secret", "s.txt"), "w") as out:
            out.write("secret")
        os.symlink(os.path.join(self.folder, "secret"), os.path.join(self.share, "out"))
        with open(os.path.join(self.share, "small.txt"), "wb") as out:
            out.write(b"hello")
        self.host_arguments = ("--code", CODE, "--stop-delay", "0.3", "--file-share", self.share)
        super().setUp()
        self.reader = qvpchannels.MessageReader()
        self.pending = []

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self):
        return self.channel_viewer(CODE, CHANNEL, "FILE")

    def send(self, viewer, *records):
        viewer.send_data(CHANNEL, b"".join(qvpchannels.frame_message(r) for r in records))

    def answers(self, viewer, count, seconds=10.0):
        """The next `count` answers, parsed."""
        def enough():
            self.pending.extend(self.reader.feed(bytes(viewer.channels.pop(CHANNEL, b""))))
            return len(self.pending) >= count
        self.assertTrue(viewer.read_until(enough, seconds))
        taken, self.pending = self.pending[:count], self.pending[count:]
        return [qvpfiles.parse(m) for m in taken]

    def ask(self, viewer, record):
        self.send(viewer, record)
        return self.answers(viewer, 1)[0]

    def test_hello_shares_and_listing(self):
        viewer = self.start()
        code, ident, fields = self.ask(viewer, qvpfiles.hello(1))
        self.assertEqual((code, ident), (qvpfiles.HELLO_REPLY, 1))
        self.assertEqual(fields["version"], 1)
        self.assertEqual(fields["codes"], [10, 12, 14, 18, 30, 32, 34, 36, 40, 42, 50, 60, 61, 64, 62, 65, 66, 67, 68])
        self.assertEqual(fields["separator"], ord("/"))

        code, ident, fields = self.ask(viewer, qvpfiles.list_shares(2))
        self.assertEqual((code, ident), (qvpfiles.SHARE_LIST, 2))
        self.assertEqual(fields["shares"], [{"name": "Share", "normalized": self.share, "flags": 3,
                                             "path": self.share}])

        code, _, fields = self.ask(viewer, qvpfiles.path_record(qvpfiles.OPEN_DIR, 3, self.share))
        self.assertEqual((code, fields["status"]), (qvpfiles.OPEN_DIR_REPLY, 0))
        code, _, listing = self.ask(viewer, qvpfiles.read_dir(4, fields["handle"], 100))
        self.assertEqual((code, listing["status"]), (qvpfiles.READ_DIR_REPLY, 0))
        entries = {e["name"]: e for e in listing["entries"]}
        self.assertEqual(sorted(entries), ["out", "small.txt"])
        self.assertEqual(entries["small.txt"]["kind"], 2)
        self.assertEqual(entries["small.txt"]["size"], 5)
        self.assertEqual(entries["small.txt"]["flags"] & 0x61, 0x61)
        # The link leads out of the share: no target kind is told.
        self.assertEqual(entries["out"]["kind"], 3)
        self.assertFalse(entries["out"]["flags"] & qvpfiles.ENTRY_LINK_TARGET)
        _, _, end = self.ask(viewer, qvpfiles.read_dir(5, fields["handle"], 100))
        self.assertEqual(end["status"], -2)

        # Paths that leave the share.
        escapes = [os.path.join(self.share, "..", "secret", "s.txt"), self.share + "\\..\\secret\\s.txt",
                   os.path.join(self.share, "out", "s.txt"), self.share + "X/s.txt"]
        for index, path in enumerate(escapes):
            code, _, fields = self.ask(viewer, qvpfiles.open_file(10 + index, path))
            self.assertEqual(code, qvpfiles.OPEN_FILE_REPLY, path)
            self.assertIn(fields["status"], (-4, -5), path)
            self.assertEqual(fields["handle"], 0, path)
        viewer.end(channels=(CHANNEL,))
        self.assertStopped(-10108)

    def test_download_with_pipelined_reads(self):
        path = os.path.join(self.share, "big.bin")
        digest = hashlib.sha256()
        with open(path, "wb") as out:
            block = os.urandom(1 << 20)
            for index in range(BIG_SIZE >> 20):
                chunk = bytes([index & 0xFF]) + block[1:]
                digest.update(chunk)
                out.write(chunk)
        viewer = self.start()
        code, _, opened = self.ask(viewer, qvpfiles.open_file(1, path))
        self.assertEqual((code, opened["status"], opened["size"]), (qvpfiles.OPEN_FILE_REPLY, 0, BIG_SIZE))
        handle = opened["handle"]

        started = time.monotonic()
        received = hashlib.sha256()
        next_offset = 0
        in_flight = {}
        ident = 100
        got = 0
        while got < BIG_SIZE:
            while len(in_flight) < OUTSTANDING and next_offset < BIG_SIZE:
                in_flight[ident] = next_offset
                self.send(viewer, qvpfiles.read_file(ident, handle, next_offset, CHUNK))
                ident += 1
                next_offset += CHUNK
            code, answered, fields = self.answers(viewer, 1, 30.0)[0]
            self.assertEqual(code, qvpfiles.READ_FILE_REPLY)
            # Answers come in request order; each read here is whole.
            self.assertEqual(answered, min(in_flight))
            self.assertEqual(in_flight.pop(answered), got)
            self.assertEqual(fields["status"], 0)
            self.assertEqual(len(fields["data"]), CHUNK)
            received.update(fields["data"])
            got += len(fields["data"])
        seconds = time.monotonic() - started
        self.assertEqual(received.hexdigest(), digest.hexdigest())
        sys.stderr.write("64 MiB in %.2f s (%.1f MB/s)\n" % (seconds, BIG_SIZE / seconds / 1e6))

        _, _, end = self.ask(viewer, qvpfiles.read_file(ident, handle, BIG_SIZE, CHUNK))
        self.assertEqual(end["status"], -2)
        code, _, closed = self.ask(viewer, qvpfiles.close_file(ident + 1, handle))
        self.assertEqual((code, closed["status"]), (qvpfiles.STATUS, 0))
        viewer.end(channels=(CHANNEL,))
        self.assertStopped(-10108)


    def upload(self, viewer, ident, local):
        """Streams the local tree as a receive session's records."""
        name = os.path.basename(local)
        if os.path.islink(local):
            self.send(viewer, qvpfiles.create_item(ident, 1, name, target=os.readlink(local)))
        elif os.path.isdir(local):
            self.send(viewer, qvpfiles.create_item(ident, 2, name))
            for entry in sorted(os.listdir(local)):
                self.upload(viewer, ident, os.path.join(local, entry))
            self.send(viewer, qvpfiles.record(qvpfiles.LEVEL_UP, ident))
        else:
            size = os.path.getsize(local)
            self.send(viewer, qvpfiles.create_item(ident, 0, name, size=size))
            with open(local, "rb") as source:
                while True:
                    block = source.read(65536)
                    if not block:
                        break
                    self.send(viewer, qvpfiles.file_data(ident, block))

    def test_tree_goes_up_and_comes_back(self):
        source = os.path.join(self.folder, "src")
        os.makedirs(os.path.join(source, "empty"))
        os.makedirs(os.path.join(source, "sub", "deep", "empty2"))
        with open(os.path.join(source, "top.txt"), "wb") as out:
            out.write(b"top")
        with open(os.path.join(source, "sub", "zero"), "wb"):
            pass
        with open(os.path.join(source, "sub", "file.bin"), "wb") as out:
            block = os.urandom(1 << 20)
            for index in range(TREE_FILE_SIZE >> 20):
                out.write(bytes([index & 0xFF]) + block[1:])
        os.symlink("file.bin", os.path.join(source, "sub", "link"))
        os.symlink("../top.txt", os.path.join(source, "sub", "uplink"))
        os.mkdir(os.path.join(self.share, "up"))
        viewer = self.start()

        self.send(viewer, qvpfiles.path_record(qvpfiles.START_RECEIVE, 70, os.path.join(self.share, "up")))
        # 100 MiB written to disk by a sanitized host: on a loaded machine
        # the host can take more than the usual 5 s to take a block.
        viewer.sock.settimeout(30.0)
        self.upload(viewer, 70, source)
        viewer.sock.settimeout(5.0)
        code, ident, finished = self.ask(viewer, qvpfiles.record(qvpfiles.SESSION_FINISH, 70))
        self.assertEqual((code, ident, finished["status"]), (qvpfiles.STATUS, 70, 0))

        # Back down into a fresh folder, rebuilt from the session's records.
        back = os.path.join(self.folder, "back")
        os.mkdir(back)
        self.send(viewer, qvpfiles.start_send(71, [os.path.join(self.share, "up", "src")]))
        folders = [back]
        current = None
        while True:
            code, ident, fields = self.answers(viewer, 1, 60.0)[0]
            self.assertEqual(ident, 71)
            if code == qvpfiles.SESSION_FINISH:
                break
            self.assertNotEqual(code, qvpfiles.STATUS, fields)
            if code == qvpfiles.CREATE_ITEM:
                path = os.path.join(folders[-1], fields["name"])
                if current:
                    current.close()
                    current = None
                if fields["kind"] == 2:
                    os.mkdir(path)
                    folders.append(path)
                elif fields["kind"] == 1:
                    os.symlink(fields["target"], path)
                else:
                    current = open(path, "wb")
            elif code == qvpfiles.FILE_DATA:
                self.assertLessEqual(len(fields["data"]), 65536)
                current.write(fields["data"])
            elif code == qvpfiles.LEVEL_UP:
                folders.pop()
        if current:
            current.close()
        self.assertEqual(folders, [back])
        compared = subprocess.run(["diff", "-r", "--no-dereference", source, os.path.join(back, "src")],
                                  capture_output=True, text=True)
        self.assertEqual(compared.returncode, 0, compared.stdout + compared.stderr)
        viewer.end(channels=(CHANNEL,))
        self.assertStopped(-10108)

    def test_an_upload_cut_off_leaves_no_short_file(self):
        # The viewer goes in the middle of a file: the whole files before it
        # and an empty one stay; the one that got 2 of its 5 MiB does not
        # stay under its name, whether the channel closes or the connection
        # ends.
        for ending in ("channel", "connection"):
            with self.subTest(ending=ending):
                destination = os.path.join(self.share, "cut-" + ending)
                os.mkdir(destination)
                viewer = self.start()
                self.send(viewer, qvpfiles.path_record(qvpfiles.START_RECEIVE, 80, destination),
                          qvpfiles.create_item(80, 0, "whole.txt", size=5), qvpfiles.file_data(80, b"whole"),
                          qvpfiles.create_item(80, 0, "empty", size=0),
                          qvpfiles.create_item(80, 0, "five.bin", size=5 << 20))
                for _ in range(4):
                    self.send(viewer, qvpfiles.file_data(80, os.urandom(512 << 10)))
                # Everything before it has been handled once the hello is
                # answered.
                code, _, _ = self.ask(viewer, qvpfiles.hello(81))
                self.assertEqual(code, qvpfiles.HELLO_REPLY)
                self.assertEqual(os.path.getsize(os.path.join(destination, "five.bin")), 2 << 20)
                if ending == "channel":
                    viewer.close_channel(CHANNEL)
                    viewer.end()
                else:
                    viewer.close()
                self.assertIsNotNone(self.host.next_event("stopped"))
                self.assertEqual(sorted(os.listdir(destination)), ["empty", "whole.txt"])
                with open(os.path.join(destination, "whole.txt"), "rb") as whole:
                    self.assertEqual(whole.read(), b"whole")

    def test_short_requests_are_answered_while_eight_downloads_go_on(self):
        # Eight downloads of a large file over two channels hold every
        # thread a send session may have, and the viewer takes its data as
        # a slow link does (about 2 MiB/s, a small receive buffer): a third
        # channel's path statistics and its read of a 5-byte file are still
        # answered within a few seconds, while the downloads go on.
        large = os.path.join(self.share, "large.bin")
        with open(large, "wb") as out:
            for _ in range(64):
                out.write(os.urandom(1 << 20))
        viewer = self.channel_viewer(CODE, CHANNEL, "FILE", receive_buffer=64 << 10)
        results = qvpviewer.CODES["OpenChannelResult"]
        for number in (6, 7):
            viewer.open_channel(number, "FILE")
        self.assertTrue(viewer.read_until(lambda: len(viewer.bodies(results)) >= 3, 30))
        received = {CHANNEL: 0, 6: 0}
        browser = qvpchannels.MessageReader()
        answers = {}

        def take(seconds):
            """Reads at about 2 MiB/s for `seconds`: the downloads' bytes
            are counted, the browser's answers kept."""
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                viewer.read_slowly(32 << 10, 0.02)
                time.sleep(0.01)
                for number in received:
                    received[number] += len(viewer.channels.pop(number, b""))
                for message in browser.feed(bytes(viewer.channels.pop(7, b""))):
                    code, ident, fields = qvpfiles.parse(message)
                    if code != qvpfiles.PATH_STATS_REPLY or fields["finished"]:
                        answers[ident] = (time.monotonic(), code, fields)

        for number, first in ((CHANNEL, 1), (6, 11)):
            viewer.send_data(number, b"".join(qvpchannels.frame_message(qvpfiles.start_send(ident, [large]))
                                              for ident in range(first, first + 4)))
        take(3)
        self.assertTrue(all(count > 0 for count in received.values()), received)
        before = dict(received)
        asked = time.monotonic()
        # The first file a channel opens has handle 1: the read goes with
        # the open.
        viewer.send_data(7, b"".join(qvpchannels.frame_message(r) for r in (
            qvpfiles.path_record(qvpfiles.PATH_STATS, 21, self.share),
            qvpfiles.open_file(22, os.path.join(self.share, "small.txt")), qvpfiles.read_file(23, 1, 0, 5))))
        deadline = asked + 30
        while not {21, 22, 23} <= set(answers) and time.monotonic() < deadline:
            take(0.1)
        waited = {ident: round(answers[ident][0] - asked, 2) for ident in (21, 22, 23) if ident in answers}
        sys.stderr.write("\nbeside eight downloads: statistics, open and read answered after %s s\n" % waited)
        self.assertEqual(sorted(waited), [21, 22, 23])
        self.assertEqual((answers[21][1], answers[21][2]["files"]), (qvpfiles.PATH_STATS_REPLY, 2))
        self.assertEqual((answers[22][1], answers[22][2]["status"], answers[22][2]["handle"]),
                         (qvpfiles.OPEN_FILE_REPLY, 0, 1))
        self.assertEqual((answers[23][1], answers[23][2]["data"]), (qvpfiles.READ_FILE_REPLY, b"hello"))
        # A few seconds: what the host's socket holds already (up to 4 MiB
        # over loopback) still goes first, at the viewer's pace.
        self.assertLess(max(waited.values()), 10.0)
        # The downloads went on meanwhile, on both channels.
        self.assertTrue(all(received[number] > before[number] for number in received), (before, received))

    def test_an_end_does_not_wait_for_a_send_sessions_paths(self):
        # A send session of many paths: the host admits each into the share
        # before anything is sent, the last one refused (and logged) for
        # its "..". The session is ended while its paths are being admitted,
        # by the channel closing, the viewer leaving or the host's own end:
        # that end cancels the session at once, so the last path is never
        # reached; an end that waited for the whole list would let the
        # refusal through first.
        last = os.path.join(self.share, "..", "the-last-of-the-list")
        paths = [os.path.join(self.share, "p%06d" % i) for i in range(100000)] + [last]
        request = qvpchannels.frame_message(qvpfiles.start_send(90, paths))
        ticks = os.sysconf("SC_CLK_TCK")
        for ending in ("channel", "connection", "host"):
            with self.subTest(ending=ending):
                viewer = self.start()
                viewer.sock.settimeout(120)
                viewer.send_in_pieces(CHANNEL, request)
                # The session's thread has spent a tenth of a second of
                # processor time on the list: its admission is under way.
                deadline = time.monotonic() + 120
                while task_thread_seconds(self.host.process.pid, ticks) < 0.1:
                    self.assertLess(time.monotonic(), deadline, "no thread works on the session")
                    time.sleep(0.02)
                if ending == "channel":
                    viewer.close_channel(CHANNEL)
                    viewer.end()
                elif ending == "connection":
                    viewer.close()
                if ending == "host":
                    self.assertEqual(self.host.close(), 0)
                else:
                    self.assertIsNotNone(self.host.next_event("stopped", timeout=120))
                with open(self.host_errors, errors="replace") as errors:
                    log = errors.read()
                self.assertNotIn("the-last-of-the-list", log)


def task_thread_seconds(pid, ticks):
    """The processor time the file server's task threads of process `pid`
    have had, in seconds."""
    seconds = 0.0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as comm:
                name = comm.read().strip()
            with open("/proc/%d/task/%s/stat" % (pid, task)) as stat:
                fields = stat.read().rpartition(")")[2].split()
        except OSError:
            continue
        # After the name in parentheses: utime and stime are the 14th and
        # 15th fields of the line.
        if name == "ThreadTask":
            seconds += (int(fields[11]) + int(fields[12])) / ticks
    return seconds


if __name__ == "__main__":
    import unittest
    unittest.main()
