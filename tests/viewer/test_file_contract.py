"""Files the viewer copies reach the virtual Mac through a file contract:
the viewer offers a tree of its own, the host asks the person at the Mac
where to save it (qvp_test_host's "save-to" answers the save panel), fetches
it block by block, and the saved tree equals the offered one (diff -r)."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpchannels  # noqa: E402
import qvpclipboard as cb  # noqa: E402
import qvpcontract  # noqa: E402
from test_hello import HostTestCase  # noqa: E402

CODE = "AB1234"
CHANNEL = 1
MIB = 1 << 20
CONTRACT = 9


class ContractIndexTest(unittest.TestCase):
    """The viewer's index and blocks, without a host."""

    def test_index_lists_the_folder_then_its_contents(self):
        with tempfile.TemporaryDirectory() as work:
            top = os.path.join(work, "t")
            os.makedirs(os.path.join(top, "s"))
            with open(os.path.join(top, "a"), "wb") as f:
                f.write(b"abc")
            os.symlink("a", os.path.join(top, "l"))
            index, local = qvpcontract.index_of_tree(top)
            self.assertEqual(index["native_root"], work)
            self.assertEqual([e["path"] for e in index["paths"]], ["/t", "/t/a", "/t/l", "/t/s"])
            self.assertEqual(index["paths"][1]["size"], 3)
            self.assertEqual(index["paths"][2]["dest"], "a")
            request = {"file": 1, "contract": 4, "block": 1, "size": 2, "offset": 1}
            self.assertEqual(cb.decode(qvpcontract.answer(request, local)),
                             (cb.BLOCK, {"file": 1, "contract": 4, "block": 1, "state": 0, "offset": 1,
                                         "data": b"bc"}))
            self.assertEqual(cb.decode(qvpcontract.answer(dict(request, file=7), local))[1]["state"], 3)
            raw = cb.block_request(1, 4, 1, 2, 1)
            self.assertEqual(qvpcontract.decode_request(raw), request)


class FileContractDownloadTest(HostTestCase):
    host_arguments = ("--code", CODE, "--stop-delay", "0.3")

    def setUp(self):
        super().setUp()
        self.viewer = self.channel_viewer(CODE, CHANNEL, "CLIPBOARD")
        self.reader = qvpchannels.MessageReader()
        self.seen = 0
        self.inbox = []

    def send(self, message):
        framed = qvpchannels.frame_message(message)
        self.viewer.send_in_pieces(CHANNEL, framed)

    def _collect(self):
        data = self.viewer.channels.get(CHANNEL, b"")
        if len(data) > self.seen:
            self.inbox += self.reader.feed(bytes(data[self.seen:]))
            self.seen = len(data)

    def serve(self, local, done, seconds=60):
        """Answers the host's block requests from the local files until
        `done()` holds and no request came for a while; answers the
        requests served."""
        served = []
        deadline = time.monotonic() + seconds
        quiet_since = time.monotonic()
        while time.monotonic() < deadline:
            self.viewer.read_until(lambda: self._collect() or bool(self.inbox), 0.2)
            while self.inbox:
                request = qvpcontract.decode_request(self.inbox.pop(0))
                if request is None:
                    continue
                served.append(request)
                self.send(qvpcontract.answer(request, local))
                quiet_since = time.monotonic()
            if time.monotonic() - quiet_since > 0.5 and done():
                return served
        self.fail("the download did not finish; %d requests served" % len(served))

    def test_offered_tree_is_saved_where_the_person_chose(self):
        with tempfile.TemporaryDirectory() as work:
            top = os.path.join(work, "offered", "tree")
            os.makedirs(os.path.join(top, "sub", "deeper"))
            contents = {
                "a.txt": b"the first file\n",
                "big.bin": os.urandom(3 * MIB + 123),
                "empty": b"",
                "sub/b.bin": os.urandom(70000),
                "sub/deeper/c.txt": b"deep",
            }
            for name, data in contents.items():
                with open(os.path.join(top, name), "wb") as f:
                    f.write(data)
            os.symlink("a.txt", os.path.join(top, "link"))
            os.symlink("../a.txt", os.path.join(top, "sub", "up"))
            saved = os.path.join(work, "saved")

            server = self.caps()
            self.assertEqual((server["fileContract"], server["showsDialogForFileSaving"]), (1, 1))
            self.host.command("save-to " + saved)
            # The offer goes only once the person waits for the panel: one
            # that showed before would find nobody and be cancelled.
            self.assertIsNotNone(self.host.next_event("save-to"))
            index, local = qvpcontract.index_of_tree(top)
            self.send(qvpcontract.offer(1, index, CONTRACT))
            panel = self.host.next_event("save-panel")
            self.assertEqual(panel, {"event": "save-panel", "title": "Select save destination", "name": "tree",
                                     "answered": True})

            def equal():
                return subprocess.run(["diff", "-r", saved, top], capture_output=True).returncode == 0

            served = self.serve(local, equal)
            self.assertEqual(subprocess.run(["diff", "-r", "--no-dereference", saved, top]).returncode, 0)
            self.assertEqual(os.readlink(os.path.join(saved, "sub", "up")), "../a.txt")
            # One file at a time, in blocks of at most 1 MiB at the running offset.
            self.assertTrue(all(r["contract"] == CONTRACT and r["file"] == r["block"] for r in served))
            big = local.index(os.path.join(top, "big.bin"))
            self.assertEqual([(r["offset"], r["size"]) for r in served if r["file"] == big],
                             [(0, MIB), (MIB, MIB), (2 * MIB, MIB), (3 * MIB, 123)])
            files = [r["file"] for r in served]
            self.assertEqual(files, sorted(files))

    def test_a_folder_of_many_files_is_saved_whole(self):
        with tempfile.TemporaryDirectory() as work:
            top = os.path.join(work, "offered", "many")
            for folder in range(20):
                os.makedirs(os.path.join(top, "d%02d" % folder))
                for number in range(50):
                    with open(os.path.join(top, "d%02d" % folder, "f%02d.txt" % number), "wb") as f:
                        f.write(os.urandom(number * 37))
            saved = os.path.join(work, "saved")
            self.caps()
            self.host.command("save-to " + saved)
            self.assertIsNotNone(self.host.next_event("save-to"))
            index, local = qvpcontract.index_of_tree(top)
            self.assertEqual(len(index["paths"]), 1021)
            self.send(qvpcontract.offer(1, index, CONTRACT))
            self.assertTrue(self.host.next_event("save-panel")["answered"])

            def equal():
                return subprocess.run(["diff", "-r", saved, top], capture_output=True).returncode == 0

            served = self.serve(local, equal, 120)
            # Empty files ask for nothing; every other file one block.
            self.assertEqual(len(served), 20 * 49)

    def caps(self):
        self.send(cb.client_caps({"autoSyncAvailable": 1, "fileContract": 1}))

        def arrived():
            self._collect()
            return any(qvpchannels.message_type(qvpchannels.tag_decode(m)) == cb.SERVER_CAPS for m in self.inbox)

        self.assertTrue(self.viewer.read_until(arrived, 10))
        for message in list(self.inbox):
            kind, body = cb.decode(message)
            self.inbox.remove(message)
            if kind == cb.SERVER_CAPS:
                return body["caps"]
        return {}


if __name__ == "__main__":
    unittest.main()
