"""The clipboard channel's proposal cancel and file-contract blocks the host
never asked for, against qvp_test_host: a cancel with nothing offered is
taken quietly; a cancel right after the acceptance of a large copied folder
stops its indexing, which the host reports as an indexing error, and a
later acceptance indexes it whole; a block for a contract the host does not
receive is refused with one error each, whatever its state, and the channel
goes on."""

import os
import plistlib
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpclipboard as cb  # noqa: E402
import qvpmodule  # noqa: E402
from qvpchannels import WIRE_BYTES, WIRE_INTEGER, tag_encode  # noqa: E402
from qvpmodule import QUIET, WAIT  # noqa: E402

CHANNEL = 2
# Enough files that indexing them takes far longer than reading the next
# message of the same packet.
FOLDERS, FILES_PER_FOLDER = 40, 100


def block(file_id, contract, block_id, state, offset, data=None):
    fields = [(0, WIRE_INTEGER, cb.BLOCK), (1, WIRE_INTEGER, file_id), (2, WIRE_INTEGER, contract),
              (3, WIRE_INTEGER, block_id), (4, WIRE_INTEGER, state), (5, WIRE_INTEGER, offset)]
    if data is not None:
        fields.append((6, WIRE_BYTES, data))
    return tag_encode(fields)


class ClipboardMessagesTest(qvpmodule.ModuleTestCase):
    channel = CHANNEL
    read_message = staticmethod(cb.decode)

    def setUp(self):
        super().setUp()
        self.admit()
        self.open(CHANNEL, "CLIPBOARD")

    def contract_promises(self):
        """Each announcement about copied files (with a contract id or the
        indexing error), with the plain announcements before it."""
        out = []
        plain = []
        for promises in self.of_type(cb.PROMISES):
            if promises["contract"] == -1:
                plain.append(promises)
            else:
                out.append((list(plain), promises))
        return out

    def caps(self, count=1, **caps):
        self.send(CHANNEL, cb.client_caps(caps))
        return self.wait_type(cb.SERVER_CAPS, count)[-1]

    def test_proposal_cancel(self):
        self.caps(autoSyncAvailable=1, fileContract=1)
        # Nothing offered, nothing indexing: taken without an answer.
        self.send(CHANNEL, cb.bare(cb.PROPOSAL_CANCEL))
        self.caps(2, autoSyncAvailable=1, fileContract=1)
        self.assertEqual(self.errors(), [])

        tree = os.path.join(self.directory, "tree")
        for folder in range(FOLDERS):
            os.makedirs(os.path.join(tree, "f%02d" % folder))
            for number in range(FILES_PER_FOLDER):
                with open(os.path.join(tree, "f%02d" % folder, "n%03d.txt" % number), "w") as out:
                    out.write("%d.%d" % (folder, number))
        self.host_event("copy-file " + tree, "copied")
        self.wait_type(cb.PROPOSAL_NEW)
        # Accepted and cancelled in one packet: the walk stops before it
        # could have ended, and reports the indexing error with the number
        # of the host's last announcement (the Mac's board may have been
        # announced meanwhile, without a contract).
        self.send(CHANNEL, cb.bare(cb.PROPOSAL_ACCEPT), cb.bare(cb.PROPOSAL_CANCEL))
        self.until(lambda: self.contract_promises())
        announced, cancelled = self.contract_promises()[0]
        self.assertEqual((cancelled["contract"], cancelled["items"]), (-2, []))
        self.assertEqual(cancelled["transaction"], announced[-1]["transaction"] if announced else 0)
        self.listen(QUIET)
        self.assertEqual(len(self.contract_promises()), 1)

        # Accepted again, the same files are indexed whole.
        self.send(CHANNEL, cb.bare(cb.PROPOSAL_ACCEPT))
        self.until(lambda: len(self.contract_promises()) >= 2, 2 * WAIT)
        announced, promises = self.contract_promises()[1]
        self.assertEqual(promises["transaction"], (announced[-1]["transaction"] if announced else 0) + 1)
        self.assertGreaterEqual(promises["contract"], 0)
        index = plistlib.loads(dict(promises["items"])[cb.FILE_CONTRACT])
        sizes = [entry.get("size") for entry in index["paths"] if entry.get("size")]
        self.assertEqual(len(sizes), FOLDERS * FILES_PER_FOLDER)
        self.assertEqual(self.errors(), [])
        self.viewer.end([CHANNEL])

    def test_blocks_for_a_contract_the_host_does_not_receive(self):
        # Without automatic synchronisation: the Mac's board is not announced.
        self.caps(fileContract=1)
        refused = (-1, qvpmodule.module_failure("QVPClipboardServer"))
        # (state, data): a block, the sender's refusals, a state without a
        # meaning.
        cases = [(0, b"data"), (0, None), (2, None), (3, None), (1, None), (-1, None), (100, b"x")]
        for number, (state, data) in enumerate(cases, start=1):
            with self.subTest(state=state, data=data):
                self.send(CHANNEL, block(0, 7, 0, state, 0, data))
                self.assertEqual(self.wait_for_errors(number), [refused] * number)
        # The channel goes on, and nothing was sent for the blocks.
        self.caps(2)
        self.assertEqual([kind for kind, _ in self.channel_messages()], [cb.SERVER_CAPS] * 2)
        self.viewer.end([CHANNEL])


if __name__ == "__main__":
    unittest.main()
