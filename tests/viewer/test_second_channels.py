"""A second channel of each kind on one connection, against qvp_test_host:
each channel's request is answered on its own number, and closing either
channel of a pair leaves the other answered (both ways round); for the
input channel, the one left also still injects (the virtual Mac's event log
shows its text); a number closed and opened again gets a module of its
own. And a viewer whose connection breaks while every kind of channel works:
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
