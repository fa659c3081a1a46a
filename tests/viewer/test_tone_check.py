"""The tone check of the sound tests (qvpsound.tone_heard) on clips made
here: a clean tone passes; a fault of the sound path that comes back every
second or more often (a dropped or repeated Opus frame, a short silence)
fails; one glitch of a starved player on a busy machine passes."""

import math
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpsound  # noqa: E402

RATE = 48000
TONE = 997  # the sound tests' tone: its period is not a whole number of samples
FRAME = 960  # one 20 ms Opus frame
AMPLITUDE = 0.5 * 32767


def tone(frames, frequency=TONE, phase=0.0):
    import numpy
    return AMPLITUDE * numpy.sin(2 * math.pi * frequency * numpy.arange(frames) / RATE + phase)


def clip(seconds, faults, frequency=TONE, seed=7):
    """`seconds` of the tone as a player sends it on, with `faults` at
    their times: ("drop", n) leaves out the next n samples, ("repeat", n)
    plays the last n again, ("silence", n) puts n samples of silence in
    (an underrun: the tone goes on after it where it was), ("hole", n) puts
    silence in place of the next n samples (a cycle a sound server missed:
    the tone goes on in time), ("jump", radians) shifts the phase. Noise 40 dB below the tone, as a codec leaves."""
    import numpy
    source = tone(int((seconds + 1) * RATE), frequency)
    out, at, shift = [], 0, 0.0
    for time, (kind, value) in sorted(faults):
        upto = int(time * RATE)
        out.append(source[at:upto] if not shift else
                   AMPLITUDE * numpy.sin(2 * math.pi * frequency * numpy.arange(at, upto) / RATE + shift))
        at = upto
        if kind == "drop":
            at += value
        elif kind == "repeat":
            at -= value
        elif kind == "silence":
            out.append(numpy.zeros(value))
        elif kind == "hole":
            out.append(numpy.zeros(value))
            at += value
        elif kind == "jump":
            shift += value
    rest = int(seconds * RATE) - sum(len(part) for part in out)
    out.append(AMPLITUDE * numpy.sin(2 * math.pi * frequency * numpy.arange(at, at + rest) / RATE + shift))
    signal = numpy.concatenate(out)
    noise = numpy.random.default_rng(seed).normal(0.0, AMPLITUDE / math.sqrt(2) / 100, len(signal))
    return signal + noise


def every(period, first, fault, seconds):
    return [(first + period * index, fault) for index in range(int((seconds - first) / period) + 1)
            if first + period * index < seconds - 0.05]


class ToneCheckTest(unittest.TestCase):
    def check(self, name, signal, expected):
        heard, windows = qvpsound.tone_heard(signal, RATE, TONE)
        self.assertEqual(heard, expected, "%s: %s" % (name, windows))

    def test_a_clean_tone_passes(self):
        for seconds in (0.7, 2.7, 10.0):
            with self.subTest(seconds=seconds):
                signal = clip(seconds, [])
                self.check("clean", signal, True)
                self.assertEqual(qvpsound.tone_glitches(signal, RATE, TONE)[0], [])

    def test_faults_that_come_back_fail(self):
        # Odd offsets: the faults fall anywhere in the windows.
        cases = [
            ("a frame dropped twice a second", 2.7, every(0.5, 0.23, ("drop", FRAME), 2.7)),
            ("a frame repeated twice a second", 2.7, every(0.5, 0.31, ("repeat", FRAME), 2.7)),
            ("a frame dropped once a second", 2.7, every(1.0, 0.41, ("drop", FRAME), 2.7)),
            ("a phase jump of a quarter period twice a second", 2.7, every(0.5, 0.13, ("jump", math.pi / 2), 2.7)),
            ("5 ms of silence once a second", 2.7, every(1.0, 0.37, ("silence", 240), 2.7)),
            ("20 ms of silence once a second", 2.7, every(1.0, 0.52, ("silence", 960), 2.7)),
            ("50 ms of silence once a second", 2.7, every(1.0, 0.29, ("silence", 2400), 2.7)),
            ("5 ms of silence once a second for ten seconds", 10.0, every(1.0, 0.61, ("silence", 240), 10.0)),
            ("a 10 ms hole once a second", 2.7, every(1.0, 0.44, ("hole", 480), 2.7)),
            ("one silence of 200 ms", 2.7, [(1.3, ("silence", 9600))]),
        ]
        for name, seconds, faults in cases:
            with self.subTest(name):
                self.check(name, clip(seconds, faults), False)

    def test_an_isolated_glitch_passes(self):
        cases = [
            ("one 30 ms silence", 2.7, [(1.23, ("silence", 1440))]),
            ("one dropped frame", 2.7, [(0.77, ("drop", FRAME))]),
            ("one 50 ms silence at the start", 2.7, [(0.02, ("silence", 2400))]),
            ("two silences two seconds apart", 5.0, [(1.11, ("silence", 480)), (3.17, ("silence", 1200))]),
        ]
        for name, seconds, faults in cases:
            with self.subTest(name):
                self.check(name, clip(seconds, faults), True)
                self.assertEqual(len(qvpsound.tone_glitches(clip(seconds, faults), RATE, TONE)[0]), len(faults))

    def test_a_dropped_frame_shows_only_in_a_tone_off_the_sample_grid(self):
        # 1 kHz at 48 kHz: 960 samples are 20 whole periods, and the tone
        # after a lost frame goes on in phase.
        faults = [(1.07, ("drop", FRAME))]
        self.assertEqual(qvpsound.tone_glitches(clip(2.7, faults, 1000), RATE, 1000)[0], [])
        self.assertEqual(len(qvpsound.tone_glitches(clip(2.7, faults), RATE, TONE)[0]), 1)


if __name__ == "__main__":
    unittest.main()
