"""The sound channel against qvp_test_host, whose virtual machine plays a
1 kHz sine to its default output: the viewer says hello, reads the offer,
chooses Opus (then AAC), acknowledges what it receives and puts three
seconds of packets into the containers real players take: an Ogg Opus file
that opusdec decodes and ADTS that ffmpeg decodes, each back to the tone."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpchannels  # noqa: E402
import qvpsound  # noqa: E402
import realservers  # noqa: E402
from qvpviewer import CODES, decode_varint  # noqa: E402
from test_hello import HostTestCase  # noqa: E402

CODE = "AB1234"
TONE = 1000
SECONDS = 3.0


class ContainerTest(unittest.TestCase):
    """The viewer's own containers against known values."""

    def test_ogg_crc_of_a_known_page(self):
        # The CRC of "OggS" followed by zeros is fixed by the polynomial
        # 0x04C11DB7 without reflection; the check value of "123456789".
        self.assertEqual(qvpsound.ogg_crc(b"123456789"), 0x89A1897F)

    def test_adts_header_fields(self):
        frame = qvpsound.adts_frame(bytes(100), 44100, 2)
        self.assertEqual(frame[:2], b"\xff\xf1")
        self.assertEqual((frame[2] >> 2) & 0xF, 4)
        length = ((frame[3] & 3) << 11) | (frame[4] << 3) | (frame[5] >> 5)
        self.assertEqual(length, 107)


class SoundHostTestCase(HostTestCase):
    """A host whose virtual machine plays the tone, and the viewer's steps
    on its sound channel."""

    host_arguments = ("--code", CODE, "--stop-delay", "0.3")

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="qvp-sound-")
        scenario = os.path.join(self.directory, "scenario.json")
        with open(scenario, "w") as out:
            json.dump({"audio": {"source": {"kind": "sine", "frequency": TONE, "amplitude": 0.5}}}, out)
        self.saved_scenario = os.environ.get("ZU_VMAC_SCENARIO")
        os.environ["ZU_VMAC_SCENARIO"] = scenario
        super().setUp()

    def tearDown(self):
        try:
            super().tearDown()
        finally:
            if self.saved_scenario is None:
                os.environ.pop("ZU_VMAC_SCENARIO", None)
            else:
                os.environ["ZU_VMAC_SCENARIO"] = self.saved_scenario
            shutil.rmtree(self.directory, ignore_errors=True)

    def start(self):
        viewer = qvpchannels.ChannelViewer("127.0.0.1", self.host.port)
        self.viewers.append(viewer)
        self.assertIsNotNone(self.host.next_event("connected"))
        viewer.admit(CODE)
        viewer.open_channel(1, "SOUND")
        self.assertTrue(viewer.read_until(lambda: viewer.bodies(CODES["OpenChannelResult"])))
        body = viewer.bodies(CODES["OpenChannelResult"])[0]
        channel, offset = decode_varint(body)
        status, _ = decode_varint(body, offset)
        self.assertEqual((channel, status), (1, 0))
        self.reader = qvpchannels.MessageReader()
        self.received = []
        return viewer

    def messages(self, viewer):
        """Every message of the sound channel so far, decoded."""
        self.received.extend(qvpchannels.tag_decode(m) for m in self.reader.feed(bytes(viewer.channels.pop(1, b""))))
        return self.received

    def of_type(self, viewer, kind):
        return [m for m in self.messages(viewer) if qvpchannels.message_type(m) == kind]

    def negotiate(self, viewer, wanted):
        viewer.send_data(1, qvpchannels.frame_message(qvpsound.client_hello(2)))
        self.assertTrue(viewer.read_until(lambda: self.of_type(viewer, qvpsound.SERVER_FORMATS)))
        offer = self.of_type(viewer, qvpsound.SERVER_FORMATS)[0]
        self.assertEqual(qvpsound.field(offer, 1), 2)
        self.assertEqual(qvpsound.fields_of(offer, 3), [8])
        formats = qvpsound.fields_of(offer, 2)
        described = [qvpsound.describe(f) for f in formats]
        self.assertEqual(described[:2], [(qvpsound.AAC, 44100, 2, 16), (qvpsound.OPUS, 48000, 2, 16)])
        self.assertTrue(all(d[0] == qvpsound.PCM for d in described[2:]))
        chosen = [f for f in formats if qvpsound.describe(f) == wanted]
        self.assertEqual(len(chosen), 1)
        viewer.send_data(1, qvpchannels.frame_message(qvpsound.client_formats(chosen)))

    def stream(self, viewer, seconds):
        """Samples until they cover `seconds`, each acknowledged."""
        samples = []

        def enough():
            for message in self.of_type(viewer, qvpsound.SAMPLE)[len(samples):]:
                sample = qvpsound.Sample(message)
                samples.append(sample)
                viewer.send_data(1, qvpchannels.frame_message(qvpsound.sample_ack(sample.time_stamp, 40000)))
            return len(samples) > 1 and samples[-1].time_stamp - samples[0].time_stamp >= seconds
        self.assertTrue(viewer.read_until(enough, seconds + 10.0))
        self.assertEqual(self.of_type(viewer, qvpsound.ERROR), [])
        stamps = [s.time_stamp for s in samples]
        self.assertEqual(stamps, sorted(stamps))
        return samples

    def finish(self, viewer):
        viewer.end(channels=(1,))
        self.assertStopped(-10108)


@realservers.skip_unless(shutil.which("opusdec") and shutil.which("ffmpeg"), "opusdec and ffmpeg are needed")
class SoundTest(SoundHostTestCase):
    def test_opus_decodes_to_the_tone(self):
        viewer = self.start()
        self.negotiate(viewer, (qvpsound.OPUS, 48000, 2, 16))
        samples = self.stream(viewer, SECONDS)
        for sample in samples:
            self.assertEqual(sample.format_index, 0)
            self.assertEqual(sample.codec, "opus")
            self.assertGreaterEqual(sample.encode_time, 0)
        # 20 ms packets, one after the other.
        steps = {round((b.time_stamp - a.time_stamp) * 1000) for a, b in zip(samples, samples[1:])}
        self.assertEqual(steps, {20})
        self.finish(viewer)

        pcm = qvpsound.decode_ogg_opus([s.data for s in samples], self.directory)
        self.check_tone(pcm.tobytes(), 48000)

    def test_aac_decodes_to_the_tone(self):
        viewer = self.start()
        self.negotiate(viewer, (qvpsound.AAC, 44100, 2, 16))
        samples = self.stream(viewer, SECONDS)
        for sample in samples:
            self.assertEqual(sample.format_index, 0)
            self.assertEqual(sample.codec, "aac")
        self.finish(viewer)

        path = os.path.join(self.directory, "sound.aac")
        with open(path, "wb") as out:
            for sample in samples:
                out.write(qvpsound.adts_frame(sample.data, 44100, 2))
        decoded = subprocess.run(["ffmpeg", "-v", "error", "-f", "aac", "-i", path, "-f", "s16le", "-acodec",
                                  "pcm_s16le", "-ar", "44100", "-ac", "2", "-"], check=True, timeout=60,
                                 stdout=subprocess.PIPE).stdout
        self.check_tone(decoded, 44100)

    def check_tone(self, frames, rate):
        import numpy
        pcm = numpy.frombuffer(frames, dtype="<i2").reshape(-1, 2)
        self.assertGreaterEqual(len(pcm), int(rate * (SECONDS - 0.2)))
        # The codecs' start-up and the last packet's tail are left out.
        middle = pcm[int(rate * 0.2):len(pcm) - int(rate * 0.1)]
        for channel in range(2):
            snr = qvpsound.tone_snr(middle[:, channel], rate, TONE)
            self.assertGreaterEqual(snr, 20.0, "channel %d: %.1f dB" % (channel, snr))
        # The tone is there at its level: amplitude 0.5 of full scale.
        self.assertGreater(numpy.abs(middle).max(), 0.35 * 32768)


class SoundBeforeOtherDataTest(SoundHostTestCase):
    """The sound channel goes at high priority, before every other
    channel's data: answers of another channel that fill the connection's
    output budget (a viewer that stopped reading for a while) hold back
    neither the sound nor the thread that makes it, and no sound is lost
    while the viewer catches up."""

    host_arguments = ("--code", CODE, "--stop-delay", "0.3", "--echo-module")
    ECHO = 2
    # Answers of the echo channel, well beyond what the connection's output
    # (4 MiB) and the sockets' buffers hold.
    MESSAGES = 20
    MESSAGE_BYTES = 1 << 20
    STALL_SECONDS = 6

    def start(self):
        # A small receive buffer: the host's answers wait in its own output
        # rather than in this side's socket.
        viewer = self.channel_viewer(CODE, self.ECHO, "ECHO", receive_buffer=256 * 1024)
        viewer.open_channel(1, "SOUND")
        self.assertTrue(viewer.read_until(lambda: len(viewer.bodies(CODES["OpenChannelResult"])) >= 2))
        body = viewer.bodies(CODES["OpenChannelResult"])[1]
        channel, offset = decode_varint(body)
        self.assertEqual((channel, decode_varint(body, offset)[0]), (1, 0))
        self.reader = qvpchannels.MessageReader()
        self.received = []
        return viewer

    def test_no_sound_is_lost_behind_a_full_output(self):
        viewer = self.start()
        self.negotiate(viewer, (qvpsound.OPUS, 48000, 2, 16))
        before = self.stream(viewer, 1.0)

        # The viewer stops reading and asks for more answers than the host
        # may hold.
        framed = qvpchannels.echo_requests(self.MESSAGES, self.MESSAGE_BYTES)
        acks = viewer._maybe_ack
        viewer._maybe_ack = lambda: None
        sender, failures = qvpchannels.send_in_background(
            viewer, lambda: viewer.send_in_pieces(self.ECHO, framed))
        for _ in range(self.STALL_SECONDS):
            time.sleep(1.0)
        # Catching up, still sending nothing, until every answer is in.
        self.assertTrue(viewer.read_until(lambda: len(viewer.channels.get(self.ECHO, b"")) >= len(framed)
                                          and not sender.is_alive(), 300), "the answers did not all come")
        sender.join()
        self.assertEqual(failures, [])
        viewer._maybe_ack = acks
        self.assertEqual(bytes(viewer.channels.pop(self.ECHO)), framed)

        # A second more of sound, acknowledged as it comes.
        def stamps():
            return [qvpsound.Sample(m).time_stamp for m in self.of_type(viewer, qvpsound.SAMPLE)]
        caught_up = stamps()[-1]
        acknowledged = len(stamps())

        def a_second_more():
            nonlocal acknowledged
            now = stamps()
            for stamp in now[acknowledged:]:
                viewer.send_data(1, qvpchannels.frame_message(qvpsound.sample_ack(stamp, 40000)))
            acknowledged = len(now)
            return now[-1] - caught_up >= 1.0
        self.assertTrue(viewer.read_until(a_second_more, 30.0))
        self.assertEqual(self.of_type(viewer, qvpsound.ERROR), [])
        every = stamps()
        self.assertEqual(every[:len(before)], [s.time_stamp for s in before])
        self.assertGreater(every[-1] - every[0], self.STALL_SECONDS + 1.5)
        # 20 ms packets, one after the other, through the stall: none was
        # dropped while the other channel's answers waited.
        steps = sorted({round((b - a) * 1000) for a, b in zip(every, every[1:])})
        self.assertEqual(steps, [20], "gaps in the sound: %s ms" % steps)
        self.finish(viewer)


if __name__ == "__main__":
    unittest.main()
