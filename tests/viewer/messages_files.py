"""The file channel's requests against qvp_test_host with one share,
checked in the answers and on disk: writing into an open file, icons and
their indexes, closing a listing twice, creating folders, deleting and
moving inside the share and out of it, path statistics, cancelling a
running send session and an unknown one, and record codes the host does
not serve."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpfiles  # noqa: E402
import qvpmodule  # noqa: E402
from qvpfiles import int32, record  # noqa: E402
from qvpmodule import QUIET, WAIT  # noqa: E402
from qvpviewer import decode_varint, encode_string, encode_varint  # noqa: E402

CHANNEL = 5
ICON_REPLY = 20
WRITE_FILE_REPLY = 15
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
OK, FAIL, BAD_HANDLE, DENIED, INVALID, UNKNOWN, EXISTS, NO_SUCH_FILE, NOT_FOUND, CANCELLED = (
    0, -1, -3, -4, -5, -6, -8, -9, -12, -14)
CREATE_NEW, READ, WRITE = 0, 1, 2


def write_file(ident, handle, offset, data):
    return record(qvpfiles.WRITE_FILE, ident, int32(handle) + encode_varint(offset) + encode_varint(len(data)) + data)


def create_dir(ident, path, intermediates):
    return record(qvpfiles.CREATE_DIR, ident, encode_string(path) + bytes([intermediates]))


def move(ident, source, destination):
    return record(qvpfiles.MOVE, ident, encode_string(source) + encode_string(destination))


def parse(message):
    """(code, id, fields) of an answer, the icon and write answers too."""
    code = message[0]
    if code not in (ICON_REPLY, WRITE_FILE_REPLY):
        return qvpfiles.parse(message)
    ident, offset = decode_varint(message, 1)
    if code == WRITE_FILE_REPLY:
        status = struct.unpack_from("<i", message, offset)[0]
        count, _ = decode_varint(message, offset + 4)
        return code, ident, {"status": status, "count": count}
    flags, offset = decode_varint(message, offset)
    index, offset = decode_varint(message, offset)
    fields = {"flags": flags, "index": index, "png": None}
    if flags & 2:
        fields["png"], offset = qvpfiles.read_blob(message, offset)
    return code, ident, fields


def png_size(data):
    """(width, height) of a PNG's header."""
    if not data.startswith(PNG_SIGNATURE) or data[12:16] != b"IHDR":
        raise AssertionError("not a PNG")
    return struct.unpack(">II", data[16:24])


class FileMessagesTest(qvpmodule.ModuleTestCase):
    def prepare(self):
        self.share = os.path.join(self.directory, "share")
        self.outside = os.path.join(self.directory, "outside")
        os.makedirs(os.path.join(self.share, "folder", "inner"))
        os.mkdir(self.outside)
        self.put("small.txt", b"hello")
        self.put("folder/a.bin", b"a" * 10)
        self.put("folder/inner/b.bin", b"b" * 20)
        os.symlink("a.bin", os.path.join(self.share, "folder", "link"))
        with open(os.path.join(self.outside, "keep.txt"), "wb") as out:
            out.write(b"keep")
        return ("--file-share", self.share)

    def setUp(self):
        super().setUp()
        self.admit()
        self.open(CHANNEL, "FILE")
        self.taken = 0

    def put(self, name, data):
        with open(os.path.join(self.share, name), "wb") as out:
            out.write(data)

    def path(self, name):
        return os.path.join(self.share, name)

    def read(self, name):
        with open(self.path(name), "rb") as source:
            return source.read()

    def answers(self, count, seconds=WAIT):
        """The next `count` answers, parsed."""
        got = self.wait_for(CHANNEL, self.taken + count, seconds)[self.taken:self.taken + count]
        self.taken += count
        return [parse(m) for m in got]

    def ask(self, request):
        self.send(CHANNEL, request)
        return self.answers(1)[0]

    def status(self, request):
        """(id, status, path) of the Status that answers `request`."""
        code, ident, fields = self.ask(request)
        self.assertEqual(code, qvpfiles.STATUS, fields)
        self.assertIsNone(fields["message"])
        return ident, fields["status"], fields["path"]

    def nothing_more(self):
        self.listen(QUIET)
        extra = self.messages(CHANNEL)[self.taken:]
        if extra:
            self.fail("more answers: %r" % [parse(m)[:2] for m in extra])

    def tearDown(self):
        if self.viewer:
            self.assertEqual(self.errors(), [])
            self.viewer.end([CHANNEL])

    def test_write_into_open_files(self):
        code, _, opened = self.ask(qvpfiles.open_file(1, self.path("new.bin"), access=WRITE, mode=CREATE_NEW))
        self.assertEqual((code, opened["status"], opened["size"]), (qvpfiles.OPEN_FILE_REPLY, OK, 0))
        handle = opened["handle"]
        _, _, reading = self.ask(qvpfiles.open_file(2, self.path("small.txt"), access=READ))
        # (handle, offset, data, status, count written)
        cases = [
            (handle, 0, b"hello", OK, 5),
            (handle, 10, b"world", OK, 5),
            (handle, 2, b"LL", OK, 2),
            (handle, 0, b"", OK, 0),
            # A file open for reading takes no write: -1, as any failed write.
            (reading["handle"], 0, b"x", FAIL, 0),
            (99, 0, b"lost", FAIL, 0),
        ]
        for ident, (target, offset, data, status, count) in enumerate(cases, start=10):
            with self.subTest(handle=target, offset=offset, data=data):
                code, answered, fields = self.ask(write_file(ident, target, offset, data))
                self.assertEqual((code, answered), (WRITE_FILE_REPLY, ident))
                self.assertEqual((fields["status"], fields["count"]), (status, count))
        self.assertEqual(self.status(qvpfiles.close_file(20, handle)), (20, OK, None))
        self.assertEqual(self.read("new.bin"), b"heLLo\0\0\0\0\0world")
        self.assertEqual(self.read("small.txt"), b"hello")

    def test_icons(self):
        # (path, flags, index, new image): a kind's image is sent once, then
        # named by its index.
        cases = [
            (self.path("small.txt"), 3, 0, True),
            (self.path("folder"), 3, 1, True),
            (self.path("small.txt"), 1, 0, False),
            # Another kind of file (a document), another image.
            (self.path("folder/a.bin"), 3, 2, True),
            (self.path("folder/inner"), 1, 1, False),
        ]
        for ident, (path, flags, index, image) in enumerate(cases, start=1):
            with self.subTest(path=path):
                code, answered, fields = self.ask(qvpfiles.path_record(qvpfiles.GET_ICON, ident, path))
                self.assertEqual((code, answered), (ICON_REPLY, ident))
                self.assertEqual((fields["flags"], fields["index"]), (flags, index))
                if image:
                    self.assertEqual(png_size(fields["png"]), (32, 32))
                else:
                    self.assertIsNone(fields["png"])
        # Refused paths are answered with a status and the path.
        escapes = [(os.path.join(self.outside, "keep.txt"), DENIED), (self.share + "/folder/../small.txt", INVALID)]
        for ident, (path, status) in enumerate(escapes, start=10):
            with self.subTest(path=path):
                self.assertEqual(self.status(qvpfiles.path_record(qvpfiles.GET_ICON, ident, path)),
                                 (ident, status, path))

    def test_listing_closed_twice(self):
        code, _, opened = self.ask(qvpfiles.path_record(qvpfiles.OPEN_DIR, 1, self.share))
        self.assertEqual((code, opened["status"]), (qvpfiles.OPEN_DIR_REPLY, OK))
        close = lambda ident, handle: record(qvpfiles.CLOSE_DIR, ident, int32(handle))  # noqa: E731
        cases = [(opened["handle"], OK), (opened["handle"], BAD_HANDLE), (0, BAD_HANDLE), (-5, BAD_HANDLE)]
        for ident, (handle, status) in enumerate(cases, start=2):
            with self.subTest(handle=handle):
                self.assertEqual(self.status(close(ident, handle)), (ident, status, None))
        # A closed listing reads nothing.
        _, _, listing = self.ask(qvpfiles.read_dir(9, opened["handle"], 10))
        self.assertEqual((listing["status"], listing["entries"]), (BAD_HANDLE, []))

    def test_create_delete_and_move(self):
        outside_new = os.path.join(self.outside, "new")
        # (request, status, path in the answer, then on disk: must exist,
        # must not exist)
        cases = [
            ("create a folder", create_dir(1, self.path("made"), 0), OK, self.path("made"),
             ["made"], []),
            ("create it again", create_dir(2, self.path("made"), 0), EXISTS, self.path("made"), ["made"], []),
            ("create below a missing folder", create_dir(3, self.path("x/y/z"), 0), NO_SUCH_FILE,
             self.path("x/y/z"), [], ["x"]),
            ("create with the folders between", create_dir(4, self.path("x/y/z"), 1), OK, self.path("x/y/z"),
             ["x/y/z"], []),
            ("create outside the share", create_dir(5, outside_new, 1), DENIED, outside_new, [], []),
            ("create through ..", create_dir(6, self.path("made/../up"), 1), INVALID, self.path("made/../up"),
             [], ["up"]),
            ("delete a file", qvpfiles.path_record(qvpfiles.DELETE, 10, self.path("small.txt")), OK,
             self.path("small.txt"), [], ["small.txt"]),
            ("delete a missing file", qvpfiles.path_record(qvpfiles.DELETE, 11, self.path("small.txt")),
             NO_SUCH_FILE, self.path("small.txt"), [], []),
            ("delete a folder with its contents", qvpfiles.path_record(qvpfiles.DELETE, 12, self.path("x")), OK,
             self.path("x"), [], ["x"]),
            ("delete the share itself", qvpfiles.path_record(qvpfiles.DELETE, 13, self.share), DENIED, self.share,
             ["folder"], []),
            ("delete outside the share",
             qvpfiles.path_record(qvpfiles.DELETE, 14, os.path.join(self.outside, "keep.txt")), DENIED,
             os.path.join(self.outside, "keep.txt"), [], []),
            ("delete through ..", qvpfiles.path_record(qvpfiles.DELETE, 15, self.path("made/../folder")), INVALID,
             self.path("made/../folder"), ["folder/a.bin"], []),
            ("rename", move(20, self.path("folder/a.bin"), self.path("made/a2.bin")), OK, None,
             ["made/a2.bin"], ["folder/a.bin"]),
            ("move onto an existing file", move(21, self.path("made/a2.bin"), self.path("folder/inner/b.bin")),
             EXISTS, self.path("folder/inner/b.bin"), ["made/a2.bin", "folder/inner/b.bin"], []),
            ("move onto a folder", move(22, self.path("made/a2.bin"), self.path("folder/inner")), EXISTS,
             self.path("folder/inner"), ["made/a2.bin"], []),
            ("move out of the share", move(23, self.path("made/a2.bin"), outside_new), DENIED,
             self.path("made/a2.bin"), ["made/a2.bin"], []),
            ("move into the share from outside", move(24, os.path.join(self.outside, "keep.txt"),
                                                      self.path("kept.txt")), DENIED,
             os.path.join(self.outside, "keep.txt"), [], ["kept.txt"]),
            ("move a missing file", move(25, self.path("gone"), self.path("there")), NO_SUCH_FILE,
             self.path("gone"), [], ["there"]),
            ("move a folder", move(26, self.path("folder"), self.path("made/folder")), OK, None,
             ["made/folder/inner/b.bin", "made/folder/link"], ["folder"]),
        ]
        for request_name, request, status, path, present, absent in cases:
            with self.subTest(request=request_name):
                ident = decode_varint(request, 1)[0]
                self.assertEqual(self.status(request), (ident, status, path))
                for name in present:
                    self.assertTrue(os.path.lexists(self.path(name)), name)
                for name in absent:
                    self.assertFalse(os.path.lexists(self.path(name)), name)
        self.assertEqual(self.read("made/folder/inner/b.bin"), b"b" * 20)
        self.assertEqual(self.read("made/a2.bin"), b"a" * 10)
        self.assertEqual(sorted(os.listdir(self.outside)), ["keep.txt"])
        self.assertTrue(os.path.isdir(self.share))

    def test_path_statistics(self):
        # (path, total bytes, files, folders, links)
        cases = [
            (self.path("folder"), 30, 2, 2, 1),
            (self.path("small.txt"), 5, 1, 0, 0),
            (self.path("folder/link"), 0, 0, 0, 1),
            (self.share, 35, 3, 3, 1),
        ]
        for ident, (path, total, files, folders, links) in enumerate(cases, start=1):
            with self.subTest(path=path):
                self.send(CHANNEL, qvpfiles.path_record(qvpfiles.PATH_STATS, ident, path))
                # Progress may come first; the final answer says finished.
                finished = None
                while not finished:
                    code, answered, fields = self.answers(1)[0]
                    self.assertEqual((code, answered), (qvpfiles.PATH_STATS_REPLY, ident), fields)
                    finished = fields["finished"]
                self.assertEqual((fields["total_bytes"], fields["files"], fields["forks"], fields["folders"],
                                  fields["links"]), (total, files, 0, folders, links))
        # A path refused names none; a walk that fails names where.
        refused = [(os.path.join(self.outside, "keep.txt"), DENIED, None),
                   (self.path("missing"), FAIL, self.path("missing"))]
        for ident, (path, status, named) in enumerate(refused, start=10):
            with self.subTest(path=path):
                self.assertEqual(self.status(qvpfiles.path_record(qvpfiles.PATH_STATS, ident, path)),
                                 (ident, status, named))

    def test_cancel_sessions(self):
        big = self.path("big.bin")
        with open(big, "wb") as out:
            out.truncate(256 << 20)
        self.assertEqual(self.status(record(qvpfiles.CANCEL_SESSION, 40)), (40, NOT_FOUND, None))

        # The viewer stops reading after the first file data: the session
        # waits for room in the channel when the cancel comes.
        self.send(CHANNEL, qvpfiles.start_send(41, [big]))
        code, ident, stats = self.answers(1)[0]
        self.assertEqual((code, ident, stats), (qvpfiles.SESSION_STATS, 41, {}))
        code, ident, item = self.answers(1)[0]
        self.assertEqual((code, ident, item["name"], item["size"]), (qvpfiles.CREATE_ITEM, 41, "big.bin", 256 << 20))
        self.assertEqual(self.answers(1)[0][0], qvpfiles.FILE_DATA)
        self.send(CHANNEL, record(qvpfiles.CANCEL_SESSION, 41))
        received = 0
        while True:
            code, ident, fields = self.answers(1)[0]
            self.assertEqual(ident, 41)
            if code != qvpfiles.FILE_DATA:
                break
            received += len(fields["data"])
        self.assertEqual((code, fields["status"], fields["path"]), (qvpfiles.STATUS, CANCELLED, None))
        self.assertLess(received, 128 << 20)
        # Nothing more of that session, and it is not known any more.
        self.nothing_more()
        self.assertEqual(self.status(record(qvpfiles.CANCEL_SESSION, 41)), (41, NOT_FOUND, None))

        # The viewer's own status about a session ends it without an answer.
        self.send(CHANNEL, qvpfiles.start_send(43, [big]))
        self.assertEqual([code for code, _, _ in self.answers(3)],
                         [qvpfiles.SESSION_STATS, qvpfiles.CREATE_ITEM, qvpfiles.FILE_DATA])
        message = encode_varint(1) + encode_string("disk full")
        self.send(CHANNEL, record(qvpfiles.STATUS, 43, encode_varint(-1) + message))
        # Its data stops; the cancel after it finds nothing.
        self.send(CHANNEL, record(qvpfiles.CANCEL_SESSION, 43))
        while True:
            code, ident, fields = self.answers(1)[0]
            self.assertEqual(ident, 43)
            if code != qvpfiles.FILE_DATA:
                break
        self.assertEqual((code, fields["status"]), (qvpfiles.STATUS, NOT_FOUND))
        self.nothing_more()

        # A session that has finished is not known either.
        self.send(CHANNEL, qvpfiles.start_send(42, [self.path("small.txt")]))
        kinds = [code for code, _, _ in self.answers(4)]
        self.assertEqual(kinds, [qvpfiles.SESSION_STATS, qvpfiles.CREATE_ITEM, qvpfiles.FILE_DATA,
                                 qvpfiles.SESSION_FINISH])
        self.assertEqual(self.status(record(qvpfiles.CANCEL_SESSION, 42)), (42, NOT_FOUND, None))

    def test_codes_the_host_does_not_serve(self):
        # Codes without a record, the host's own answers, and a code byte
        # alone (its id read as 0).
        cases = [(record(99, 7), 7), (record(0, 8), 8), (record(255, -3), -3), (record(qvpfiles.HELLO_REPLY, 9), 9),
                 (record(qvpfiles.OPEN_FILE_REPLY, 10, int32(0) * 2), 10), (bytes([77]), 0), (b"", 0)]
        for request, ident in cases:
            with self.subTest(request=request.hex()):
                self.assertEqual(self.status(request), (ident, UNKNOWN, None))
        self.nothing_more()


if __name__ == "__main__":
    unittest.main()
