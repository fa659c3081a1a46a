"""The clipboard channel against qvp_test_host: the host's clipboard module
over the virtual Mac's pasteboard, with another application on that Mac
played by the host's "copy-..." and "paste-text" commands."""

import hashlib
import os
import plistlib
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpchannels  # noqa: E402
import qvpclipboard as cb  # noqa: E402
import qvphost  # noqa: E402
from qvpviewer import CODES, decode_string, decode_varint  # noqa: E402
from test_hello import HostTestCase  # noqa: E402

CODE = "AB1234"
CHANNEL = 1
MIB = 1 << 20


class ClipboardCodingTest(unittest.TestCase):
    """The viewer's coding against the description's worked examples."""

    def test_worked_examples(self):
        self.assertEqual(cb.close(-1).hex(), "00101001")
        self.assertEqual(cb.bare(cb.PROPOSAL_NEW).hex(), "0012")
        self.assertTrue(cb.data(1, [("a", b"hi")]).hex().endswith("2c0e08026116046869"))
        self.assertEqual(cb.decode(bytes.fromhex("000810022c0e08026116046869")),
                         (cb.DATA, {"transaction": 1, "items": [("a", b"hi")]}))
        with self.assertRaises(ValueError):
            cb.decode(bytes.fromhex("0000180261200218026220021802" "63"))


class ClipboardChannelTest(HostTestCase):
    host_arguments = ("--code", CODE, "--stop-delay", "0.3")
    # As the bounds of a viewer that never reads are checked (see
    # tests/e2e/test_bounds.py).
    descriptor_limit = 1024

    def setUp(self):
        super().setUp()
        self.viewer = self.channel_viewer(CODE, CHANNEL, "CLIPBOARD")
        self.reader = qvpchannels.MessageReader()
        self.inbox = []
        self.seen = 0

    def send(self, message):
        self.viewer.send_data(CHANNEL, qvpchannels.frame_message(message))

    def _collect(self):
        data = self.viewer.channels.get(CHANNEL, b"")
        if len(data) > self.seen:
            self.inbox += [cb.decode(m) for m in self.reader.feed(bytes(data[self.seen:]))]
            self.seen = len(data)

    def expect(self, kind, seconds=10.0):
        """The next message of the kind; messages of other kinds before it
        are dropped."""
        def arrived():
            self._collect()
            while self.inbox and self.inbox[0][0] != kind:
                self.inbox.pop(0)
            return bool(self.inbox)
        self.assertTrue(self.viewer.read_until(arrived, seconds), "no message of type %d" % kind)
        return self.inbox.pop(0)[1]

    def nothing_of(self, kind, seconds):
        """True when no message of the kind comes within `seconds`."""
        def arrived():
            self._collect()
            return any(k == kind for k, _ in self.inbox)
        return not self.viewer.read_until(arrived, seconds)

    def wait_for_type(self, kind, seconds=10.0):
        """Asks the host for the pasteboard's types until `kind` is among
        them (the viewer's messages reach the pasteboard in their own time)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.host.command("types")
            event = self.host.next_event("types")
            if event and kind in event["types"]:
                return
            self.viewer.read_until(lambda: False, 0.05)
        self.fail("%s never reached the pasteboard" % kind)

    def caps(self, **caps):
        self.send(cb.client_caps(caps))
        server = self.expect(cb.SERVER_CAPS)["caps"]
        self.assertEqual(len(server), 6)
        self.assertEqual((server["fileContract"], server["showsDialogForFileSaving"], server["files"]), (1, 1, 0))
        return server

    def test_viewer_copy_is_pasted_on_the_mac(self):
        server = self.caps(autoSyncAvailable=1, fileContract=1)
        self.assertEqual(server["autoSyncAvailable"], 1)
        self.assertEqual(server["supportsPromises"], 1)
        self.send(cb.promises(1, [(cb.TEXT, b"")]))
        self.wait_for_type(cb.TEXT)
        # Another application pastes: the host asks for the promised text now.
        self.host.command("paste-text")
        request = self.expect(cb.DATA_REQUEST)
        self.assertEqual(request, {"transaction": 1, "items": [(cb.TEXT, b"")]})
        self.send(cb.data(1, [(cb.TEXT, b"hi")]))
        self.assertEqual(self.host.next_event("pasted"), {"event": "pasted", "text": "hi"})
        self.assertEqual(self.expect(cb.STATUS), {"transaction": 1, "status": 0})
        # The viewer's own clipboard does not come back to it (the pasteboard
        # is watched every 1.5 s).
        self.assertTrue(self.nothing_of(cb.PROMISES, 2.0))

    def test_a_paste_waiting_for_a_viewer_that_goes_ends_at_once(self):
        # A program pastes the viewer's promised text; the viewer goes
        # instead of sending it: the paste ends without it at once, not
        # after the keeper's whole wait, and the main thread is free again.
        self.caps(autoSyncAvailable=1)
        self.send(cb.promises(1, [(cb.TEXT, b"")]))
        self.wait_for_type(cb.TEXT)
        self.host.command("paste-text")
        self.assertEqual(self.expect(cb.DATA_REQUEST)["transaction"], 1)
        started = time.monotonic()
        self.viewer.close_channel(CHANNEL)
        pasted = self.host.next_event("pasted", 30)
        self.assertIsNotNone(pasted)
        self.assertIn("error", pasted)
        self.assertLess(time.monotonic() - started, 5)
        self.host.command("types")
        self.assertIsNotNone(self.host.next_event("types", 5))

    def test_a_viewer_that_goes_while_its_files_are_indexed_leaves_no_indexer(self):
        folder = tempfile.mkdtemp(prefix="zu-viewer-index-")
        self.addCleanup(shutil.rmtree, folder, True)
        for i in range(50):
            sub = os.path.join(folder, "d%02d" % i)
            os.mkdir(sub)
            for j in range(200):
                open(os.path.join(sub, "f%03d" % j), "wb").close()
        self.caps(autoSyncAvailable=1, fileContract=1)
        self.host.command("copy-file " + folder)
        self.expect(cb.PROPOSAL_NEW)
        self.send(cb.bare(cb.PROPOSAL_ACCEPT))
        pid = self.host.process.pid
        self.viewer.end(channels=(CHANNEL,))
        self.assertIsNotNone(self.host.next_event("stopped"))

        def indexers():
            names = []
            for task in os.listdir("/proc/%d/task" % pid):
                try:
                    with open("/proc/%d/task/%s/comm" % (pid, task)) as comm:
                        names.append(comm.read().strip())
                except OSError:
                    pass
            return [name for name in names if name.startswith("FileIndex")]

        deadline = time.monotonic() + 10
        while indexers() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(indexers(), [])

    def test_request_while_promises_are_kept_does_not_stall(self):
        # The viewer's own promises are on the board: reading them back would
        # ask the viewer through the main thread while its answer waits
        # behind this very request.
        self.caps(autoSyncAvailable=1)
        self.send(cb.promises(1, [(cb.TEXT, b"")]))
        self.wait_for_type(cb.TEXT)
        started = time.monotonic()
        self.send(cb.data_request(2, []))
        self.assertEqual(self.expect(cb.STATUS, seconds=20), {"transaction": 2, "status": 6})
        self.assertLess(time.monotonic() - started, 3)
        # Promise keeping goes on: a paste still fetches the text.
        self.host.command("paste-text")
        self.assertEqual(self.expect(cb.DATA_REQUEST)["transaction"], 1)
        self.send(cb.data(1, [(cb.TEXT, b"still here")]))
        self.assertEqual(self.host.next_event("pasted"), {"event": "pasted", "text": "still here"})

    def test_capabilities_refused_behind_waiting_reads_say_why(self):
        # Another application copied a text it makes only when pasted: the
        # viewer's read of it waits, and what the viewer sends meanwhile
        # waits behind it, up to 64 messages with the read.
        self.caps()
        self.host.command("promise-text")
        self.assertEqual(self.host.next_event("promised"), {"event": "promised", "result": 0})
        self.send(cb.data_request(1, []))
        self.assertIsNotNone(self.host.next_event("promise-asked"))
        for transaction in range(2, 65):
            self.send(cb.data_request(transaction, []))
        self.send(cb.client_caps({"autoSyncAvailable": 1}))
        self.assertTrue(self.viewer.read_until(lambda: self.viewer.bodies(CODES["Error"]), 10))
        body = self.viewer.bodies(CODES["Error"])[0]
        _, offset = decode_varint(body)
        text, _ = decode_string(body, offset)
        self.assertEqual(text, "Module QVPClipboardServer failure "
                         "(capabilities refused: too much waits behind the clipboard's reads)")
        # The waiting requests are answered once the text is made, and the
        # channel goes on.
        self.host.command("keep-text made late")
        for transaction in range(1, 65):
            data = self.expect(cb.DATA)
            self.assertEqual(data["transaction"], transaction)
            self.assertIn((cb.TEXT, b"made late"), data["items"])
        self.caps()

    def test_mac_copy_reaches_the_viewer(self):
        self.caps(autoSyncAvailable=1)
        self.host.command("copy-text hello from the mac")
        # The watch's first look may announce the board as it was before.
        promises = self.expect(cb.PROMISES)
        if cb.TEXT not in [kind for kind, _ in promises["items"]]:
            promises = self.expect(cb.PROMISES)
        self.assertGreaterEqual(promises["transaction"], 1)
        self.assertEqual(promises["contract"], -1)
        self.assertIn(cb.TEXT, [kind for kind, _ in promises["items"]])
        self.assertTrue(all(value == b"" for _, value in promises["items"]))
        self.send(cb.data_request(7, [cb.TEXT]))
        self.assertEqual(self.expect(cb.DATA), {"transaction": 7, "items": [(cb.TEXT, b"hello from the mac")]})
        self.send(cb.data_request(8, ["public.png"]))
        self.assertEqual(self.expect(cb.STATUS), {"transaction": 8, "status": 6})

    def test_manual_data_is_written(self):
        self.caps()
        self.send(cb.data(3, [(cb.TEXT, b"typed by hand")]))
        self.assertEqual(self.expect(cb.STATUS), {"transaction": 3, "status": 0})
        self.wait_for_type(cb.TEXT)
        self.host.command("paste-text")
        self.assertEqual(self.host.next_event("pasted"), {"event": "pasted", "text": "typed by hand"})
        # Promises without automatic synchronisation are refused.
        self.send(cb.promises(4, [(cb.TEXT, b"")]))
        self.assertEqual(self.expect(cb.STATUS), {"transaction": 4, "status": 2})

    def host_goes_quiet(self, seconds=45.0):
        """Whether the host's processor time over half a second falls
        below a tenth of a second within `seconds`."""
        def cpu():
            with open("/proc/%d/stat" % self.host.process.pid) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            before = cpu()
            time.sleep(0.5)
            if cpu() - before < 0.1:
                return True
        return False

    def test_block_requests_of_a_viewer_that_never_reads(self):
        """The clipboard's row of the bounds (tests/e2e/test_bounds.py):
        100 blocks of 1 MiB of a copied file asked for at once, nothing
        read. The host answers until its output holds its budget (4 MiB)
        and then reads no more requests: its resident memory, descriptors
        and threads, sampled from /proc, stay within bounds. Once the
        viewer reads, every block arrives, and the session goes on."""
        count = 100
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "one.bin")
            contents = os.urandom(MIB)
            with open(path, "wb") as f:
                f.write(contents)
            self.caps(autoSyncAvailable=1, fileContract=1)
            self.host.command("copy-file " + path)
            self.expect(cb.PROPOSAL_NEW)
            self.send(cb.bare(cb.PROPOSAL_ACCEPT))
            contract = self.expect(cb.PROMISES)["contract"]
            self.assertGreaterEqual(contract, 0)
            time.sleep(0.5)
            before = self.host.usage()
            peak = qvphost.Peak(self.host.usage).start()
            request = qvpchannels.frame_message(cb.block_request(0, contract, 0, MIB, 0))
            self.viewer.send_packet(qvpchannels.CHANNEL_DATA, CHANNEL, request * count)
            # Once its output holds the budget, the host reads no more
            # requests and goes quiet.
            self.assertTrue(self.host_goes_quiet(), "the host kept answering a viewer that reads nothing")
            peak.stop()
            print("\nclipboard, never reads: memory %+d KiB, descriptors %+d, threads %+d at most"
                  % (peak.anonymous_kib - before.anonymous_kib, peak.descriptors - before.descriptors,
                     peak.threads - before.threads), file=sys.stderr)
            # Every answer at once would be 100 MiB. ThreadSanitizer's
            # shadow memory grows with the host's (scripts/tsan runs this for
            # its reports; scripts/test judges the memory).
            if "TSAN_OPTIONS" not in os.environ:
                self.assertLessEqual(peak.anonymous_kib - before.anonymous_kib, 40 * 1024)
            self.assertLessEqual(peak.descriptors - before.descriptors, 4)
            self.assertLessEqual(peak.threads - before.threads, 4)
            digest = hashlib.sha256(contents).hexdigest()
            for number in range(count):
                block = self.expect(cb.BLOCK, seconds=60.0)
                self.assertEqual((block["state"], hashlib.sha256(block["data"] or b"").hexdigest()), (0, digest),
                                 "block %d" % number)
            self.send(cb.client_caps({}))
            self.expect(cb.SERVER_CAPS)

    def test_copied_file_is_fetched_in_blocks(self):
        contents = os.urandom(3 * MIB)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "three.bin")
            with open(path, "wb") as f:
                f.write(contents)
            self.caps(autoSyncAvailable=1, fileContract=1)
            self.host.command("copy-file " + path)
            self.expect(cb.PROPOSAL_NEW)
            self.send(cb.bare(cb.PROPOSAL_ACCEPT))
            promises = self.expect(cb.PROMISES)
            self.assertGreaterEqual(promises["contract"], 0)
            contract = promises["contract"]
            index = plistlib.loads(dict(promises["items"])[cb.FILE_CONTRACT])
            entries = index["paths"]
            self.assertEqual(len(entries), 1)
            self.assertEqual(entries[0]["size"], len(contents))

            digest = hashlib.sha256()
            offset = 0
            started = time.monotonic()
            while offset < len(contents):
                self.send(cb.block_request(0, contract, 0, MIB, offset))
                block = self.expect(cb.BLOCK)
                self.assertEqual((block["state"], block["offset"], block["contract"]), (0, offset, contract))
                self.assertLessEqual(len(block["data"]), MIB)
                digest.update(block["data"])
                offset += len(block["data"])
            self.assertEqual(digest.hexdigest(), hashlib.sha256(contents).hexdigest())
            self.assertLess(time.monotonic() - started, 30)

            hostile = [
                ((0, contract, 0, 1 << 62, 0), 0, MIB),
                ((0, contract, 0, -1, 0), 3, None),
                ((0, contract, 0, 16, -1), 3, None),
                ((1, contract, 1, 16, 0), 3, None),
                ((-1, contract, -1, 16, 0), 3, None),
                ((0, contract + 5, 0, 16, 0), 1, None),
            ]
            for arguments, state, length in hostile:
                with self.subTest(arguments=arguments):
                    self.send(cb.block_request(*arguments))
                    block = self.expect(cb.BLOCK)
                    self.assertEqual(block["state"], state)
                    self.assertEqual(block["file"], arguments[0])
                    self.assertEqual(None if block["data"] is None else len(block["data"]), length)

            self.send(cb.close(contract))
            self.send(cb.block_request(0, contract, 0, 16, 0))
            self.assertEqual(self.expect(cb.BLOCK)["state"], 1)
            # The channel is still there.
            self.send(cb.client_caps({}))
            self.expect(cb.SERVER_CAPS)
