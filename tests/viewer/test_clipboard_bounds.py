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


class ClipboardBoundsCase(HostTestCase):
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
        # What came on each channel, decoded, not yet looked at.
        self.readers = {}
        self.inboxes = {}

    def send(self, *messages, channel=CHANNEL):
        framed = b"".join(qvpchannels.frame_message(m) for m in messages)
        self.viewer.sock.settimeout(120)
        self.viewer.send_in_pieces(channel, framed)

    def _collect(self, channel=CHANNEL):
        data = self.viewer.channels.pop(channel, b"")
        reader = self.readers.setdefault(channel, qvpchannels.MessageReader())
        inbox = self.inboxes.setdefault(channel, [])
        if data:
            inbox += [cb.decode(m) for m in reader.feed(bytes(data))]
        return inbox

    def expect(self, kind, seconds=60.0, channel=CHANNEL):
        def arrived():
            inbox = self._collect(channel)
            while inbox and inbox[0][0] != kind:
                inbox.pop(0)
            return bool(inbox)
        self.assertTrue(self.viewer.read_until(arrived, seconds), "no message of type %d" % kind)
        return self._collect(channel).pop(0)[1]

    def until_block(self, channel, seconds=120.0):
        """The messages of `channel` up to its next FileContractBlock, which
        is answered once every message sent before it on the connection was
        handled (block requests do not wait behind reads)."""
        deadline = time.monotonic() + seconds
        while not any(kind == cb.BLOCK for kind, _ in self._collect(channel)):
            self.assertLess(time.monotonic(), deadline, "the block request was not answered")
            self.viewer.read_until(lambda: False, 0.2)
        inbox = self._collect(channel)
        end = next(at for at, (kind, _) in enumerate(inbox) if kind == cb.BLOCK) + 1
        taken = inbox[:end]
        del inbox[:end]
        return taken

    def offer_copied_files(self, count, size=1, channels=(CHANNEL,)):
        """Another application copies `count` files of `size` bytes; each of
        `channels` takes file contracts and is offered the copy."""
        folder = tempfile.mkdtemp(prefix="zu-viewer-offer-")
        self.addCleanup(shutil.rmtree, folder, True)
        copied = os.path.join(folder, "copied")
        os.mkdir(copied)
        for i in range(count):
            with open(os.path.join(copied, "file-with-a-longer-name-%05d.txt" % i), "wb") as out:
                out.write(b"x" * size)
        for channel in channels:
            if channel not in self.inboxes:
                self.send(cb.client_caps({"autoSyncAvailable": 1, "fileContract": 1}), channel=channel)
                self.expect(cb.SERVER_CAPS, channel=channel)
        self.host.command("copy-file " + copied)
        for channel in channels:
            self.expect(cb.PROPOSAL_NEW, channel=channel)

    def accept(self, channel=CHANNEL):
        self.send(cb.bare(cb.PROPOSAL_ACCEPT), channel=channel)
        promises = self.expect(cb.PROMISES, channel=channel)
        if promises["contract"] >= 0 and not hasattr(self, "file_entry"):
            index = plistlib.loads(dict(promises["items"])[cb.FILE_CONTRACT])
            self.file_entry = next(number for number, entry in enumerate(index["paths"])
                                   if not entry.get("is_dir"))
        return promises["contract"]

    def block(self, contract, size=1, offset=0, channel=CHANNEL):
        """A block of the offer's first file."""
        self.send(cb.block_request(self.file_entry, contract, self.file_entry, size, offset), channel=channel)
        block = self.expect(cb.BLOCK, channel=channel)
        self.assertEqual(block["contract"], contract)
        return block

    def block_state(self, contract, channel=CHANNEL):
        # One byte of the offer's first file.
        return self.block(contract, channel=channel)["state"]

    def open_clipboard_channels(self, channels):
        results = qvpviewer.CODES["OpenChannelResult"]
        before = len(self.viewer.bodies(results))
        for channel in channels:
            self.viewer.open_channel(channel, "CLIPBOARD")
        self.assertTrue(self.viewer.read_until(lambda: len(self.viewer.bodies(results)) == before + len(channels), 60))
        for body in self.viewer.bodies(results)[before:]:
            number, offset = qvpviewer.decode_varint(body)
            self.assertEqual(qvpviewer.decode_varint(body, offset)[0], 0, "channel %d refused" % number)



class ClipboardBoundsTest(ClipboardBoundsCase):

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

    def test_a_download_under_way_goes_on_while_newer_copies_are_pasted(self):
        # The viewer downloads a file of 5 MiB a block after another, and
        # pastes eight newer copies meanwhile: seven take the places left,
        # the eighth finds every contract asked for a block (or made)
        # within the last minute and is refused, and the download goes on.
        size = 5 << 20
        self.offer_copied_files(1, size)
        self.assertEqual(self.accept(), 0)
        block = self.block(0, 1 << 20, 0)
        self.assertEqual((block["state"], len(block["data"])), (0, 1 << 20))
        accepted = []
        for _ in range(8):
            self.offer_copied_files(1)
            accepted.append(self.accept())
        self.assertEqual(accepted, [1, 2, 3, 4, 5, 6, 7, -2])
        block = self.block(0, 1 << 20, 1 << 20)
        self.assertEqual((block["state"], len(block["data"] or b"")), (0, 1 << 20))
        # The download done and closed, its place takes the next paste.
        self.send(cb.close(0))
        self.assertEqual(self.accept(), 8)
        self.assertEqual([self.block_state(contract) for contract in range(1, 9)], [0] * 8)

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
        refused = [(body["transaction"], body["status"]) for kind, body in self.until_block(CHANNEL)
                   if kind == cb.STATUS]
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
        self.open_clipboard_channels((2, 3))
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

    def test_a_channel_closed_while_its_read_waits_gives_its_place_back(self):
        # Another program copied a text it makes only when pasted; the
        # viewer's read of it waits. The viewer closes its clipboard
        # channel and opens it again, and reads again, again and again: its
        # new channel reads at once each time, until the reads of its closed
        # channels hold the connection's eight reading threads; beyond them
        # each read is refused, and no thread more is made.
        self.send(cb.client_caps({}))
        self.expect(cb.SERVER_CAPS)
        self.host.command("promise-text")
        self.assertEqual(self.host.next_event("promised"), {"event": "promised", "result": 0})
        self.send(cb.data_request(1, []))
        self.assertIsNotNone(self.host.next_event("promise-asked"))
        statuses = {}
        threads = {}
        for transaction in range(2, 13):
            self.viewer.close_channel(CHANNEL)
            self.open_clipboard_channels((CHANNEL,))
            self.send(cb.client_caps({}), cb.data_request(transaction, []), cb.block_request(0, 77, 0, 1, 0))
            statuses[transaction] = [body["status"] for kind, body in self.until_block(CHANNEL)
                                     if kind == cb.STATUS and body["transaction"] == transaction]
            threads[transaction] = self.host.usage().threads
        self.assertEqual(statuses, {transaction: [] if transaction <= 8 else [6] for transaction in range(2, 13)})
        self.assertLessEqual(threads[12], threads[8] + 1, threads)
        # The text made, the reads return and their threads end: the
        # channel reads again.
        self.host.command("keep-text made late")
        deadline = time.monotonic() + 60
        transaction = 13
        while True:
            self.send(cb.data_request(transaction, []))
            kind, body = None, None

            def answered():
                nonlocal kind, body
                for kind, body in self._collect(CHANNEL):
                    if kind in (cb.DATA, cb.STATUS) and body["transaction"] == transaction:
                        return True
                return False
            self.assertTrue(self.viewer.read_until(answered, 60))
            if kind == cb.DATA:
                break
            self.assertEqual(body["status"], 6)
            self.assertLess(time.monotonic(), deadline, "the reads of the closed channels hold their threads")
            self.viewer.read_until(lambda: False, 0.2)
            transaction += 1
        self.assertIn((cb.TEXT, b"made late"), body["items"])


# A file contract asked for a block within a second is in use (a minute for
# the host itself).
IN_USE_SECONDS = 1.0


class ContractsInUseTest(ClipboardBoundsCase):
    host_arguments = ClipboardBoundsCase.host_arguments + ("--contract-in-use", str(IN_USE_SECONDS))

    def idle(self):
        self.viewer.read_until(lambda: False, IN_USE_SECONDS + 0.1)

    def test_a_paste_at_the_bound_ends_the_contract_least_recently_fetched_on_any_channel(self):
        # Two clipboard channels of one viewer; the first keeps eight
        # contracts and fetches from each, then from the first again once
        # the others are no longer in use.
        self.open_clipboard_channels((2,))
        self.offer_copied_files(20, channels=(CHANNEL, 2))
        for contract in range(8):
            self.assertEqual(self.accept(), contract)
            self.assertEqual(self.block_state(contract), 0)
        self.idle()
        self.assertEqual(self.block_state(0), 0)
        # A newer copy pasted on the second channel takes the place of the
        # first channel's contract least recently fetched from.
        self.offer_copied_files(20, channels=(CHANNEL, 2))
        self.assertEqual(self.accept(channel=2), 0)
        self.assertEqual(self.block_state(0, channel=2), 0)
        self.assertEqual([self.block_state(contract) for contract in range(8)], [0, 1, 0, 0, 0, 0, 0, 0])
        # And the other way: the first channel's paste, once none is in
        # use, takes the place of the second channel's contract, the one
        # fetched from least recently.
        self.idle()
        self.assertEqual(self.accept(), 8)
        self.assertEqual(self.block_state(0, channel=2), 1)
        self.assertEqual([self.block_state(contract) for contract in (0, 2, 8)], [0, 0, 0])


if __name__ == "__main__":
    import unittest
    unittest.main()
