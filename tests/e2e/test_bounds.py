"""A viewer that never reads, sends without end or goes mid-operation
holds a bounded share of the host: the host program (zu-host --ui=plain,
the test gateway and the relay as the only path) with its limit of open
descriptors at 1,024, one row per channel kind and the control channel.

Each row admits an attacking viewer, measures the host's resident memory
(RssAnon), open descriptors and threads from /proc, runs the attack while
sampling them every tenth of a second, and checks that:
  - their highest values stay within the row's bounds over the figures
    from before the attack (MEMORY_KIB, DESCRIPTORS, THREADS unless the row
    says otherwise);
  - a second viewer is admitted and answers a ping while the attacker
    holds on;
  - a viewer that did not read gets what it asked for once it reads, and
    the figures come back once the attacker is gone.

The attacks that send without reading give up once the host holds them
back: the attacker's socket stays unwritable for HELD_SECONDS (its requests
then wait in the kernel's buffers, the tunnel service's and the host's, not
in the host's memory).

The clipboard channel's row (block requests of a viewer that never reads)
is in tests/viewer/test_clipboard.py, against qvp_test_host: only there
can another application on the Mac copy a file while a session runs; that
host serves one viewer at a time, so the row has no second viewer. Rows
not here: the file channel's receive sessions and queue of file tasks, and
the clipboard's proposal contracts (their bounds are checked where those
collections are bounded)."""

import contextlib
import os
import select
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2ecase  # noqa: E402
import e2ehost  # noqa: E402
import qvpchannels  # noqa: E402
import qvpfiles  # noqa: E402
import qvphost  # noqa: E402
import qvpinput  # noqa: E402
import qvpsession  # noqa: E402
import qvpsound  # noqa: E402
import qvpvideo  # noqa: E402
import qvpviewer  # noqa: E402
from qvpviewer import CODES, encode_varint, frame_varint  # noqa: E402

MIB = 1 << 20
DESCRIPTOR_LIMIT = 1024
# How far the figures may rise over an attack, above those before it. The
# host's output budget is 4 MiB a connection; the answer in hand, the
# second viewer's session, the sanitizer's quarantine of freed memory (kept
# at 8 MiB for this suite) and the allocator's caches make the rest. A host
# without the budget takes 100 MiB and more in every row that reads
# nothing.
MEMORY_KIB = 40 * 1024
# The second viewer's path and sockets, and the threads of its session.
DESCRIPTORS = 12
THREADS = 10
# The relays one session may run, each with its socket to the local
# service (and that socket's wake-up pipe: three descriptors).
RELAYS = 32
RELAY_DESCRIPTORS = 3 * RELAYS
# How long an attacker's socket stays unwritable before the attack counts
# as held back.
HELD_SECONDS = 3.0
# The longest an attack floods (a host that reads everything never holds
# it back).
FLOOD_SECONDS = 8.0
FILE_CH, SOUND_CH, VIDEO_CH, INPUT_CH = 5, 7, 8, 9
TONE = 1000


class Service:
    """A TCP service on 127.0.0.1 for relays: it accepts up to `hold`
    connections and keeps them open without a word (the rest wait in its
    backlog)."""

    def __init__(self, hold=100):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=4096)
        self.port = self.listener.getsockname()[1]
        self.hold = hold
        self.connections = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while len(self.connections) < self.hold:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)

    def close(self):
        self.listener.close()
        for connection in self.connections:
            connection.close()


def request_batch(code, count, body=b""):
    """`count` channel-zero requests in one multichannel packet."""
    return qvpchannels.packet(qvpchannels.CHANNEL_DATA, 0, frame_varint(code, body) * count)


def module_batch(channel, message, count):
    """`count` copies of a module message on `channel`, in one packet."""
    return qvpchannels.packet(qvpchannels.CHANNEL_DATA, channel, qvpchannels.frame_message(message) * count)


class BoundsTest(e2ecase.HostRunCase):
    descriptor_limit = DESCRIPTOR_LIMIT
    scenario_sections = {
        "audio": {"source": {"kind": "sine", "frequency": TONE, "amplitude": 0.5}},
    }

    @classmethod
    def setUpClass(cls):
        # A file of 1 MiB for the file channel to read, made before the host
        # starts.
        cls.files = tempfile.mkdtemp(prefix="zu-bounds-")
        cls.big_file = os.path.join(cls.files, "one.bin")
        with open(cls.big_file, "wb") as out:
            out.write(os.urandom(MIB))
        try:
            super().setUpClass()
        except BaseException:
            cls.remove_files()
            raise

    @classmethod
    def remove_files(cls):
        for name in os.listdir(cls.files):
            os.unlink(os.path.join(cls.files, name))
        os.rmdir(cls.files)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.remove_files()

    # Steps.

    def attacker(self, admit=True):
        """The attacking viewer. Its socket's receive buffer is kept at
        64 KiB: the kernel would otherwise grow it (and the tunnel
        service's) to tens of MiB on loopback, which a host that never
        holds back would fill first, taking seconds more per row."""
        viewer = self.connect("viewer-attacker")
        viewer.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        if admit:
            self.admit(viewer)
        return viewer

    def usage(self):
        usage = self.host.usage()
        self.assertIsNotNone(usage, "the host is gone")
        return usage

    def settled(self):
        """The figures once the threads and descriptors have stopped
        changing for half a second."""
        last = self.usage()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            time.sleep(0.5)
            now = self.usage()
            if (now.threads, now.descriptors) == (last.threads, last.descriptors):
                return now
            last = now
        return last

    @contextlib.contextmanager
    def sampled(self, row, before, memory_kib=MEMORY_KIB, descriptors=DESCRIPTORS, threads=THREADS):
        """Samples the host while the block runs, then checks the highest
        figures against the row's bounds."""
        peak = qvphost.Peak(self.host.usage).start()
        try:
            yield peak
        finally:
            peak.stop()
        print("\n%s: memory %d KiB (%+d), descriptors %d (%+d), threads %d (%+d) at most; limits %+d KiB, %+d, %+d"
              % (row, peak.anonymous_kib, peak.anonymous_kib - before.anonymous_kib, peak.descriptors,
                 peak.descriptors - before.descriptors, peak.threads, peak.threads - before.threads, memory_kib,
                 descriptors, threads), file=sys.stderr)
        self.assertLessEqual(peak.anonymous_kib - before.anonymous_kib, memory_kib, "resident memory")
        self.assertLessEqual(peak.descriptors - before.descriptors, descriptors, "open descriptors")
        self.assertLessEqual(peak.threads - before.threads, threads, "threads")
        self.assertIsNone(self.host.process.poll(), "the host ended")

    def second_viewer(self):
        """Another viewer is admitted and its session answers a ping."""
        viewer = self.connect("viewer-second")
        self.admit(viewer)
        pongs = len(viewer.bodies(CODES["Pong"]))
        viewer.send_command(CODES["Ping"])
        self.assertTrue(viewer.read_until(lambda: len(viewer.bodies(CODES["Pong"])) > pongs, 20.0),
                        "the second viewer's ping went unanswered")
        viewer.end()
        viewer.close()
        self.viewers.remove(viewer)

    def flood(self, viewer, batch, limit):
        """Sends `batch` until the host holds the viewer back (its socket
        stays unwritable for HELD_SECONDS), `limit` times or for
        FLOOD_SECONDS: answers (batches sent, held back)."""
        start = time.monotonic()
        sent = 0
        while sent < limit and time.monotonic() - start < FLOOD_SECONDS:
            _, writable, _ = select.select([], [viewer.sock], [], HELD_SECONDS)
            if not writable:
                return sent, True
            viewer.send_raw(batch)
            sent += 1
        _, writable, _ = select.select([], [viewer.sock], [], HELD_SECONDS)
        return sent, not writable

    def gone(self, viewer, before, descriptors=2, threads=2):
        """The attacker leaves without a word: the host's threads and
        descriptors come back to those before the attack."""
        viewer.close()
        self.viewers.remove(viewer)
        ok = e2ehost.wait_for(lambda: self.usage().threads <= before.threads + threads
                              and self.usage().descriptors <= before.descriptors + descriptors, 30.0, 0.2)
        after = self.usage()
        self.assertTrue(ok, "threads %d and descriptors %d after the attacker left, %d and %d before"
                        % (after.threads, after.descriptors, before.threads, before.descriptors))

    def open(self, viewer, channel, name):
        self.open_channel(viewer, channel, name)

    def file_channel(self, viewer):
        self.open(viewer, FILE_CH, "FILE")
        channel = e2ecase.Channel(viewer, FILE_CH, qvpfiles.parse)
        channel.send(qvpfiles.hello(1))
        channel.take()
        channel.send(qvpfiles.open_file(2, self.big_file))
        (code, _, opened), = channel.take()
        self.assertEqual((code, opened.get("status"), opened.get("size")), (qvpfiles.OPEN_FILE_REPLY, 0, MIB))
        return channel, opened["handle"]

    # Control channel.

    def test_control_never_reads(self):
        """Session lists asked for without end, none read: the host answers
        until its output holds its budget and then reads no more requests;
        once the viewer reads, the answers come again."""
        viewer = self.attacker()
        before = self.settled()
        with self.sampled("control, never reads", before):
            sent, held = self.flood(viewer, request_batch(CODES["SessionListRequest"], 8000), 2000)
            self.assertTrue(held, "never held back (%d requests sent)" % (sent * 8000))
            # Millions of requests wait in the kernel's buffers: a host that
            # went on answering them would keep a core busy for minutes
            # (and grow); this one goes quiet once the kernel's buffers
            # towards the viewer are full too.
            self.assertTrue(self.goes_quiet(), "the host kept answering a viewer that reads nothing")
            self.second_viewer()
        # Far more answers than the budget holds arrive once the viewer
        # reads (all of them would take minutes to read here).
        wanted = min(sent * 8000, 200000)
        self.assertTrue(viewer.read_until(lambda: len(viewer.bodies(CODES["SessionList"])) >= wanted, 120.0),
                        "%d of %d answers" % (len(viewer.bodies(CODES["SessionList"])), wanted))
        self.gone(viewer, before)

    def test_control_acknowledgements_every_microsecond(self):
        """An acknowledgement request of 1 µs, nothing read: the host
        neither spins a core nor queues acknowledgements."""
        viewer = self.attacker()
        before = self.settled()
        cpu_before = self.host_cpu_seconds()
        with self.sampled("control, acknowledgements every microsecond", before):
            viewer.send_packet(qvpchannels.ACK_REQUEST, 0, encode_varint(1))
            time.sleep(1.0)
            cpu = self.host_cpu_seconds() - cpu_before
            print("\nthe host's processor time over 1 s: %.2f s" % cpu, file=sys.stderr)
            # A spinning reader takes most of a core (0.76 to 0.87 s a
            # second measured); an acknowledgement every 10 ms far less.
            self.assertLess(cpu, 0.5, "processor time")
            self.second_viewer()
        self.gone(viewer, before)

    def test_control_raw_phase_never_reads(self):
        """Session lists asked for without end before multichannel mode
        (the raw stream, encrypted), none read: the host answers a request
        only once the answers before it have left its 32 KiB streaming
        buffer, so its reader never waits in a write with the server's locks
        held, and another viewer is admitted meanwhile (the agent asks every
        server about the new one)."""
        viewer = self.attacker(admit=False)
        viewer.hello()
        result, token = viewer.authenticate(self.code)
        self.assertEqual(result, 0)
        self.secrets.append(token)
        self.assertEqual(viewer.start_encryption(key=viewer.grant.key), 0)
        before = self.settled()
        with self.sampled("control before multichannel, never reads", before):
            request = frame_varint(CODES["SessionListRequest"], b"") * 8000
            sent, held = self.flood_raw(viewer, request, 2000)
            self.assertTrue(held, "never held back (%d requests sent)" % (sent * 8000))
            self.second_viewer()
        self.gone(viewer, before)

    def flood_raw(self, viewer, data, limit):
        """flood() for a viewer in the raw phase: `data` as one write."""
        start = time.monotonic()
        sent = 0
        while sent < limit and time.monotonic() - start < FLOOD_SECONDS:
            _, writable, _ = select.select([], [viewer.sock], [], HELD_SECONDS)
            if not writable:
                return sent, True
            viewer.send_raw(data)
            sent += 1
        _, writable, _ = select.select([], [viewer.sock], [], HELD_SECONDS)
        return sent, not writable

    def goes_quiet(self, seconds=45.0):
        """Whether the host's processor time over a whole second falls
        below a fifth of a second within `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            before = self.host_cpu_seconds()
            time.sleep(1.0)
            used = self.host_cpu_seconds() - before
            if used < 0.2:
                print("\nthe host is quiet: %.2f s of processor time in a second" % used, file=sys.stderr)
                return True
        return False

    def host_cpu_seconds(self):
        with open("/proc/%d/stat" % self.host.process.pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return (int(fields[11]) + int(fields[12])) / ticks

    def test_control_goes_mid_flood(self):
        """Session lists asked for without end, none read; the viewer
        vanishes meanwhile."""
        viewer = self.attacker()
        before = self.settled()
        with self.sampled("control, goes mid-flood", before):
            self.flood(viewer, request_batch(CODES["SessionListRequest"], 8000), 2000)
            self.gone(viewer, before)
            self.second_viewer()

    # Relays and virtual connections.

    def relay_attacker(self, service):
        """A viewer with the virtual dispatcher, its control channel on
        virtual port 0 and relays to `service` on virtual port 1."""
        viewer = self.attacker(admit=False)
        viewer.hello()
        result, token = viewer.authenticate(self.code)
        self.assertEqual(result, 0)
        self.secrets.append(token)
        status, dispatcher = viewer.start_virtual_dispatcher()
        self.assertEqual(status, 0)
        control = dispatcher.channel(dispatcher.connect(0), viewer.varint_framing)
        control.send_command(CODES["StartRelay"], bytes([0, 0]) + service.port.to_bytes(2, "little"))
        self.assertEqual(qvpviewer.parse_relay_started(control.expect(CODES["RelayStarted"])), (0, 0))
        return viewer, dispatcher

    def test_relays_without_end(self):
        """3,000 virtual connections to the relay port, none finished: the
        host runs at most RELAYS relays (each with a socket to the local
        service) and refuses the rest, and still admits another viewer."""
        service = Service()
        self.addCleanup(service.close)
        viewer, dispatcher = self.relay_attacker(service)
        before = self.settled()
        with self.sampled("relays, without end", before, descriptors=RELAY_DESCRIPTORS + DESCRIPTORS):
            frames = b"".join(qvpviewer.vframe(qvpviewer.VFRAME_CONNECT, ident, struct.pack("<H", 1))
                              for ident in range(2, 3002))
            viewer.sock.sendall(frames)
            # Every connect is answered: at most RELAYS accepted, the rest
            # rejected; the accepted ones stay open while another viewer
            # comes.
            states = {}
            deadline = time.monotonic() + 60
            while len(states) < 3000 and time.monotonic() < deadline:
                dispatcher._read_frame()
                states.update({i: s for i, s in dispatcher.state.items() if i >= 2 and s != "connecting"})
            self.second_viewer()
        accepted = [i for i, s in states.items() if s in ("connected", "closed")]
        print("\nrelays: %d connects accepted, %d rejected, %d relays reached the service"
              % (len(accepted), len(states) - len(accepted), len(service.connections)), file=sys.stderr)
        self.assertEqual(len(states), 3000)
        self.assertLessEqual(len(service.connections), RELAYS)
        self.gone(viewer, before)

    def test_relays_go_mid_transfer(self):
        """RELAYS relays busy to a service that takes nothing; the viewer
        vanishes: their sockets go."""
        service = Service(hold=RELAYS)
        self.addCleanup(service.close)
        viewer, dispatcher = self.relay_attacker(service)
        before = self.settled()
        with self.sampled("relays, go mid-transfer", before, descriptors=RELAY_DESCRIPTORS + DESCRIPTORS):
            idents = [dispatcher.connect(1) for _ in range(RELAYS)]
            for ident in idents:
                dispatcher.send(ident, bytes(200000))
            e2ehost.wait_for(lambda: len(service.connections) == RELAYS, 20.0)
            self.gone(viewer, before)
            self.second_viewer()

    # Channels opened and closed without end.

    def test_channels_without_end(self):
        """Every channel kind opened and closed 100 times over."""
        viewer = self.attacker()
        before = self.settled()
        names = ("INPUT", "SOUND", "VIDEO", "FILE", "CLIPBOARD")
        with self.sampled("channels, opened and closed without end", before):
            for _ in range(100):
                batch = b""
                for offset, name in enumerate(names):
                    raw = name.encode()
                    batch += frame_varint(CODES["OpenChannel"], encode_varint(10 + offset) + encode_varint(len(raw)) + raw)
                    batch += frame_varint(CODES["CloseChannel"], encode_varint(10 + offset))
                viewer.send_packet(qvpchannels.CHANNEL_DATA, 0, batch)
            self.assertTrue(viewer.read_until(lambda: len(viewer.bodies(CODES["OpenChannelResult"])) >= 500, 120.0))
            self.second_viewer()
        self.gone(viewer, before)

    # File channel.

    def test_file_never_reads(self):
        """ReadFile of 1 MiB, 100 times, nothing read: the host holds its
        budget and one answer, and every answer arrives once the viewer
        reads."""
        viewer = self.attacker()
        channel, handle = self.file_channel(viewer)
        before = self.settled()
        count = 100
        with self.sampled("file, never reads", before):
            for ident in range(count):
                viewer.send_data(FILE_CH, qvpchannels.frame_message(qvpfiles.read_file(100 + ident, handle, 0, MIB)))
            # Once its output holds the budget, the host reads no more.
            self.assertTrue(self.goes_quiet(), "the host kept answering a viewer that reads nothing")
            self.second_viewer()
        answers = channel.take(count, seconds=120.0)
        self.assertEqual([(code, ident, fields.get("status"), len(fields.get("data") or b""))
                          for code, ident, fields in answers],
                         [(qvpfiles.READ_FILE_REPLY, 100 + i, 0, MIB) for i in range(count)])
        self.gone(viewer, before)

    def test_file_goes_mid_read(self):
        """A file sent (a send session) and ReadFile of 1 MiB asked for 100
        times in one piece, nothing read; the viewer vanishes while the
        reader waits between two of them and the send session waits for
        the output to drain."""
        viewer = self.attacker()
        channel, handle = self.file_channel(viewer)
        before = self.settled()
        with self.sampled("file, goes mid-read", before):
            channel.send(qvpfiles.start_send(3, [self.big_file]))
            viewer.send_raw(module_batch(FILE_CH, qvpfiles.read_file(100, handle, 0, MIB), 100))
            self.assertTrue(e2ehost.wait_for(
                lambda: "QVPFileServer: a message waits for the connection's output to drain" in self.host.text(),
                20.0, 0.5))
            self.gone(viewer, before)
            self.second_viewer()

    # Video and sound.

    def video(self, viewer):
        """Video on VIDEO_CH, read until its first frame (and half a second
        more), every frame acknowledged."""
        qvpsession.stream_video(viewer, VIDEO_CH, self.start_message(), 0.5)

    @staticmethod
    def start_message():
        return qvpvideo.start_video(1, (0, 0, e2ecase.WIDTH, e2ecase.HEIGHT), (e2ecase.WIDTH, e2ecase.HEIGHT),
                                    quality=0, codecs=(qvpvideo.CODEC_H264,), h264=(0, 0, 1920, 1080))

    def sound(self, viewer):
        self.open(viewer, SOUND_CH, "SOUND")
        e2ecase.OpusSound(viewer, SOUND_CH)

    def fill_output(self, viewer, handle):
        """Reads of 1 MiB of the open file `handle` asked for on the file
        channel, 50 of them, none read: the host's output then holds its
        budget, and the video and sound threads wait for it to drain."""
        batch = module_batch(FILE_CH, qvpfiles.read_file(100, handle, 0, MIB), 50)
        viewer.send_raw(batch)

    def producers_waited(self):
        text = self.host.text()
        return all("%s waits for the connection's output to drain" % module in text
                   for module in ("QVPVideoServer", "QVPSoundServer"))

    def test_video_and_sound_never_read(self):
        """Video (its frames acknowledged blindly, as if read) and sound
        while the file channel's answers fill the output, nothing read: the
        video and sound threads wait for it to drain."""
        viewer = self.attacker()
        self.sound(viewer)
        self.video(viewer)
        _, handle = self.file_channel(viewer)
        before = self.settled()
        with self.sampled("video and sound, never read", before):
            self.fill_output(viewer, handle)
            ack = module_batch(VIDEO_CH, qvpvideo.frame_ack(), 20)
            start = time.monotonic()
            while time.monotonic() - start < 8.0:
                _, writable, _ = select.select([], [viewer.sock], [], 0.1)
                if writable:
                    viewer.send_raw(ack)
                time.sleep(0.05)
            self.second_viewer()
        self.assertTrue(self.producers_waited(), "the video and sound threads did not wait")
        self.gone(viewer, before)

    def test_video_and_sound_restarted_without_end(self):
        """Video started and stopped, and sound formats asked for again,
        100 times each."""
        viewer = self.attacker()
        self.sound(viewer)
        self.video(viewer)
        before = self.settled()
        with self.sampled("video and sound, restarted without end", before):
            cycle = qvpchannels.frame_message(self.start_message()) + qvpchannels.frame_message(qvpvideo.stop_video())
            for _ in range(100):
                viewer.send_data(VIDEO_CH, cycle)
                viewer.send_data(SOUND_CH, qvpchannels.frame_message(qvpsound.client_hello(2)))
                viewer.read_until(lambda: False, 0.05)
            viewer.read_until(lambda: False, 3.0)
            self.second_viewer()
        self.gone(viewer, before)

    def test_video_and_sound_go_mid_stream(self):
        """Video and sound streaming while the output holds its budget,
        nothing read; the viewer vanishes while their threads wait for the
        output to drain."""
        viewer = self.attacker()
        self.sound(viewer)
        self.video(viewer)
        _, handle = self.file_channel(viewer)
        before = self.settled()
        with self.sampled("video and sound, go mid-stream", before):
            self.fill_output(viewer, handle)
            self.assertTrue(e2ehost.wait_for(self.producers_waited, 20.0, 0.5),
                            "the video and sound threads did not wait")
            self.gone(viewer, before)
            self.second_viewer()

    # Input channel.

    def test_input_without_end(self):
        """Key events without end, nothing read (the input channel
        answers nothing)."""
        viewer = self.attacker()
        self.open(viewer, INPUT_CH, "INPUT")
        before = self.settled()
        with self.sampled("input, without end", before):
            events = qvpchannels.frame_message(qvpinput.keyboard(ord("a"), True, text="a")) + \
                qvpchannels.frame_message(qvpinput.keyboard(ord("a"), False))
            batch = qvpchannels.packet(qvpchannels.CHANNEL_DATA, INPUT_CH, events * 200)
            self.flood(viewer, batch, 100)
            self.second_viewer()
        self.gone(viewer, before)


if __name__ == "__main__":
    unittest.main()
