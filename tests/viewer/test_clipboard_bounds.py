"""What a viewer can make the host hold on the clipboard channel, against
qvp_test_host, measured by the host's resident memory: acceptances of one
offer of copied files without end (each would keep a file contract with
its index), and Promises of many small types that wait behind a read of
the clipboard."""

import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpchannels  # noqa: E402
import qvpclipboard as cb  # noqa: E402
from qvpchannels import WIRE_BYTES, WIRE_INTEGER, WIRE_NESTED, WIRE_STRING, tag_encode  # noqa: E402
from qvpviewer import CODES, decode_varint, encode_varint  # noqa: E402
from test_hello import HostTestCase  # noqa: E402

CODE = "AB1234"
CHANNEL = 1
PIECE = 256 * 1024


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


class ClipboardBoundsTest(HostTestCase):
    host_arguments = ("--code", CODE, "--stop-delay", "0.3")

    def setUp(self):
        # Resident memory shows what the host holds: the sanitizer's
        # quarantine of freed memory is kept small. A read of a text made
        # only when pasted waits as long as the host takes over the
        # messages sent meanwhile (its pasteboard's promise timeout).
        folder = tempfile.mkdtemp(prefix="zu-viewer-cb-bounds-")
        self.addCleanup(shutil.rmtree, folder, True)
        scenario = os.path.join(folder, "scenario.json")
        with open(scenario, "w") as out:
            json.dump({"pasteboard": {"promiseTimeout": 600}}, out)
        saved = {name: os.environ.get(name) for name in ("ASAN_OPTIONS", "ZU_VMAC_SCENARIO")}
        os.environ["ASAN_OPTIONS"] = (saved["ASAN_OPTIONS"] + ":" if saved["ASAN_OPTIONS"] else "") \
            + "quarantine_size_mb=16"
        os.environ["ZU_VMAC_SCENARIO"] = scenario
        try:
            super().setUp()
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
        self.viewer = qvpchannels.ChannelViewer("127.0.0.1", self.host.port)
        self.viewers.append(self.viewer)
        self.assertIsNotNone(self.host.next_event("connected"))
        self.viewer.admit(CODE)
        self.viewer.open_channel(CHANNEL, "CLIPBOARD")
        self.assertTrue(self.viewer.read_until(lambda: self.viewer.bodies(CODES["OpenChannelResult"])))
        body = self.viewer.bodies(CODES["OpenChannelResult"])[0]
        channel, offset = decode_varint(body)
        self.assertEqual((channel, decode_varint(body, offset)[0]), (CHANNEL, 0))
        self.reader = qvpchannels.MessageReader()
        self.seen = 0
        self.inbox = []

    def send(self, *messages):
        framed = b"".join(qvpchannels.frame_message(m) for m in messages)
        self.viewer.sock.settimeout(120)
        for start in range(0, len(framed), PIECE):
            self.viewer.send_data(CHANNEL, framed[start:start + PIECE])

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

    def test_acceptances_of_one_offer_keep_a_bounded_number_of_contracts(self):
        folder = tempfile.mkdtemp(prefix="zu-viewer-offer-")
        self.addCleanup(shutil.rmtree, folder, True)
        copied = os.path.join(folder, "copied")
        os.mkdir(copied)
        for i in range(2000):
            with open(os.path.join(copied, "file-with-a-longer-name-%05d.txt" % i), "wb") as out:
                out.write(b"x")
        self.send(cb.client_caps({"autoSyncAvailable": 1, "fileContract": 1}))
        self.expect(cb.SERVER_CAPS)
        self.host.command("copy-file " + copied)
        self.expect(cb.PROPOSAL_NEW)
        pid = self.host.process.pid
        before = resident_kib(pid)
        contracts = []
        for _ in range(200):
            self.send(cb.bare(cb.PROPOSAL_ACCEPT))
            contracts.append(self.expect(cb.PROMISES)["contract"])
        after = resident_kib(pid)
        sys.stderr.write("\n200 acceptances of an offer of 2,000 files: host resident %d -> %d KiB\n"
                         % (before, after))
        self.assertEqual(contracts[:8], list(range(8)))
        self.assertEqual(contracts[8:], [-2] * 192)
        self.assertLess(after - before, 96 * 1024)
        # A contract the viewer closes makes room for the next acceptance.
        self.send(cb.close(0), cb.bare(cb.PROPOSAL_ACCEPT))
        self.assertEqual(self.expect(cb.PROMISES)["contract"], 8)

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


if __name__ == "__main__":
    import unittest
    unittest.main()
