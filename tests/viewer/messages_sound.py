"""The sound channel's negotiation and its errors against qvp_test_host,
whose virtual Mac plays a 1 kHz sine: plain PCM comes as the captured
samples themselves (no codec name, the chosen format's index), a new
negotiation asked for while Opus streams offers again and streams what is
chosen then, the training messages and the host's own types, and every
error text the host sends: formats it did not offer, before its offer or
none at all, a Mac without a loopback device, a capture that fails while
sound streams (qvp_test_host's "fail-next" arms the fault)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpchannels  # noqa: E402
import qvpmodule  # noqa: E402
import qvpsound  # noqa: E402
from qvpchannels import WIRE_BYTES, WIRE_DOUBLE, WIRE_INTEGER, WIRE_NESTED, WIRE_STRING, tag_encode  # noqa: E402
from qvpmodule import QUIET, WAIT  # noqa: E402

TONE = 1000
AMPLITUDE = 0.5
SINE = {"audio": {"source": {"kind": "sine", "frequency": TONE, "amplitude": AMPLITUDE}}}


def training(number, payload=None):
    fields = [(0, WIRE_INTEGER, qvpsound.TRAINING), (1, WIRE_INTEGER, number)]
    if payload is not None:
        fields.append((2, WIRE_BYTES, payload))
    return tag_encode(fields)


def training_ack(number, value):
    return tag_encode([(0, WIRE_INTEGER, qvpsound.TRAINING_ACK), (1, WIRE_INTEGER, number), (2, WIRE_INTEGER, value)])


def reinit():
    return tag_encode([(0, WIRE_INTEGER, qvpsound.REINIT)])


def pcm_format(rate, bits=16, channels=2):
    """A PCM media type as an offer writes it (0 major, 1 sub type, 2 the
    attributes)."""
    return [(0, WIRE_INTEGER, 2), (1, WIRE_INTEGER, qvpsound.PCM),
            (2, WIRE_NESTED, [(qvpsound.RATE, WIRE_INTEGER, rate), (qvpsound.CHANNELS, WIRE_INTEGER, channels),
                              (qvpsound.BITS, WIRE_INTEGER, bits)])]


def error_of(fields):
    """(code, text) of an Error message."""
    code = qvpsound.field(fields, 1) & 0xFFFFFFFF
    return (code - (1 << 32) if code >= 1 << 31 else code), qvpsound.field(fields, 2)


def read_sound(message):
    fields = qvpchannels.tag_decode(message)
    return qvpchannels.message_type(fields), fields


class SoundTestCase(qvpmodule.ModuleTestCase):
    scenario = SINE
    read_message = staticmethod(read_sound)

    def start_channel(self):
        if not self.viewer:
            self.admit()
        self.open(self.channel, "SOUND")

    def send_sound(self, *messages):
        self.send(self.channel, *messages)

    def offer(self, since=0):
        """The formats of the next offer after message `since`."""
        self.send_sound(qvpsound.client_hello(2))
        offer = self.wait_type(qvpsound.SERVER_FORMATS, since=since)[0]
        self.assertEqual(qvpsound.field(offer, 1), 2)
        self.assertEqual(qvpsound.fields_of(offer, 3), [qvpsound.REINIT])
        return qvpsound.fields_of(offer, 2)

    @staticmethod
    def pick(formats, wanted):
        chosen = [f for f in formats if qvpsound.describe(f) == wanted]
        if not chosen:
            raise AssertionError("%r is not offered: %r" % (wanted, [qvpsound.describe(f) for f in formats]))
        return chosen[0]

    def stream(self, seconds, since=0):
        """Samples after message `since` until they cover `seconds`, each
        acknowledged."""
        acknowledged = []

        def enough():
            for message in self.of_type(qvpsound.SAMPLE, since)[len(acknowledged):]:
                sample = qvpsound.Sample(message)
                acknowledged.append(sample)
                self.send_sound(qvpsound.sample_ack(sample.time_stamp, 40000))
            return len(acknowledged) > 1 and acknowledged[-1].time_stamp - acknowledged[0].time_stamp >= seconds
        self.assertTrue(self.until(enough, seconds + WAIT), "%d samples" % len(acknowledged))
        return acknowledged

    def sound_errors(self, since=0):
        return [error_of(m) for m in self.of_type(qvpsound.ERROR, since)]

    def check_sine(self, samples, rate):
        """The PCM of the samples is the Mac's sine, at its level."""
        import numpy
        pcm = numpy.frombuffer(b"".join(s.data for s in samples), dtype="<i2").reshape(-1, 2)
        self.assertGreaterEqual(len(pcm), rate)
        middle = pcm[len(pcm) // 10:]
        for channel in range(2):
            snr = qvpsound.tone_snr(middle[:, channel], rate, TONE)
            self.assertGreaterEqual(snr, 40.0, "channel %d: %.1f dB" % (channel, snr))
        peak = numpy.abs(middle).max() / 32768.0
        self.assertAlmostEqual(peak, AMPLITUDE, delta=0.02)


class PcmTest(SoundTestCase):
    def test_pcm_is_the_captured_sine(self):
        self.admit()
        # Each format on a channel of its own, one after the other.
        for self.channel, rate in ((1, 48000), (2, 44100)):
            with self.subTest(rate=rate):
                self.start_channel()
                formats = self.offer()
                self.send_sound(qvpsound.client_formats([self.pick(formats, (qvpsound.PCM, rate, 2, 16))]))
                samples = self.stream(1.5)
                self.assertEqual(self.sound_errors(), [])
                for sample in samples:
                    self.assertEqual((sample.format_index, sample.codec), (0, None))
                    self.assertIn(sample.encode_time, (0, None))
                    self.assertEqual(len(sample.data) % 4, 0)
                # Each block starts where the one before ended.
                for before, after in zip(samples, samples[1:]):
                    self.assertAlmostEqual(after.time_stamp - before.time_stamp, len(before.data) / 4 / rate,
                                           delta=1e-6)
                self.check_sine(samples, rate)
                self.viewer.close_channel(self.channel)
        self.viewer.end()


class RenegotiationTest(SoundTestCase):
    def test_reinit_offers_again_and_streams_the_new_choice(self):
        self.start_channel()
        formats = self.offer()
        self.send_sound(qvpsound.client_formats([self.pick(formats, (qvpsound.OPUS, 48000, 2, 16))]))
        opus = self.stream(0.3)
        self.assertTrue(all(s.codec == "opus" for s in opus))

        self.send_sound(reinit())
        again = self.wait_type(qvpsound.SERVER_FORMATS, 2)[1]
        # The same offer: the encoder of the last negotiation is let go first.
        self.assertEqual(qvpsound.fields_of(again, 2), formats)
        after_offer = len(self.channel_messages())
        self.listen(QUIET)
        self.assertEqual(self.of_type(qvpsound.SAMPLE, after_offer), [])

        self.send_sound(qvpsound.client_formats([self.pick(formats, (qvpsound.PCM, 48000, 2, 16))]))
        pcm = self.stream(1.1, since=after_offer)
        for sample in pcm:
            self.assertEqual((sample.format_index, sample.codec), (0, None))
        self.check_sine(pcm, 48000)
        self.assertEqual(self.sound_errors(), [])
        self.assertEqual(self.errors(), [])
        self.viewer.end([self.channel])


class TrainingAndHostTypesTest(SoundTestCase):
    def test_training_messages_and_the_hosts_own_types(self):
        self.start_channel()
        refused = qvpmodule.module_failure("QVPSoundServer")
        # (message, refused): training acknowledgements are taken and
        # ignored; training itself and the types only the host sends are
        # refused, each with one error, and the channel stays.
        cases = [
            ("training acknowledgement before the offer", training_ack(1, 2), False),
            # Before streaming acknowledgements are not even read.
            ("training acknowledgement without its value",
             tag_encode([(0, WIRE_INTEGER, qvpsound.TRAINING_ACK), (1, WIRE_INTEGER, 1)]), False),
            ("sample acknowledgement before the offer", qvpsound.sample_ack(1.5, 20000), False),
            ("sample acknowledgement without its buffer",
             tag_encode([(0, WIRE_INTEGER, qvpsound.SAMPLE_ACK), (1, WIRE_DOUBLE, 1.5)]), False),
            ("training", training(1, b"\x01\x02"), True),
            ("training without payload", training(2), True),
            ("server formats", tag_encode([(0, WIRE_INTEGER, qvpsound.SERVER_FORMATS), (1, WIRE_INTEGER, 2)]), True),
            ("sample", tag_encode([(0, WIRE_INTEGER, qvpsound.SAMPLE), (1, WIRE_INTEGER, 0)]), True),
            ("error", tag_encode([(0, WIRE_INTEGER, qvpsound.ERROR), (1, WIRE_INTEGER, -1),
                                  (2, WIRE_STRING, "viewer")]), True),
            ("type 99", tag_encode([(0, WIRE_INTEGER, 99)]), True),
        ]
        expected = []
        for name, message, is_refused in cases:
            with self.subTest(message=name):
                self.send_sound(message)
                if is_refused:
                    expected.append((-1, refused))
                    self.wait_for_errors(len(expected))
                else:
                    self.listen(QUIET / 2)
                self.assertEqual(self.errors(), expected)
        self.assertEqual(self.channel_messages(), [])

        # Streaming goes on through training acknowledgements.
        formats = self.offer()
        self.send_sound(qvpsound.client_formats([self.pick(formats, (qvpsound.OPUS, 48000, 2, 16))]))
        self.stream(0.2)
        self.send_sound(training_ack(3, 4))
        since = len(self.channel_messages())
        self.stream(0.5, since=since)
        self.assertEqual(self.errors(), expected)
        self.assertEqual(self.sound_errors(), [])
        self.viewer.end([self.channel])


class SoundErrorTest(SoundTestCase):
    def test_error_texts(self):
        self.start_channel()
        start_failed = (-1, "Failed to start audio")
        # Formats before the offer, then after it: none, one not offered,
        # one offered beside one not offered.
        self.send_sound(qvpsound.client_formats([pcm_format(48000)]))
        self.assertEqual(error_of(self.wait_type(qvpsound.ERROR)[0]), start_failed)
        formats = self.offer()
        cases = [
            ("no format", []),
            ("a rate not offered", [pcm_format(22050)]),
            ("eight channels", [pcm_format(48000, channels=8)]),
            ("an offered one beside one not offered", [formats[0], pcm_format(22050)]),
        ]
        for number, (name, chosen) in enumerate(cases, start=2):
            with self.subTest(formats=name):
                self.send_sound(qvpsound.client_formats(chosen))
                self.assertEqual(error_of(self.wait_type(qvpsound.ERROR, number)[-1]), start_failed)
        self.assertEqual(self.of_type(qvpsound.SAMPLE), [])

        # The capture fails once while sound streams.
        self.send_sound(qvpsound.client_formats([self.pick(formats, (qvpsound.OPUS, 48000, 2, 16))]))
        self.stream(0.2)
        errors = len(self.of_type(qvpsound.ERROR))
        self.host_event("fail-next audio.render -1 1", "fault-armed")
        self.assertEqual(error_of(self.wait_type(qvpsound.ERROR, errors + 1)[-1]), (-1, "Audio processing error"))
        # The stream has ended; a new negotiation starts it again.
        stopped = len(self.channel_messages())
        self.listen(QUIET)
        self.assertEqual(self.of_type(qvpsound.SAMPLE, stopped), [])
        self.send_sound(reinit())
        self.wait_type(qvpsound.SERVER_FORMATS, since=stopped)
        self.send_sound(qvpsound.client_formats([self.pick(formats, (qvpsound.PCM, 48000, 2, 16))]))
        self.stream(0.2, since=stopped)
        self.assertEqual(self.errors(), [])
        self.viewer.end([self.channel])


class NoLoopbackDeviceTest(SoundTestCase):
    scenario = {"audio": {"devices": [
        {"id": 40, "uid": "BuiltInMicrophoneDevice", "name": "Microphone", "inputChannels": 1},
        {"id": 41, "uid": "BuiltInSpeakerDevice", "name": "Speakers", "outputChannels": 2}]}}

    def test_hello_is_answered_with_the_device_error(self):
        self.start_channel()
        self.send_sound(qvpsound.client_hello(2))
        self.assertEqual(error_of(self.wait_type(qvpsound.ERROR)[0]), (-1, "Failed to init sound device"))
        self.listen(QUIET)
        self.assertEqual(self.of_type(qvpsound.SERVER_FORMATS), [])
        self.assertEqual(self.errors(), [])
        self.viewer.end([self.channel])


if __name__ == "__main__":
    unittest.main()
