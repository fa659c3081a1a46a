"""A second channel of each kind on one connection, against qvp_test_host:
each channel's request is answered on its own number, and closing either
channel of a pair leaves the other answered (both ways round); for the
input channel, the one left also still injects (the virtual Mac's event log
shows its text); a number closed and opened again gets a module of its
own. A VIDEO channel for each of three displays, all streaming, and the
bound on them (the displays and one more) told in an error. And a viewer
whose connection breaks while every kind of channel works:
the host gives back the connection's threads and descriptors and serves the
next viewer."""

import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpchannels  # noqa: E402
import qvpclipboard  # noqa: E402
import qvpfiles  # noqa: E402
import qvpinput  # noqa: E402
import qvpmodule  # noqa: E402
import qvpsession  # noqa: E402
import qvpsound  # noqa: E402
import qvpvideo  # noqa: E402
from qvphost import descriptors  # noqa: E402
from qvpmodule import QUIET  # noqa: E402


def tagged_type(message):
    return qvpchannels.message_type(qvpchannels.tag_decode(message))


def file_code(message):
    return message[0]


# name, request, the type of its answer, how an answer's type is read.
KINDS = [
    ("INPUT", qvpinput.client_caps(), qvpinput.SERVER_CAPS, tagged_type),
    ("CLIPBOARD", qvpclipboard.client_caps({"autoSyncAvailable": False}), qvpclipboard.SERVER_CAPS, tagged_type),
    ("FILE", qvpfiles.hello(7), qvpfiles.HELLO_REPLY, file_code),
    ("VIDEO", qvpvideo.client_hello(), qvpvideo.SERVER_INFO, tagged_type),
    ("SOUND", qvpsound.client_hello(), qvpsound.SERVER_FORMATS, tagged_type),
]


class SecondChannelTest(qvpmodule.ModuleTestCase):
    scenario = {"audio": {"source": {"kind": "sine", "frequency": 1000, "amplitude": 0.5}}}
    log_events = True

    def prepare(self):
        share = tempfile.mkdtemp(prefix="zu-second-share-")
        self.addCleanup(os.rmdir, share)
        return ("--file-share", share)

    def answers(self, channel, kind_of):
        return [kind_of(message) for message in self.messages(channel)]

    def ask(self, channel, request, answer, kind_of, expected):
        """Sends the request on `channel` and waits until the channel holds
        `expected` answers of that type."""
        self.send(channel, request)
        self.assertTrue(self.until(lambda: self.answers(channel, kind_of).count(answer) >= expected),
                        "channel %d: %r" % (channel, self.answers(channel, kind_of)))

    def test_each_channel_is_its_own(self):
        self.admit()
        log = qvpsession.EventLog(self.event_log)
        # Every pair on numbers of its own, so that no answer of an earlier
        # pair is taken for one of this pair.
        number = 1
        for name, request, answer, kind_of in KINDS:
            for close_first in (True, False):
                with self.subTest(kind=name, close_first=close_first):
                    first, second = number, number + 1
                    number += 2
                    self.open(first, name)
                    self.open(second, name)
                    self.ask(second, request, answer, kind_of, 1)
                    self.ask(first, request, answer, kind_of, 1)
                    self.listen(QUIET / 2)
                    # One answer each, each on its own number.
                    self.assertEqual(self.answers(first, kind_of).count(answer), 1)
                    self.assertEqual(self.answers(second, kind_of).count(answer), 1)
                    closed, kept = (first, second) if close_first else (second, first)
                    self.viewer.close_channel(closed)
                    self.ask(kept, request, answer, kind_of, 2)
                    if name == "INPUT":
                        marker = "channel %d left" % kept
                        self.send(kept, qvpinput.unicode_text(marker))
                        self.assertTrue(self.until(lambda: any(e.get("text") == marker for e in log.events())),
                                        "the input of the channel left was not injected")
                    self.assertEqual(self.answers(closed, kind_of).count(answer), 1)
                    self.assertEqual(self.errors(), [])
                    self.viewer.close_channel(kept)
                    # Opened again under the same number: a new module,
                    # answered on that number.
                    self.reopen(closed, name)
                    self.ask(closed, request, answer, kind_of, 2)
                    if name == "INPUT":
                        marker = "channel %d again" % closed
                        self.send(closed, qvpinput.unicode_text(marker))
                        self.assertTrue(self.until(lambda: any(e.get("text") == marker for e in log.events())),
                                        "the first input of the channel opened again was not injected")
                    self.viewer.close_channel(closed)
        self.viewer.end()

    def reopen(self, channel, name):
        """Opens a number that was open before and closed: the host takes it
        again (its second answer for that number is 0)."""
        def results():
            out = []
            for body in self.viewer.bodies(qvpmodule.CODES["OpenChannelResult"]):
                number, offset = qvpmodule.decode_varint(body)
                if number == channel:
                    out.append(qvpmodule.decode_varint(body, offset)[0])
            return out
        self.viewer.open_channel(channel, name)
        self.assertTrue(self.until(lambda: len(results()) >= 2), "no answer to opening %s again" % name)
        self.assertEqual(results(), [0, 0])


class VideoChannelPerDisplayTest(qvpmodule.ModuleTestCase):
    """A viewer shows each of the host's three displays through a VIDEO
    channel of its own (a start names one display): the three stream at
    once, and a fourth opens beside them (a display's channel opened again
    before the old one closes). One more is refused, the viewer told the
    bound in an error; a channel closed makes room."""

    # Three displays of different sizes; the main one animates.
    DISPLAYS = [(1, 0, 1280, 720), (2, 1280, 1024, 768), (3, 2304, 800, 600)]
    scenario = {"displays": {"list": [{"id": ident, "origin": [x, 0], "width": width, "height": height}
                                      for ident, x, width, height in DISPLAYS],
                             "scene": {"name": "typing", "fps": 10, "animate": True}}}

    def results(self, channel):
        """The statuses of the host's answers to opening `channel`."""
        out = []
        for body in self.viewer.bodies(qvpmodule.CODES["OpenChannelResult"]):
            number, offset = qvpmodule.decode_varint(body)
            if number == channel:
                out.append(qvpmodule.decode_varint(body, offset)[0])
        return out

    def refused(self, channel, name):
        """Opens `channel` as `name`; answers the host's status."""
        seen = len(self.results(channel))
        self.viewer.open_channel(channel, name)
        self.assertTrue(self.until(lambda: len(self.results(channel)) > seen), "no answer to opening %s" % name)
        return self.results(channel)[-1]

    def video(self, channel):
        return self.decoded(channel, qvpvideo.decode)

    def frames(self, channel):
        return [fields for kind, fields in self.video(channel) if kind == qvpvideo.FRAME_DATA]

    def acknowledge(self, channels):
        """Acknowledges each frame that asks for it, once; answers the
        number of frames of each channel."""
        done = self.__dict__.setdefault("_acknowledged", {})
        for channel in channels:
            frames = self.frames(channel)
            for fields in frames[done.get(channel, 0):]:
                if qvpvideo.read_frame_data(fields)["ack"]:
                    self.send(channel, qvpvideo.frame_ack())
            done[channel] = len(frames)
        return [done[channel] for channel in channels]

    def stream(self, channel, display):
        """Opens `channel` as VIDEO and starts the display at half its size."""
        ident, _, width, height = display
        self.open(channel, "VIDEO")
        self.send(channel, qvpvideo.client_hello(), qvpvideo.client_info(codecs=(1,)))
        self.assertTrue(self.until(lambda: any(kind == qvpvideo.DISPLAY_INFO for kind, _ in self.video(channel))))
        self.send(channel, qvpvideo.start_video(ident, (0, 0, width, height), (width // 2, height // 2), codecs=(1,)))

    def test_a_channel_for_each_display_streams(self):
        self.admit()
        channels = [1, 2, 3]
        for channel, display in zip(channels, self.DISPLAYS):
            self.stream(channel, display)
        self.assertTrue(self.until(lambda: min(self.acknowledge(channels)) >= 1), "frames: %r" % self.acknowledge(channels))
        # Each channel has the picture of its own display.
        for channel, (_, _, width, height) in zip(channels, self.DISPLAYS):
            media = [qvpvideo.read_media_type(fields) for kind, fields in self.video(channel)
                     if kind == qvpvideo.MEDIA_TYPE]
            self.assertEqual([(m["attributes"][qvpvideo.ATTRIBUTE_WIDTH], m["attributes"][qvpvideo.ATTRIBUTE_HEIGHT])
                              for m in media[:1]], [(width // 2, height // 2)], "channel %d" % channel)
        # A display's new channel beside its old one.
        self.stream(4, self.DISPLAYS[0])
        self.assertTrue(self.until(lambda: self.acknowledge([4])[0] >= 1), "no frame on the fourth channel")
        self.assertEqual(self.errors(), [])
        # One more is refused, and the viewer is told the bound.
        bound = ("channel 5 refused: a connection holds at most 4 VIDEO channels at once"
                 " (one for each of the host's 3 displays and one more)")
        self.assertEqual(self.refused(5, "VIDEO"), -4)
        self.assertEqual(self.wait_for_errors(1), [(-4, bound)])
        # The old channel closed makes room.
        self.viewer.close_channel(4)
        self.assertEqual(self.refused(6, "VIDEO"), 0)
        # The three displays' pictures went on through it all.
        counts = self.acknowledge(channels)
        self.assertTrue(self.until(lambda: self.acknowledge(channels)[0] > counts[0]), "the main display stopped")
        self.assertEqual(len(self.errors()), 1)
        self.viewer.end(channels + [6])


def host_counts(pid):
    """(threads, open descriptors) of the host process."""
    with open("/proc/%d/status" % pid) as status:
        threads = [int(line.split()[1]) for line in status if line.startswith("Threads:")][0]
    return threads, descriptors(pid)


class ViewerGoneMidOperationTest(qvpmodule.ModuleTestCase):
    """A viewer whose connection breaks while every kind of channel works
    (frames streaming, sound streaming, a file read under way, input and
    clipboard open): the host stops the connection, gives back the threads
    and descriptors the connection took, and serves the next viewer."""

    scenario = {"audio": {"source": {"kind": "sine", "frequency": 1000, "amplitude": 0.5}},
                "displays": {"list": [{"id": 1, "width": 1280, "height": 720}],
                             "scene": {"name": "typing", "fps": 10, "animate": True}}}
    SIZE = 8 << 20

    def prepare(self):
        share = tempfile.mkdtemp(prefix="zu-gone-share-")
        self.addCleanup(lambda: (os.unlink(os.path.join(share, "big")), os.rmdir(share)))
        with open(os.path.join(share, "big"), "wb") as out:
            out.write(os.urandom(self.SIZE))
        self.share = share
        return ("--file-share", share)

    def busy_session(self):
        """A viewer with every channel at work; answers it."""
        viewer = self.admit()
        self.open(1, "VIDEO")
        self.send(1, qvpvideo.client_hello(), qvpvideo.client_info(codecs=(1,)))
        self.send(1, qvpvideo.start_video(1, (0, 0, 1280, 720), (640, 360), codecs=(1,)))
        self.open(2, "SOUND")
        self.send(2, qvpsound.client_hello())
        self.open(3, "INPUT")
        self.send(3, qvpinput.client_caps(), qvpinput.set_display(1), qvpinput.mouse(5, 5))
        self.open(4, "CLIPBOARD")
        self.send(4, qvpclipboard.client_caps({"autoSyncAvailable": True}))
        self.open(5, "FILE")
        path = os.path.join(self.share, "big")
        self.send(5, qvpfiles.hello(1), qvpfiles.open_file(2, path))

        def sound_offer():
            return [m for m in self.messages(2) if tagged_type(m) == qvpsound.SERVER_FORMATS]
        def file_open():
            return [m for m in self.messages(5) if file_code(m) == qvpfiles.OPEN_FILE_REPLY]
        def frames():
            return [m for m in self.messages(1) if tagged_type(m) == qvpvideo.FRAME_DATA]
        self.assertTrue(self.until(lambda: sound_offer() and file_open() and frames()), "the channels did not start")
        offer = qvpchannels.tag_decode(sound_offer()[0])
        pcm = [f for f in qvpsound.fields_of(offer, 2) if qvpsound.field(f, 1) == qvpsound.PCM][0]
        self.send(2, qvpsound.client_formats([pcm]))
        handle = qvpfiles.parse(file_open()[0])[2]["handle"]
        # Reads of the whole file, none of their answers read.
        chunk = 256 << 10
        self.send(5, *[qvpfiles.read_file(10 + i, handle, i * chunk, chunk) for i in range(self.SIZE // chunk)])
        self.assertTrue(self.until(lambda: [m for m in self.messages(2) if tagged_type(m) == qvpsound.SAMPLE]),
                        "no sound")
        return viewer

    def test_the_host_stops_gives_back_and_serves_the_next(self):
        pid = self.host.process.pid
        before = None
        for round_number in range(3):
            with self.subTest(round=round_number):
                viewer = self.busy_session()
                # The connection breaks: no Disconnect, no channel closed.
                viewer.sock.close()
                self.viewer = None
                self.assertIsNotNone(self.host.next_event("stopped", qvpmodule.WAIT))
                self.received.clear()
                self.readers.clear()
                self.__dict__.pop("_decoded", None)
                # The first round leaves what the host keeps for good (shared
                # capture, class factory instances); later rounds give back
                # what they took.
                deadline = time.monotonic() + qvpmodule.WAIT
                counts = host_counts(pid)
                while before and counts > before and time.monotonic() < deadline:
                    time.sleep(0.2)
                    counts = host_counts(pid)
                if before:
                    self.assertLessEqual(counts[0], before[0], "threads")
                    self.assertLessEqual(counts[1], before[1], "descriptors")
                else:
                    before = counts
        # The next viewer is served.
        self.admit()
        self.open(1, "VIDEO")
        self.send(1, qvpvideo.client_hello())
        self.assertTrue(self.until(lambda: any(tagged_type(m) == qvpvideo.SERVER_INFO for m in self.messages(1))))
        self.viewer.end([1])


if __name__ == "__main__":
    unittest.main()
