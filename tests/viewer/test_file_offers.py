"""Files the viewer offers through file contracts, against qvp_test_host:
offers that come without end (one save panel at a time, and memory that
stays bounded), a viewer that goes in the middle of a download (the
person at the Mac is told, and no cut-off file stays under its name), and
the part file a killed host left (gone with the next download into its
folder)."""

import os
import plistlib
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpchannels  # noqa: E402
import qvpclipboard as cb  # noqa: E402
import qvpcontract  # noqa: E402
import qvpviewer  # noqa: E402
from qvphost import END_SECONDS, resident_kib  # noqa: E402
from test_hello import HostTestCase  # noqa: E402

CODE = "AB1234"
CHANNEL = 1
MIB = 1 << 20


class OfferingViewer:
    """A clipboard channel of the viewer's that offers files (each channel
    has a clipboard server of its own), and the contracts the host ended
    toward it."""

    def __init__(self, case, viewer, channel=CHANNEL):
        self.case = case
        self.viewer = viewer
        self.channel = channel
        self.reader = qvpchannels.MessageReader()
        self.seen = 0
        self.closed = set()
        self.caps_answered = 0
        self.requests = []

    def send(self, message):
        self.viewer.sock.settimeout(120)
        self.viewer.send_in_pieces(self.channel, qvpchannels.frame_message(message))

    def collect(self):
        data = self.viewer.channels.get(self.channel, b"")
        if len(data) > self.seen:
            for message in self.reader.feed(bytes(data[self.seen:])):
                request = qvpcontract.decode_request(message)
                if request:
                    self.requests.append(request)
                    continue
                kind, body = cb.decode(message)
                if kind == cb.CLOSE:
                    self.closed.add(body["contract"])
                elif kind == cb.SERVER_CAPS:
                    self.caps_answered += 1
            self.seen = len(data)

    def caps(self):
        """Capabilities exchanged: every message sent before is handled."""
        before = self.caps_answered
        self.send(cb.client_caps({"autoSyncAvailable": 1, "fileContract": 1}))

        def answered():
            self.collect()
            return self.caps_answered > before

        self.case.assertTrue(self.viewer.read_until(answered, 120), "no ServerCaps")

    def offer(self, contract, name):
        index = {"paths": [{"path": "/" + name, "size": 3}], "native_root": "/offered"}
        self.send(qvpcontract.offer(contract, index, contract))


class FileOfferTest(HostTestCase):
    host_arguments = ("--code", CODE, "--stop-delay", "0.3")
    # Resident memory shows what the host holds.
    small_quarantine = True

    def setUp(self):
        super().setUp()
        self.viewer = self.channel_viewer(CODE, CHANNEL, "CLIPBOARD")
        self.reader = qvpchannels.MessageReader()
        self.seen = 0
        self.inbox = []
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)

    def send(self, message):
        self.send_many([message])

    def send_many(self, messages):
        framed = b"".join(qvpchannels.frame_message(m) for m in messages)
        # Reading shortens the socket's time limit; the host may take a
        # while over a large offer before it reads on.
        self.viewer.sock.settimeout(120)
        self.viewer.send_in_pieces(CHANNEL, framed)

    def _collect(self):
        data = self.viewer.channels.get(CHANNEL, b"")
        if len(data) > self.seen:
            for message in self.reader.feed(bytes(data[self.seen:])):
                request = qvpcontract.decode_request(message)
                self.inbox.append((cb.BLOCK_REQUEST, request) if request else cb.decode(message))
            self.seen = len(data)

    def caps(self):
        """Capabilities exchanged; also tells that every message sent before
        has been handled."""
        self.send(cb.client_caps({"autoSyncAvailable": 1, "fileContract": 1}))

        def arrived():
            self._collect()
            return any(kind == cb.SERVER_CAPS for kind, _ in self.inbox)

        self.assertTrue(self.viewer.read_until(arrived, 120), "no ServerCaps")
        taken = [entry for entry in self.inbox]
        self.inbox = []
        return taken

    def open_clipboard(self, number):
        """Opens one more clipboard channel on the viewer: its number."""
        before = len(self.viewer.bodies(qvpviewer.CODES["OpenChannelResult"]))
        self.viewer.open_channel(number, "CLIPBOARD")
        self.assertTrue(self.viewer.read_until(
            lambda: len(self.viewer.bodies(qvpviewer.CODES["OpenChannelResult"])) > before, 60))
        body = self.viewer.bodies(qvpviewer.CODES["OpenChannelResult"])[before]
        answered, offset = qvpviewer.decode_varint(body)
        self.assertEqual((answered, qvpviewer.decode_varint(body, offset)[0]), (number, 0))
        return number

    def windows(self):
        self.host.command("windows")
        event = self.host.next_event("windows")
        self.assertIsNotNone(event)
        return event["windows"]

    def one_file_offer(self, contract, name, size):
        index = {"paths": [{"path": "/" + name, "size": size}], "native_root": "/offered"}
        return qvpcontract.offer(contract, index, contract)

    def test_offers_without_end_show_one_panel_and_keep_one_contract(self):
        # The person sits at the Mac: a save panel waits for an answer. Each
        # offer asks for one, and each panel runs the main loop until it is
        # answered; a panel shown from that loop would stack on the last.
        self.caps()
        self.host.command("person-present")
        self.assertIsNotNone(self.host.next_event("person-present"))
        pid = self.host.process.pid
        before = resident_kib(pid)
        count = 20000
        batch = 1000
        for first in range(1, count + 1, batch):
            self.send_many([self.one_file_offer(c, "f%d.txt" % c, 3) for c in range(first, min(first + batch, count + 1))])
            self.viewer.read_until(lambda: self._collect() or False, 0.01)
        handled = self.caps()
        self.assertIsNone(self.host.process.poll(), "the host ended")
        after = resident_kib(pid)
        sys.stderr.write("\n%d offers: host resident %d -> %d KiB\n" % (count, before, after))
        # Every offer but the newest was ended, and the viewer heard of it.
        closed = {body["contract"] for kind, body in handled if kind == cb.CLOSE}
        self.inbox = []

        def all_closed():
            self._collect()
            closed.update(body["contract"] for kind, body in self.inbox if kind == cb.CLOSE)
            self.inbox = []
            return len(closed) >= count - 1

        self.assertTrue(self.viewer.read_until(all_closed, 60), "%d closes" % len(closed))
        self.assertEqual(closed, set(range(1, count)))
        # One panel: the newest offer's (its proposed name says which).
        deadline = time.monotonic() + 30
        panels = []
        while time.monotonic() < deadline:
            panels = [w for w in self.windows() if w["id"] == "NSavePanel"]
            if len(panels) == 1:
                break
            self.viewer.read_until(lambda: False, 0.2)
        self.assertEqual(len(panels), 1, panels)
        self.assertLess(after - before, 96 * 1024, "resident memory grew from %d to %d KiB" % (before, after))
        saved = os.path.join(self.work.name, "saved.txt")
        self.host.command("save-to " + saved)
        panel = self.host.next_event("save-panel")
        self.assertEqual(panel["name"], "f%d.txt" % count)
        self.assertTrue(panel["answered"])

        def requested():
            self._collect()
            return any(kind == cb.BLOCK_REQUEST for kind, _ in self.inbox)

        self.assertTrue(self.viewer.read_until(requested, 30))
        request = next(body for kind, body in self.inbox if kind == cb.BLOCK_REQUEST)
        self.assertEqual((request["contract"], request["file"], request["size"]), (count, 0, 3))

        # The viewer goes mid-download: the alert that says so waits for the
        # person, who does not answer, and the host still ends at once when
        # told to, as the application does when it quits (its end waited
        # on the alert for good).
        self.viewer.close_channel(CHANNEL)
        alert = self.host.next_event("alert", 60)
        self.assertEqual(alert["message"] if alert else None, "File download failed")
        started = time.monotonic()
        status = self.host.close()
        self.assertLess(time.monotonic() - started, END_SECONDS, "the host waited on the alert")
        self.assertEqual(status, 0)

    def test_offers_of_several_viewers_while_a_panel_shows_are_each_shown_or_ended(self):
        # The person does not answer the first clipboard channel's panel at
        # once; two more channels (a server each, as two viewers have) offer
        # meanwhile, one of them twice. Each offer gets its panel in turn,
        # or is ended toward its viewer: the second channel's older offer
        # ends with its newer one (it is told); the others all show, in the
        # order they came.
        self.caps()
        self.host.command("person-present")
        self.assertIsNotNone(self.host.next_event("person-present"))
        first = OfferingViewer(self, self.viewer)
        second = OfferingViewer(self, self.viewer, self.open_clipboard(3))
        third = OfferingViewer(self, self.viewer, self.open_clipboard(5))
        for peer in (second, third):
            peer.caps()
        first.offer(1, "from-first.txt")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not any(w["id"] == "NSavePanel" for w in self.windows()):
            first.viewer.read_until(lambda: False, 0.2)
        # Each offer is handled (its caps answered after it) before the next.
        second.offer(2, "older-from-second.txt")
        second.caps()
        third.offer(3, "from-third.txt")
        third.caps()
        second.offer(4, "from-second.txt")
        second.caps()
        shown = []
        for number in range(3):
            self.host.command("save-to " + os.path.join(self.work.name, "saved-%d.txt" % number))
            panel = self.host.next_event("save-panel", 60)
            if panel is None:
                break
            shown.append(panel["name"])
        self.assertEqual(shown, ["from-first.txt", "from-third.txt", "from-second.txt"])
        # The older offer of the second viewer was ended toward it; none of
        # the shown ones was.
        def told():
            second.collect()
            return 2 in second.closed
        self.assertTrue(second.viewer.read_until(told, 30), "the second viewer's older offer was not ended")
        for peer in (first, second, third):
            peer.collect()
        self.assertEqual((first.closed, second.closed, third.closed), (set(), {2}, set()))

    def test_large_offers_are_not_kept_until_the_channel_closes(self):
        # Nobody answers the panels: each offer ends as a newer one comes,
        # with its index of 50,000 entries.
        self.caps()
        entries = [{"path": "/tree/d%03d/file%05d.bin" % (i // 1000, i), "size": 4096} for i in range(50000)]
        index = plistlib.dumps({"paths": entries, "native_root": "/offered"}, fmt=plistlib.FMT_BINARY)
        pid = self.host.process.pid
        before = resident_kib(pid)
        for contract in range(1, 61):
            self.send(cb.promises(contract, [(cb.FILE_CONTRACT, index)], contract))
            self.viewer.read_until(lambda: self._collect() or False, 0.01)
        self.caps()
        self.assertIsNone(self.host.process.poll(), "the host ended")
        after = resident_kib(pid)
        sys.stderr.write("\n60 offers of 50,000 entries: host resident %d -> %d KiB\n" % (before, after))
        self.assertLess(after - before, 400 * 1024, "resident memory grew from %d to %d KiB" % (before, after))

    def test_a_download_cut_off_is_told_and_leaves_what_was_there(self):
        # The viewer fails to read the third block, or goes after two: the
        # person is told, and the file that got 2 of its 5 MiB does not
        # stay under its name. A file of that name the person had before
        # stays as it was; the folder holds nothing else.
        size = 5 * MIB
        local = os.path.join(self.work.name, "five.bin")
        with open(local, "wb") as f:
            f.write(os.urandom(size))
        self.caps()
        earlier_report = b"the person's earlier report\n"
        rows = [(4, "read failed", None), (5, "read failed", earlier_report),
                (6, "channel closed", None), (7, "channel closed", earlier_report)]
        peer = OfferingViewer(self, self.viewer)
        for contract, ending, earlier in rows:
            with self.subTest(ending=ending, earlier=earlier is not None):
                if contract == 7:
                    # The channel closed with the last row's download: a
                    # new one carries this row.
                    peer = OfferingViewer(self, self.viewer, self.open_clipboard(7))
                    peer.caps()
                folder = os.path.join(self.work.name, "saved-%d" % contract)
                os.mkdir(folder)
                saved = os.path.join(folder, "report.bin")
                if earlier is not None:
                    with open(saved, "wb") as f:
                        f.write(earlier)
                self.host.command("save-to " + saved)
                self.assertIsNotNone(self.host.next_event("save-to"))
                index = {"paths": [{"path": "/report.bin", "size": size}], "native_root": self.work.name}
                peer.send(qvpcontract.offer(contract, index, contract))
                self.assertTrue(self.host.next_event("save-panel")["answered"])
                served = 0
                deadline = time.monotonic() + 60
                while served < 3 and time.monotonic() < deadline:
                    self.viewer.read_until(lambda: peer.collect() or bool(peer.requests), 0.2)
                    while peer.requests and served < 3:
                        body = peer.requests.pop(0)
                        served += 1
                        # The second block is written once the third is
                        # asked for.
                        if served < 3:
                            peer.send(qvpcontract.answer(body, [local]))
                        elif ending == "read failed":
                            peer.send(qvpcontract.block(body, qvpcontract.BLOCK_READ_FAILED))
                        else:
                            self.viewer.close_channel(peer.channel)
                self.assertEqual(served, 3)
                alert = self.host.next_event("alert", 10)
                left = None
                if os.path.exists(saved):
                    with open(saved, "rb") as f:
                        left = f.read()
                self.assertEqual(alert["message"] if alert else None, "File download failed")
                self.assertTrue(left == earlier, "%s of %d bytes under the file's name, where %s were"
                                % (None if left is None else len(left), size,
                                   None if earlier is None else len(earlier)))
                self.assertEqual(sorted(os.listdir(folder)), [] if earlier is None else ["report.bin"])

    def test_part_files_a_killed_host_left_go_with_the_next_download_into_their_folder(self):
        # The host is killed while it writes a file of a long name (80
        # three-byte characters): what had come stays in a hidden part
        # file, whose name is cut at a character. The next host's first
        # download into that folder removes it, while the part file of a
        # download running there stays: the download of the same name on a
        # second channel and the first one both end whole, and the folder
        # holds their two files only.
        size = 5 * MIB
        local = os.path.join(self.work.name, "five.bin")
        with open(local, "wb") as f:
            f.write(os.urandom(size))
        folder = os.path.join(self.work.name, "saved")
        os.mkdir(folder)
        long_name = "\u20ac" * 80

        def part_files():
            return sorted(name for name in os.listdir(os.fsencode(folder)) if name.endswith(b".part"))

        def start(peer, name):
            """The download of `name` into the folder with two blocks
            served: its third request, not answered yet."""
            self.host.command("save-to " + os.path.join(folder, name))
            self.assertIsNotNone(self.host.next_event("save-to"))
            index = {"paths": [{"path": "/" + name, "size": size}], "native_root": self.work.name}
            contract = 20 + peer.channel
            peer.send(qvpcontract.offer(contract, index, contract))
            self.assertTrue(self.host.next_event("save-panel")["answered"])
            served = 0
            deadline = time.monotonic() + 120
            while len(peer.requests) < 1 or served < 2:
                self.assertLess(time.monotonic(), deadline, "%d blocks served" % served)
                self.viewer.read_until(lambda: peer.collect() or bool(peer.requests), 0.2)
                while peer.requests and served < 2:
                    peer.send(qvpcontract.answer(peer.requests.pop(0), [local]))
                    served += 1
            return peer.requests.pop(0)

        def finish(peer, waiting, name):
            """Serves the download from its waiting request until its file
            is whole."""
            peer.send(qvpcontract.answer(waiting, [local]))
            saved = os.path.join(folder, name)
            deadline = time.monotonic() + 120
            while not (os.path.exists(saved) and os.path.getsize(saved) == size):
                self.assertLess(time.monotonic(), deadline, "%s did not arrive" % name)
                self.viewer.read_until(lambda: peer.collect() or bool(peer.requests), 0.2)
                while peer.requests:
                    peer.send(qvpcontract.answer(peer.requests.pop(0), [local]))

        self.caps()
        start(OfferingViewer(self, self.viewer), long_name)
        left = part_files()
        self.assertEqual(len(left), 1)
        self.assertTrue(left[0].startswith(b"."))
        left[0].decode("utf-8")
        self.host.kill()
        self.assertEqual(part_files(), left)

        self.host = self.start_host()
        self.viewer = self.channel_viewer(CODE, CHANNEL, "CLIPBOARD")
        first = OfferingViewer(self, self.viewer)
        first.caps()
        waiting_first = start(first, "report.bin")
        self.assertEqual(len(part_files()), 1)
        self.assertNotIn(left[0], part_files())
        second = OfferingViewer(self, self.viewer, self.open_clipboard(7))
        second.caps()
        waiting_second = start(second, long_name)
        self.assertEqual(len(part_files()), 2)
        finish(first, waiting_first, "report.bin")
        finish(second, waiting_second, long_name)
        with open(local, "rb") as f:
            expected = f.read()
        for name in (long_name, "report.bin"):
            with open(os.path.join(folder, name), "rb") as f:
                self.assertTrue(f.read() == expected, name)
        self.assertEqual(sorted(os.listdir(folder)), sorted([long_name, "report.bin"]))


if __name__ == "__main__":
    import unittest
    unittest.main()
