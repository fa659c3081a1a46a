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
   opusdec decodes the packets back to the tone."""

import hashlib
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2ecase  # noqa: E402
import qvpchannels  # noqa: E402
import qvpclipboard as cb  # noqa: E402
import qvpfiles  # noqa: E402
import qvpsound  # noqa: E402
from qvpviewer import CODES, decode_varint  # noqa: E402

CLIPBOARD, SOUND, FILE = 2, 3, 5
MAC_TEXT = "copied on the Mac"
VIEWER_TEXT = "copied at the viewer"
TONE = 1000
SOUND_SECONDS = 3.0
FILE_SIZE = (3 << 20) + 12345
READ_CHUNK = 256 << 10


class Channel:
    """One channel's messages as they come, framed as the channels frame
    them."""

    def __init__(self, viewer, number, decode=lambda message: message):
        self.viewer = viewer
        self.number = number
        self.decode = decode
        self.reader = qvpchannels.MessageReader()
        self.inbox = []

    def send(self, *messages):
        self.viewer.send_data(self.number, b"".join(qvpchannels.frame_message(m) for m in messages))

    def collect(self):
        data = bytes(self.viewer.channels.pop(self.number, b""))
        self.inbox += [self.decode(m) for m in self.reader.feed(data)]
        return self.inbox

    def take(self, count=1, seconds=30.0):
        """The next `count` messages."""
        if not self.viewer.read_until(lambda: len(self.collect()) >= count, seconds):
            raise AssertionError("%d of %d messages on channel %d" % (len(self.inbox), count, self.number))
        taken, self.inbox = self.inbox[:count], self.inbox[count:]
        return taken

    def expect(self, kind, seconds=30.0):
        """The next message of the kind (a decoded message's first item);
        others before it are dropped."""
        def arrived():
            self.collect()
            while self.inbox and self.inbox[0][0] != kind:
                self.inbox.pop(0)
            return bool(self.inbox)
        if not self.viewer.read_until(arrived, seconds):
            raise AssertionError("no message of type %d on channel %d" % (kind, self.number))
        return self.inbox.pop(0)[1]


class ChannelsTest(e2ecase.HostRunCase):
    scenario_sections = {
        "audio": {"source": {"kind": "sine", "frequency": TONE, "amplitude": 0.5}},
        "pasteboard": {"boards": {"Apple CFPasteboard general": [[{"type": cb.TEXT, "text": MAC_TEXT}]]}},
    }

    def open(self, viewer, number, name):
        viewer.open_channel(number, name)

        def result():
            for body in viewer.bodies(CODES["OpenChannelResult"]):
                channel, offset = decode_varint(body)
                if channel == number:
                    return [decode_varint(body, offset)[0]]
            return []

        self.assertTrue(viewer.read_until(result, 30.0))
        self.assertEqual(result(), [0])

    def clipboard(self, machineuid, caps):
        viewer = self.connect(machineuid)
        self.admit(viewer)
        self.open(viewer, CLIPBOARD, "CLIPBOARD")
        channel = Channel(viewer, CLIPBOARD, cb.decode)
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
        channel = Channel(viewer, FILE, qvpfiles.parse)
        channel.send(qvpfiles.list_shares(1))
        (code, _, fields), = channel.take()
        self.assertEqual(code, qvpfiles.SHARE_LIST)
        home = [share["path"] for share in fields["shares"] if share["name"] == "Home"]
        self.assertEqual(home, [self.host.home.env["HOME"]])

        contents = os.urandom(FILE_SIZE)
        channel.send(qvpfiles.path_record(qvpfiles.START_RECEIVE, 2, home[0]),
                     qvpfiles.create_item(2, 0, "from-the-viewer.bin", size=len(contents)))
        for offset in range(0, len(contents), 65536):
            channel.send(qvpfiles.file_data(2, contents[offset:offset + 65536]))
        channel.send(qvpfiles.record(qvpfiles.SESSION_FINISH, 2))
        (code, ident, finished), = channel.take(seconds=60.0)
        self.assertEqual((code, ident, finished["status"]), (qvpfiles.STATUS, 2, 0))
        path = os.path.join(home[0], "from-the-viewer.bin")
        with open(path, "rb") as written:
            self.assertEqual(hashlib.sha256(written.read()).hexdigest(), hashlib.sha256(contents).hexdigest())

        channel.send(qvpfiles.open_file(3, path))
        (code, _, opened), = channel.take()
        self.assertEqual((code, opened["status"], opened["size"]), (qvpfiles.OPEN_FILE_REPLY, 0, len(contents)))
        back = bytearray()
        ident = 4
        while len(back) < len(contents):
            channel.send(qvpfiles.read_file(ident, opened["handle"], len(back), READ_CHUNK))
            (code, answered, fields), = channel.take()
            self.assertEqual((code, answered, fields["status"]), (qvpfiles.READ_FILE_REPLY, ident, 0))
            self.assertTrue(fields["data"])
            back += fields["data"]
            ident += 1
        self.assertEqual(bytes(back), contents)
        channel.send(qvpfiles.close_file(ident, opened["handle"]))
        (code, _, closed), = channel.take()
        self.assertEqual((code, closed["status"]), (qvpfiles.STATUS, 0))
        viewer.end(channels=(FILE,))
        self.host.rows(0)

    @unittest.skipUnless(shutil.which("opusdec"), "opusdec is needed")
    def test_3_sound_is_the_tone(self):
        import numpy
        viewer = self.connect()
        self.admit(viewer)
        self.open(viewer, SOUND, "SOUND")
        channel = Channel(viewer, SOUND, lambda message: (None, qvpchannels.tag_decode(message)))

        def of_type(kind):
            return [m for _, m in channel.collect() if qvpchannels.message_type(m) == kind]

        channel.send(qvpsound.client_hello(2))
        self.assertTrue(viewer.read_until(lambda: of_type(qvpsound.SERVER_FORMATS), 30.0))
        offer = of_type(qvpsound.SERVER_FORMATS)[0]
        opus = [f for f in qvpsound.fields_of(offer, 2) if qvpsound.describe(f) == (qvpsound.OPUS, 48000, 2, 16)]
        self.assertEqual(len(opus), 1)
        channel.send(qvpsound.client_formats(opus))

        samples = []

        def enough():
            for message in of_type(qvpsound.SAMPLE)[len(samples):]:
                sample = qvpsound.Sample(message)
                samples.append(sample)
                channel.send(qvpsound.sample_ack(sample.time_stamp, 40000))
            return len(samples) > 1 and samples[-1].time_stamp - samples[0].time_stamp >= SOUND_SECONDS
        self.assertTrue(viewer.read_until(enough, SOUND_SECONDS + 30.0))
        self.assertEqual(of_type(qvpsound.ERROR), [])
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


if __name__ == "__main__":
    unittest.main()
