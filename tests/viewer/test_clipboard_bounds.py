"""What a viewer can make the host hold on the clipboard channel, against
qvp_test_host, measured by the host's resident memory: acceptances of one
offer of copied files without end (each would keep a file contract with
its index), and Promises of many small types that wait behind a read of
the clipboard; the contracts a viewer keeps while it pastes again or
pastes a newer copy; and the reads and the messages behind them of several
clipboard channels of one connection, which share one bound."""

import json
import os
import plistlib
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpchannels  # noqa: E402
import qvpclipboard as cb  # noqa: E402
from qvpchannels import WIRE_BYTES, WIRE_INTEGER, WIRE_NESTED, WIRE_STRING, tag_encode  # noqa: E402
from qvphost import resident_kib  # noqa: E402
import qvpviewer  # noqa: E402
from qvpviewer import encode_varint  # noqa: E402
from test_hello import HostTestCase  # noqa: E402

CODE = "AB1234"
CHANNEL = 1


class ClipboardBoundsTest(HostTestCase):
    host_arguments = ("--code", CODE, "--stop-delay", "0.3")
    # Resident memory shows what the host holds.
    small_quarantine = True

    def setUp(self):
        # A read of a text made only when pasted waits as long as the host
        # takes over the messages sent meanwhile (its pasteboard's promise
        # timeout).
        folder = tempfile.mkdtemp(prefix="zu-viewer-cb-bounds-")
        self.addCleanup(shutil.rmtree, folder, True)
        scenario = os.path.join(folder, "scenario.json")
        with open(scenario, "w") as out:
            json.dump({"pasteboard": {"promiseTimeout": 600}}, out)
        self.host_environment = {"ZU_VMAC_SCENARIO": scenario}
        super().setUp()
        self.viewer = self.channel_viewer(CODE, CHANNEL, "CLIPBOARD")
        self.reader = qvpchannels.MessageReader()
        self.seen = 0
        self.inbox = []

    def send(self, *messages, channel=CHANNEL):
        framed = b"".join(qvpchannels.frame_message(m) for m in messages)
        self.viewer.sock.settimeout(120)
        self.viewer.send_in_pieces(channel, framed)

    def _collect(self):
        data = self.viewer.channels.get(CHANNEL, b"")
        if len(data) > self.seen:
            self.inbox += [cb.decode(m) for m in self.reader.feed(bytes(data[self.seen:]))]
            self.seen = len(data)

    def expect(self, kind, seconds=60.0):
        def arrived():
            self._collect()
            while self.inbox and self.inbox[0][0] != kind:
                self.inbox.pop(0)
            return bool(self.inbox)
        self.assertTrue(self.viewer.read_until(arrived, seconds), "no message of type %d" % kind)
        return self.inbox.pop(0)[1]

    def until_block(self, channel, seconds=120.0):
        """The messages of `channel` up to its next FileContractBlock, which
        is answered once every message sent before it on the connection was
        handled (block requests do not wait behind reads)."""
        reader = qvpchannels.MessageReader()
        taken = []
        deadline = time.monotonic() + seconds
        while not any(kind == cb.BLOCK for kind, _ in taken):
            self.assertLess(time.monotonic(), deadline, "the block request was not answered")
            self.viewer.read_until(lambda: False, 0.2)
            taken += [cb.decode(m) for m in reader.feed(bytes(self.viewer.channels.pop(channel, b"")))]
        return taken

    def offer_copied_files(self, count):
        folder = tempfile.mkdtemp(prefix="zu-viewer-offer-")
        self.addCleanup(shutil.rmtree, folder, True)
        copied = os.path.join(folder, "copied")
        os.mkdir(copied)
        for i in range(count):
            with open(os.path.join(copied, "file-with-a-longer-name-%05d.txt" % i), "wb") as out:
                out.write(b"x")
        self.send(cb.client_caps({"autoSyncAvailable": 1, "fileContract": 1}))
        self.expect(cb.SERVER_CAPS)
        self.host.command("copy-file " + copied)
        self.expect(cb.PROPOSAL_NEW)

    def accept(self):
        self.send(cb.bare(cb.PROPOSAL_ACCEPT))
        promises = self.expect(cb.PROMISES)
        if promises["contract"] >= 0 and not hasattr(self, "file_entry"):
            index = plistlib.loads(dict(promises["items"])[cb.FILE_CONTRACT])
            self.file_entry = next(number for number, entry in enumerate(index["paths"])
                                   if not entry.get("is_dir"))
        return promises["contract"]

    def block_state(self, contract):
        # One byte of the offer's first file.
        self.send(cb.block_request(self.file_entry, contract, self.file_entry, 1, 0))
        block = self.expect(cb.BLOCK)
        self.assertEqual(block["contract"], contract)
        return block["state"]

    def test_acceptances_of_one_offer_keep_a_few_contracts_nobody_fetches_from(self):
        self.offer_copied_files(2000)
        pid = self.host.process.pid
        before = resident_kib(pid)
        contracts = [self.accept() for _ in range(50)]
        settled = resident_kib(pid)
        contracts += [self.accept() for _ in range(150)]
        after = resident_kib(pid)
        sys.stderr.write("\n200 acceptances of an offer of 2,000 files: host resident %d -> %d (after 50) -> %d KiB\n"
                         % (before, settled, after))
        # Each is answered with a contract of its own; the newest four of
        # those the viewer has not fetched from stay (it may paste again
        # before its person has chosen where to save the first), the older
        # ones end, so the last 150 hold no more than the first 50 (each
        # kept index of these 2,000 names takes about 3 MiB).
        self.assertEqual(contracts, list(range(200)))
        self.assertLess(after - settled, 24 * 1024)
        self.assertLess(after - before, 64 * 1024)
        self.assertEqual([self.block_state(contract) for contract in (0, 195)], [1, 1])
        self.assertEqual([self.block_state(contract) for contract in range(196, 200)], [0] * 4)
        # One the viewer fetches from stays beside the next acceptance's.
        self.assertEqual(self.accept(), 200)
        self.assertEqual(self.block_state(199), 0)
        self.assertEqual(self.block_state(200), 0)

    def test_contracts_fetched_from_are_bounded(self):
        self.offer_copied_files(20)
        contracts = []
        for _ in range(8):
            contracts.append(self.accept())
            self.assertEqual(self.block_state(contracts[-1]), 0)
        self.assertEqual(contracts, list(range(8)))
        # Beyond eight the acceptance is answered as an indexing that
        # failed, and those kept go on.
        self.assertEqual([self.accept() for _ in range(3)], [-2] * 3)
        self.assertEqual(self.block_state(0), 0)
        # A contract the viewer closes makes room for the next acceptance.
        self.send(cb.close(0))
        self.assertEqual(self.accept(), 8)
        self.assertEqual(self.block_state(0), 1)
        self.assertEqual(self.block_state(8), 0)

    def test_a_paste_of_a_newer_copy_at_the_bound_ends_the_oldest_contract_of_an_earlier_one(self):
        self.offer_copied_files(20)
        for contract in range(8):
            self.assertEqual(self.accept(), contract)
            self.assertEqual(self.block_state(contract), 0)
        # Another copy on the host, pasted while the eight contracts of the
        # first are kept and fetched from.
        self.offer_copied_files(20)
        self.assertEqual(self.accept(), 8)
        self.assertEqual(self.block_state(8), 0)
        self.assertEqual(self.block_state(0), 1)
        self.assertEqual([self.block_state(contract) for contract in range(1, 8)], [0] * 7)
        self.assertEqual(self.accept(), 9)
        self.assertEqual(self.block_state(1), 1)
        self.assertEqual(self.block_state(9), 0)

    def test_promises_of_many_small_types_waiting_behind_a_read_hold_bounded_memory(self):
        # Another program copied a text it makes only when pasted: the
        # viewer's read of it waits, and its Promises wait behind it.
        self.send(cb.client_caps({}))
        self.expect(cb.SERVER_CAPS)
        self.host.command("promise-text")
        self.assertEqual(self.host.next_event("promised"), {"event": "promised", "result": 0})
        self.send(cb.data_request(1, []))
        self.assertIsNotNone(self.host.next_event("promise-asked"))
        # 100,000 types of eight characters: 1.2 MB a message.
        record = tag_encode([field for i in range(100000)
                             for field in ((0, WIRE_STRING, "t%07d" % i), (1, WIRE_BYTES, b""))])
        pid = self.host.process.pid
        before = resident_kib(pid)
        count = 12
        nested = encode_varint(2 * 8 + WIRE_NESTED) + encode_varint(len(record)) + record
        for transaction in range(2, 2 + count):
            self.send(tag_encode([(0, WIRE_INTEGER, cb.PROMISES), (1, WIRE_INTEGER, transaction)]) + nested)
        # Those refused at once are answered while the read still waits; a
        # block request, which does not wait behind reads, is answered
        # once every message before it was handled.
        self.send(cb.block_request(0, 77, 0, 1, 0))
        refused = []
        handled = False
        deadline = time.monotonic() + 120
        while not handled:
            self.assertLess(time.monotonic(), deadline, "the block request was not answered")
            self.viewer.read_until(lambda: False, 0.2)
            self._collect()
            refused += [(body["transaction"], body["status"]) for kind, body in self.inbox if kind == cb.STATUS]
            handled = any(kind == cb.BLOCK for kind, _ in self.inbox)
            self.inbox = []
        after = resident_kib(pid)
        sys.stderr.write("\n%d Promises of 100,000 types waiting: host resident %d -> %d KiB\n"
                         % (count, before, after))
        # Two of them fit the bound.
        self.assertEqual(refused, [(transaction, 2) for transaction in range(4, 2 + count)])
        self.assertLess(after - before, 192 * 1024)
        self.host.command("keep-text made late")
        data = self.expect(cb.DATA)
        self.assertEqual(data["transaction"], 1)
        self.assertIn((cb.TEXT, b"made late"), data["items"])
        # Those that waited are handled in their turn: not taken without
        # automatic synchronisation.
        self.assertEqual(self.expect(cb.STATUS), {"transaction": 2, "status": 2})
        self.assertEqual(self.expect(cb.STATUS), {"transaction": 3, "status": 2})

    def test_clipboard_channels_of_one_connection_share_one_bound(self):
        # Three clipboard channels; another program copied a text it makes
        # only when pasted.
        for channel in (2, 3):
            self.viewer.open_channel(channel, "CLIPBOARD")
        results = qvpviewer.CODES["OpenChannelResult"]
        self.assertTrue(self.viewer.read_until(lambda: len(self.viewer.bodies(results)) == 3, 60))
        for channel in (1, 2, 3):
            self.send(cb.client_caps({}), channel=channel)
        self.host.command("promise-text")
        self.assertEqual(self.host.next_event("promised"), {"event": "promised", "result": 0})
        # The reads of the first two channels wait; the third channel's is
        # refused at once: two reading threads serve one connection.
        self.send(cb.data_request(1, []), channel=1)
        self.assertIsNotNone(self.host.next_event("promise-asked"))
        self.send(cb.data_request(1, []), cb.block_request(0, 77, 0, 1, 0), channel=2)
        self.send(cb.data_request(1, []), cb.block_request(0, 77, 0, 1, 0), channel=3)
        third = self.until_block(3)
        self.assertEqual([body for kind, body in third if kind == cb.STATUS], [{"transaction": 1, "status": 6}])
        self.assertEqual([kind for kind, _ in self.until_block(2)], [cb.SERVER_CAPS, cb.BLOCK])
        # 40 Promises behind each of the two reads: 64 wait for the
        # connection, the rest are refused at once.
        for channel in (1, 2):
            self.send(*[cb.promises(transaction, [(cb.TEXT, b"")]) for transaction in range(2, 42)],
                      cb.block_request(0, 77, 0, 1, 0), channel=channel)
        refused = {channel: [(body["transaction"], body["status"]) for kind, body in self.until_block(channel)
                             if kind == cb.STATUS] for channel in (1, 2)}
        self.assertEqual(refused, {1: [], 2: [(transaction, 2) for transaction in range(26, 42)]})
        # Those that waited are handled in their turn once the text is made.
        self.host.command("keep-text made late")
        self.assertEqual(self.expect(cb.DATA)["transaction"], 1)


if __name__ == "__main__":
    import unittest
    unittest.main()
