"""The host program's other channels through the cloud path (zu-host
--ui=plain, the test gateway, the relay as the only path), as the Python
viewer opens them after the code and the gateway's key:
1. the clipboard both ways, two viewers at once: one asks for the Mac's
   text (the scenario's pasteboard) and puts its own on the Mac's
   clipboard, where the other finds it (what the host writes there itself
   is announced to nobody: the Mac's own copies are);
2. a file written into the home folder through a receive session, then
   read back through the channel and compared with what is on the disk;
3. sound: the virtual Mac plays a 1 kHz sine, the viewer takes Opus, and
   opusdec decodes the packets back to the tone;
4. a viewer is let in while another viewer's read of the clipboard waits
   for a third viewer's promise, which that viewer keeps only afterwards:
   the wait holds up no thread the host needs to take a new viewer."""

import hashlib
import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2ecase  # noqa: E402
import qvpclipboard as cb  # noqa: E402
import qvpfiles  # noqa: E402
import qvpsound  # noqa: E402
import realservers  # noqa: E402

CLIPBOARD, SOUND, FILE = 2, 3, 5
MAC_TEXT = "copied on the Mac"
VIEWER_TEXT = "copied at the viewer"
TONE = 1000
SOUND_SECONDS = 3.0
FILE_SIZE = (3 << 20) + 12345
READ_CHUNK = 256 << 10


class ChannelsTest(e2ecase.HostRunCase):
    scenario_sections = {
        "audio": {"source": {"kind": "sine", "frequency": TONE, "amplitude": 0.5}},
        # A read of another viewer's promise waits as long as a busy
        # machine needs.
        "pasteboard": {"boards": {"Apple CFPasteboard general": [[{"type": cb.TEXT, "text": MAC_TEXT}]]},
                       "promiseTimeout": 600},
    }

    def open(self, viewer, number, name):
        self.assertEqual(e2ecase.open_channel(viewer, number, name), 0)

    def clipboard(self, machineuid, caps):
        viewer = self.connect(machineuid)
        self.admit(viewer)
        self.open(viewer, CLIPBOARD, "CLIPBOARD")
        channel = e2ecase.Channel(viewer, CLIPBOARD, cb.decode)
        channel.send(cb.client_caps(caps))
        self.assertEqual(channel.expect(cb.SERVER_CAPS)["caps"]["supportsPromises"], 1)
        return viewer, channel

    def text_of(self, channel, transaction):
        channel.send(cb.data_request(transaction, [cb.TEXT]))
        data = channel.expect(cb.DATA)
        self.assertEqual(data["transaction"], transaction)
        return dict(data["items"])[cb.TEXT].decode()

    def test_1_clipboard_both_ways(self):
        writer, channel = self.clipboard("viewer-writer", {})
        reader, other = self.clipboard("viewer-reader", {})
        self.host.rows(2)
        self.assertEqual(self.text_of(channel, 7), MAC_TEXT)
        channel.send(cb.data(8, [(cb.TEXT, VIEWER_TEXT.encode())]))
        self.assertEqual(channel.expect(cb.STATUS), {"transaction": 8, "status": 0})
        # The Mac's clipboard holds it now, for every session.
        self.assertEqual(self.text_of(other, 9), VIEWER_TEXT)
        self.assertEqual(self.text_of(channel, 10), VIEWER_TEXT)
        for viewer in (writer, reader):
            viewer.end(channels=(CLIPBOARD,))
        self.host.rows(0)

    def test_2_file_written_and_read_back(self):
        viewer = self.connect()
        self.admit(viewer)
        self.open(viewer, FILE, "FILE")
        channel = e2ecase.Channel(viewer, FILE, qvpfiles.parse)
        home = e2ecase.home_share(channel)
        self.assertEqual(home, self.host.home.env["HOME"])

        contents = os.urandom(FILE_SIZE)
        e2ecase.write_file(channel, 2, home, "from-the-viewer.bin", contents)
        path = os.path.join(home, "from-the-viewer.bin")
        with open(path, "rb") as written:
            self.assertEqual(hashlib.sha256(written.read()).hexdigest(), hashlib.sha256(contents).hexdigest())
        back, _ = e2ecase.read_file(channel, 3, path, READ_CHUNK)
        self.assertEqual(back, contents)
        viewer.end(channels=(FILE,))
        self.host.rows(0)

    @realservers.skip_unless(shutil.which("opusdec"), "opusdec is needed")
    def test_3_sound_is_the_tone(self):
        import numpy
        viewer = self.connect()
        self.admit(viewer)
        self.open(viewer, SOUND, "SOUND")
        sound = e2ecase.OpusSound(viewer, SOUND)
        self.assertTrue(sound.receive(SOUND_SECONDS, SOUND_SECONDS + 30.0))
        self.assertEqual(sound.errors(), [])
        samples = sound.samples
        self.assertEqual({sample.codec for sample in samples}, {"opus"})
        viewer.end(channels=(SOUND,))
        self.host.rows(0)

        pcm = qvpsound.decode_ogg_opus([s.data for s in samples], self.work)
        self.assertGreaterEqual(len(pcm), int(48000 * (SOUND_SECONDS - 0.2)))
        # The codec's start-up and the last packet's tail are left out.
        middle = pcm[int(48000 * 0.2):len(pcm) - int(48000 * 0.1)]
        for number in range(2):
            snr = qvpsound.tone_snr(middle[:, number], 48000, TONE)
            self.assertGreaterEqual(snr, 20.0, "channel %d: %.1f dB" % (number, snr))
        self.assertGreater(numpy.abs(middle).max(), 0.35 * 32768)

    def test_4_a_viewer_is_let_in_while_a_read_waits_for_a_promise(self):
        promiser, promised = self.clipboard("viewer-promiser", {"autoSyncAvailable": 1})
        reader, read = self.clipboard("viewer-reader", {})
        self.host.rows(2)
        promised.send(cb.promises(21, [(cb.TEXT, b"")]))
        # The reader's read asks the promise's keeper once the promise is on
        # the Mac's clipboard: the promiser is asked for the text, and does
        # not answer yet. The two viewers' messages come in no fixed order:
        # a read made before the promise came is answered with what the
        # clipboard held, and is made again.
        transaction = 22
        read.send(cb.data_request(transaction, [cb.TEXT]))
        asked = None
        deadline = time.monotonic() + 120
        while asked is None and time.monotonic() < deadline:
            promiser.read_until(lambda: any(k == cb.DATA_REQUEST for k, _ in promised.collect()), 0.2)
            if any(k == cb.DATA_REQUEST for k, _ in promised.inbox):
                asked = promised.expect(cb.DATA_REQUEST, 1)
                break
            reader.read_until(lambda: any(k == cb.DATA for k, _ in read.collect()), 0.2)
            if any(k == cb.DATA for k, _ in read.inbox):
                self.assertEqual(read.expect(cb.DATA, 1)["transaction"], transaction)
                transaction += 1
                read.send(cb.data_request(transaction, [cb.TEXT]))
        self.assertIsNotNone(asked, "the promiser was never asked for its text")
        self.assertEqual([kind for kind, _ in asked["items"]], [cb.TEXT])
        # Meanwhile a third viewer comes and is let in.
        newcomer = self.connect("viewer-newcomer")
        self.admit(newcomer)
        self.open(newcomer, CLIPBOARD, "CLIPBOARD")
        self.host.rows(3, 60)
        # Only then is the promise kept: the read was still waiting for it.
        promised.send(cb.data(asked["transaction"], [(cb.TEXT, b"kept after the newcomer")]))
        data = read.expect(cb.DATA, 60)
        self.assertEqual(data["transaction"], transaction)
        self.assertEqual(dict(data["items"]).get(cb.TEXT), b"kept after the newcomer")
        self.assertNotIn("the promise keeper did not answer", self.host.text())
        for viewer in (promiser, reader, newcomer):
            viewer.end(channels=(CLIPBOARD,))
        self.host.rows(0)


if __name__ == "__main__":
    unittest.main()
