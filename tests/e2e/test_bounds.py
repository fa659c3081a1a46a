"""A viewer that never reads, sends without end or goes mid-operation
holds a bounded share of the host: the host program (zu-host --ui=plain,
the test gateway and the relay as the only path) with its limit of open
descriptors at 1,024, one row per channel kind and the control channel.

Each row admits an attacking viewer and a bystander (a second viewer with
its video streaming and a clipboard channel), measures the host's resident
memory (RssAnon), open descriptors and threads from /proc, runs the attack
while sampling them every tenth of a second, and checks that:
  - their highest values stay within the row's bounds over the figures
    from before the attack (MEMORY_KIB, DESCRIPTORS, THREADS unless the row
    says otherwise);
  - during the attack the bystander gets new video frames, a clipboard it
    writes reads back, and another viewer is admitted and answers a ping;
  - a viewer that did not read gets what it asked for once it reads, and
    the figures come back once the attacker is gone.

A row whose viewer asks without reading is judged by what the host queued,
not by how fast it went: behind its requests the viewer sends a marker the
host logs once it reads that far (an OpenChannel of MARKER_NAME, or
clipboard capabilities with a key of their own). The host must show that
it holds the flood back (its log says that its reading or the answering
thread waits for the connection's output, with the budget's own figures,
or that a channel's requests held back reached the connection's
allowance) without ever having read the marker, however slow the machine:
a host that answers past its budget reaches the marker sooner or later.

The attacks that send without reading give up once the host holds them
back: the attacker's socket stays unwritable for HELD_SECONDS (its requests
then wait in the kernel's buffers, the tunnel service's and the host's, not
in the host's memory).

The clipboard's block requests of a viewer that never reads are in
tests/viewer/test_clipboard.py, against qvp_test_host: only there can
another application on the Mac copy a file while a session runs. The
bounds of single collections (receive sessions, file tasks, proposal
contracts, clipboard reads and what waits behind them) are checked where
those collections are bounded, in tests/viewer/test_file_bounds.py and
test_clipboard_bounds.py; here they are filled on many channels of one
connection at once."""

import contextlib
import os
import re
import select
import shutil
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
import qvpclipboard as cb  # noqa: E402
import qvpfiles  # noqa: E402
import qvphost  # noqa: E402
import qvpinput  # noqa: E402
import qvpsession  # noqa: E402
import qvpsound  # noqa: E402
import qvpvideo  # noqa: E402
import qvpviewer  # noqa: E402
from qvpchannels import WIRE_BYTES, WIRE_INTEGER, WIRE_NESTED, WIRE_STRING, tag_encode  # noqa: E402
from qvpviewer import CODES, encode_string, encode_varint, frame_varint  # noqa: E402


# The host's log writes a few lines of a kind a second and then one line
# that counts the rest ('N lines like "<format>" were not written in T s').
SUMMARISED = re.compile(r'(\d+) lines like "(.*)" were not written in')


def occurrences(lines, text):
    """How many times the host logged a line holding `text` (a part of the
    line's fixed text), the lines it summarised counted."""
    count = 0
    for line in lines:
        summary = SUMMARISED.search(line)
        if summary:
            count += int(summary.group(1)) if text in summary.group(2) else 0
        elif text in line:
            count += 1
    return count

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
FILE_CH, CLIPBOARD_CH, SOUND_CH, VIDEO_CH, INPUT_CH = 5, 6, 7, 8, 9
TONE = 1000
# The marker behind a flood: an OpenChannel the host logs once it reads it.
MARKER_CH = 999
MARKER_NAME = "MARKER"
MARKER_LOG = "opening channel %d (%s)" % (MARKER_CH, MARKER_NAME)
# What the host logs once it holds a connection's flood back: its reading
# waits (with the budget's figures), or a module's message or thread waits
# for the connection's output to drain.
READING_WAITS = "over its budget of"
# What the host logs of each session list it answers (most of them counted
# in the log's summaries of a flood).
ANSWER_LOG = "session list: empty"
# What it logs once a connection's reader waits, before multichannel mode,
# for the answers before to leave.
CHANNEL_ZERO_WAITS = "channel-zero answers not yet sent: reading waits"
# How long a host may take to hold a flood back; it only bounds a failing
# run (a host that never does reaches the marker first), and a busy
# machine's sanitized host may take minutes.
HOLD_SECONDS = 600.0
# A slow reader takes this much a second.
SLOW_BYTES = 1024
SLOW_SECONDS = 6
# The channels one connection may hold open; the video channels (one for
# each of the scenario's two displays and one more) and sound channels.
MOST_CHANNELS = 32
MOST_VIDEO = 3
MOST_SOUND = 2
# What every file channel of one connection may hold together: receive
# sessions (each with its file open), files and listings open, task
# threads.
MOST_RECEIVE_SESSIONS = 16
MOST_OPEN_FILES = 64
MOST_OPEN_LISTINGS = 64
MOST_TASK_THREADS = 8
# What the messages waiting behind the clipboard's reads of one connection
# may hold decoded, and the reading threads.
CLIPBOARD_WAITING_BYTES = 64 * MIB
CLIPBOARD_READERS = 2
# What one more video or sound stream takes of the host: its encoder, its
# frames, its threads.
STREAM_KIB = 20 * 1024
STREAM_THREADS = 3
# What one more viewer that reads nothing may take of the host: its output
# budget (4 MiB), the requests its channels hold back (1 MiB) and what its
# connection holds besides; its path's
# descriptors; its session's threads.
VIEWER_KIB = 12 * 1024
VIEWER_DESCRIPTORS = 6
VIEWER_THREADS = 6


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


def marker_packet():
    raw = MARKER_NAME.encode()
    return request_batch(CODES["OpenChannel"], 1, encode_varint(MARKER_CH) + encode_varint(len(raw)) + raw)


class Pump:
    """Packets sent to the host as it takes them, without blocking: each
    is sealed by the viewer's stream encryption only when its turn comes
    and sent whole before the next, so that the viewer may send other
    packets between two of them. The viewer sends no acknowledgements (it
    would seal them into the middle of a packet)."""

    def __init__(self, viewer, packets):
        self.viewer = viewer
        self.packets = list(packets)
        self.sent_packets = 0
        self._pending = b""
        viewer._maybe_ack = lambda: None

    @property
    def done(self):
        return not self._pending and self.sent_packets == len(self.packets)

    def run(self, seconds):
        """Sends what the host takes within `seconds`."""
        deadline = time.monotonic() + seconds
        while not self.done:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            _, writable, _ = select.select([], [self.viewer.sock], [], min(left, 0.1))
            if not writable:
                continue
            if not self._pending:
                data = self.packets[self.sent_packets]
                self._pending = self.viewer.writer.seal(data) if self.viewer.writer else data
                self.sent_packets += 1
            self.viewer.sock.settimeout(5.0)
            try:
                sent = self.viewer.sock.send(self._pending[:1 << 20])
            except (BlockingIOError, socket.timeout):
                continue
            self._pending = self._pending[sent:]

    def finish(self, seconds=120.0):
        """Sends the rest, reading meanwhile (the host answers as it
        goes); answers whether all went."""
        deadline = time.monotonic() + seconds
        while not self.done and time.monotonic() < deadline:
            self.run(0.05)
            self.viewer.read_until(lambda: False, 0.05)
        return self.done


class Bystander:
    """The second viewer, admitted before the attack: its video streams
    (every frame acknowledged while it reads) and it has an input and a
    clipboard channel. check() during the attack: what it types shows in
    new frames, a text it writes to the clipboard reads back, and it
    answers a ping."""

    def __init__(self, case):
        self.case = case
        self.viewer = case.connect("viewer-bystander")
        case.admit(self.viewer)
        qvpsession.stream_video(self.viewer, VIDEO_CH, BoundsTest.start_message(), 0.5)
        case.open(self.viewer, INPUT_CH, "INPUT")
        case.open(self.viewer, CLIPBOARD_CH, "CLIPBOARD")
        self.clipboard = e2ecase.Channel(self.viewer, CLIPBOARD_CH, cb.decode)
        self.clipboard.send(cb.client_caps({}))
        self.clipboard.expect(cb.SERVER_CAPS, 60.0)
        self.transaction = 0
        self.checks = 0
        # A viewer that is there sends something now and then even while
        # this one reads nothing between checks (its transport answers the
        # host's acknowledgement requests): a ping every 5 s, so that a row
        # longer than a minute does not find it gone silent. One sender at a
        # time on the socket.
        self.sending = threading.Lock()
        self.ended = threading.Event()
        self.keeper = threading.Thread(target=self.keep_heard, daemon=True)
        self.keeper.start()
        case.addCleanup(self.stop)

    def keep_heard(self):
        while not self.ended.wait(5.0):
            with self.sending:
                try:
                    self.viewer.send_command(CODES["Ping"])
                except OSError:
                    return

    def stop(self):
        self.ended.set()
        self.keeper.join()

    def frames(self):
        return len([t for t, _ in self.viewer.video_messages(VIDEO_CH) if t == qvpvideo.FRAME_DATA])

    def check(self):
        with self.sending:
            self.checked()

    def checked(self):
        self.checks += 1
        before = self.frames()
        # The scene shows what is typed.
        for letter in "bystander":
            self.viewer.send_data(INPUT_CH, qvpchannels.frame_message(qvpinput.keyboard(ord(letter), True, text=letter))
                                  + qvpchannels.frame_message(qvpinput.keyboard(ord(letter), False)))
        self.case.assertTrue(qvpsession.acknowledge_frames(self.viewer, VIDEO_CH, 60.0,
                                                           until=lambda: self.frames() > before),
                             "the bystander's video stopped (%d frames, %d before)" % (self.frames(), before))
        text = ("the bystander's text %d" % self.checks).encode()
        self.transaction += 2
        self.clipboard.send(cb.data(self.transaction, [(cb.TEXT, text)]))
        self.case.assertEqual(self.clipboard.expect(cb.STATUS, 60.0), {"transaction": self.transaction, "status": 0})
        self.clipboard.send(cb.data_request(self.transaction + 1, [cb.TEXT]))
        data = self.clipboard.expect(cb.DATA, 60.0)
        self.case.assertEqual((data["transaction"], dict(data["items"]).get(cb.TEXT)), (self.transaction + 1, text))
        pongs = len(self.viewer.bodies(CODES["Pong"]))
        self.viewer.send_command(CODES["Ping"])
        self.case.assertTrue(self.viewer.read_until(lambda: len(self.viewer.bodies(CODES["Pong"])) > pongs, 30.0),
                             "the bystander's ping went unanswered")


class BoundsTest(e2ecase.HostRunCase):
    descriptor_limit = DESCRIPTOR_LIMIT
    # The tunnel service holds 64 KiB each way of a connection: what the
    # host's budget does not hold back then fills no buffer on the way (on
    # loopback the kernel's would grow to tens of MiB), so that a flood of
    # a few tens of MiB of answers passes what the host may queue. (When
    # the service's sending to a connection stalls for 5 s, it takes up to
    # 256 KiB of what waits from that connection into its own memory, so
    # that the kernel counts that connection's acknowledgements again: see
    # test_tunnel.py.)
    tunnel_socket_buffer = 64 << 10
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

    def attacker(self, admit=True, machineuid="viewer-attacker"):
        """The attacking viewer, after the bystander (once a row). Its
        socket's receive buffer is kept at 64 KiB: the kernel would
        otherwise grow it (and the tunnel service's) to tens of MiB on
        loopback, which a host that never holds back would fill first,
        taking seconds more per row."""
        if not getattr(self, "bystander", None):
            self.bystander = Bystander(self)
        viewer = self.connect(machineuid)
        viewer.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        if admit:
            self.admit(viewer)
        return viewer

    def setUp(self):
        super().setUp()
        self.bystander = None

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
        """During the attack: the bystander's video goes on and its
        clipboard round trip works; another viewer is admitted and its
        session answers a ping."""
        self.bystander.check()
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

    def all_gone(self, viewers, before):
        """gone() for several attackers at once."""
        for viewer in viewers[:-1]:
            viewer.close()
            self.viewers.remove(viewer)
        self.gone(viewers[-1], before)

    def log_lines(self):
        """The lines of the host's log file (standard error repeats some of
        them)."""
        return [line for line in self.host.text().splitlines() if not line.startswith("[")]

    def log_count(self, text):
        return occurrences(self.log_lines(), text)

    def held_back(self, pump, signals=(READING_WAITS,), marker=MARKER_LOG):
        """Pumps until the host logs one of `signals` anew (it holds the
        flood back), which must come before it logs `marker` (it read past
        the flood)."""
        counts = [self.log_count(signal) for signal in signals]
        markers = self.log_count(marker)
        first_line = len(self.log_lines())
        start = time.monotonic()
        deadline = start + HOLD_SECONDS
        # When the host's count of answers (in its log, the flood guard's
        # summaries included) last grew: a host that is only slow keeps
        # answering, one that holds the flood back without a word does not.
        progress = (0, start)
        while True:
            logged = self.log_lines()
            lines = [line for line in logged if marker in line or any(s in line for s in signals)]
            self.assertEqual(occurrences(lines, marker), markers,
                             "the host read on past its budget (%d of %d packets sent)"
                             % (pump.sent_packets, len(pump.packets)))
            new = [signal for signal, count in zip(signals, counts) if occurrences(lines, signal) > count]
            if new:
                break
            answered = occurrences(logged, ANSWER_LOG)
            if answered != progress[0]:
                progress = (answered, time.monotonic())
            if time.monotonic() >= deadline:
                # What tells why: the host's threads and its last transport
                # and server lines.
                qvphost.write_threads(self.host.process.pid)
                tail = [line for line in self.log_lines() if "[QVPTransport" in line or "[QVPServer" in line]
                sys.stderr.write("\n".join(tail[-80:]) + "\n")
                # What the host logged since the flood began, but for the
                # answers and the bystander's pings.
                since = [line for line in self.log_lines()[first_line:]
                         if ANSWER_LOG not in line and "ping" not in line and "nothing from client" not in line]
                if len(since) > 200:
                    since = since[:150] + ["..."] + since[-50:]
                sys.stderr.write("since the flood began:\n" + "\n".join(since) + "\n")
                # And where the requests wait on their way: the attacker's
                # socket is the one from its local port.
                sys.stderr.write("the attacker's socket: %s:%d\n" % pump.viewer.sock.getsockname())
                sys.stderr.write(self.tunnel.state())
                self.fail("the host never held the flood back: %d of %d packets sent, %d session lists answered, the "
                          "count last grew %.0f s after the flood began, %.0f s ago"
                          % (pump.sent_packets, len(pump.packets), progress[0], progress[1] - start,
                             time.monotonic() - progress[1]))
            pump.run(0.5)
        line = [line for line in lines if new[0] in line][-1]
        print("\nheld back after %d of %d packets: %s" % (pump.sent_packets, len(pump.packets), line.strip()),
              file=sys.stderr)

    def marker_unread(self, marker=MARKER_LOG, markers=0):
        self.assertEqual(self.log_count(marker), markers, "the host read the marker behind the flood")

    def read_slowly(self, viewer, pump=None, seconds=SLOW_SECONDS):
        """The viewer takes SLOW_BYTES a second for `seconds`, sending what
        the host takes of `pump` meanwhile."""
        for _ in range(seconds):
            start = time.monotonic()
            viewer.read_slowly(SLOW_BYTES, 0.5)
            if pump:
                pump.run(max(0.0, 1.0 - (time.monotonic() - start)))
            else:
                time.sleep(max(0.0, 1.0 - (time.monotonic() - start)))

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

    def control_flood(self, viewer, count=400000):
        """A Pump of `count` session-list requests (their answers far more
        than the budget and every buffer on the way hold), the marker
        behind them."""
        batch = request_batch(CODES["SessionListRequest"], 8000)
        return Pump(viewer, [batch] * (count // 8000) + [marker_packet()])

    def session_lists(self, viewer, pump, wanted, seconds=120.0):
        """Reads (sending the rest of `pump` as the host takes it) until
        `wanted` session lists came: whether they did."""
        deadline = time.monotonic() + seconds
        code = CODES["SessionList"]
        while len(viewer.bodies(code)) < wanted and time.monotonic() < deadline:
            pump.run(0.02)
            viewer.read_until(lambda: False, 0.1)
        return len(viewer.bodies(code)) >= wanted

    def test_control_never_reads(self):
        """Session lists asked for without end, none read: the host answers
        until its output holds its budget and then reads no more requests
        (the marker behind them stays unread however long it takes); once
        the viewer reads, the answers come again."""
        viewer = self.attacker()
        pump = self.control_flood(viewer)
        before = self.settled()
        with self.sampled("control, never reads", before):
            self.held_back(pump)
            self.second_viewer()
            self.marker_unread()
        # Far more answers than the budget holds arrive once the viewer
        # reads (all of them would take minutes to read here).
        self.assertTrue(self.session_lists(viewer, pump, 200000),
                        "%d of 200000 answers" % len(viewer.bodies(CODES["SessionList"])))
        self.gone(viewer, before)

    def test_control_read_slowly(self):
        """Session lists asked for without end, read at 1 KiB/s: the host
        holds its budget, never the marker behind the flood."""
        viewer = self.attacker()
        pump = self.control_flood(viewer)
        before = self.settled()
        with self.sampled("control, read at 1 KiB/s", before):
            self.held_back(pump)
            self.read_slowly(viewer, pump)
            self.second_viewer()
            self.marker_unread()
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
        self.encrypt(viewer)
        before = self.settled()
        with self.sampled("control before multichannel, never reads", before):
            request = frame_varint(CODES["SessionListRequest"], b"") * 8000
            sent, held = self.flood_raw(viewer, request, 2000)
            self.assertTrue(held, "never held back (%d requests sent)" % (sent * 8000))
            self.second_viewer()
        self.gone(viewer, before)

    def test_control_held_before_and_after_multichannel(self):
        """A viewer held back before multichannel mode (it reads none of
        its session lists), then reading them all and asking for session
        lists without end in multichannel mode, none read: the host tells
        each wait, the second with its budget, and holds the flood back
        until the viewer reads (a wait before multichannel mode once kept
        the budget's wait untold, for as long as the connection lasted)."""
        # Counted before the viewer connects: a busy host may wait already
        # for its first answers, and tells it once. The bystander is in
        # multichannel mode by then, where the wait does not come.
        self.bystander = Bystander(self)
        zero_waits = self.log_count(CHANNEL_ZERO_WAITS)
        viewer = self.attacker(admit=False)
        self.encrypt(viewer)
        before = self.settled()
        with self.sampled("control held before and after multichannel, never reads", before):
            # A batch at a time, only until the host tells its wait: every
            # answer must be read before multichannel mode, and the host
            # answers the raw phase a request at a time.
            request = frame_varint(CODES["SessionListRequest"], b"") * 8000
            sent = 0
            while not e2ehost.wait_for(lambda: self.log_count(CHANNEL_ZERO_WAITS) > zero_waits, 2.0, 0.2):
                _, writable, _ = select.select([], [viewer.sock], [], 60.0)
                self.assertTrue(writable and sent < 64, "the host held the raw phase back without a word "
                                "(%d requests sent)" % (sent * 8000))
                viewer.send_raw(request)
                sent += 1
            self.assertEqual(self.raw_answers(viewer, sent * 8000), sent * 8000,
                             "session lists answered before multichannel mode")
            viewer.start_multichannel()
            pump = self.control_flood(viewer)
            self.held_back(pump)
            self.marker_unread()
        self.assertTrue(self.session_lists(viewer, pump, 20000),
                        "%d of 20000 answers" % len(viewer.bodies(CODES["SessionList"])))
        self.gone(viewer, before)

    def raw_answers(self, viewer, wanted, idle=60.0):
        """Reads the raw phase's answers until `wanted` session lists came,
        or none for `idle` seconds (a hang bound): how many came (the
        stream must end on a whole message)."""
        code = CODES["SessionList"]
        count = 0
        previous = viewer.sock.gettimeout()
        viewer.sock.settimeout(idle)
        try:
            while count < wanted:
                got, _ = viewer.read_command()
                count += got == code
        except socket.timeout:
            pass
        finally:
            viewer.sock.settimeout(previous)
        self.assertEqual(len(viewer._buffer), 0, "the raw phase ended within a message")
        return count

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

    # Reads of 1 MiB that fill the output, and reads of 16 bytes behind
    # them: the file server holds those back while the output is over its
    # budget, the reader reading on, until they pass the connection's
    # allowance of held requests (1 MiB; some 14,000 of them): then the
    # reader waits for room, before the marker behind them.
    FILL_READS = 30
    SMALL_READS = 20000
    SMALL_READ = 16

    def file_flood(self, viewer, handle):
        big = [module_batch(FILE_CH, qvpfiles.read_file(100 + ident, handle, 0, MIB), 1)
               for ident in range(self.FILL_READS)]
        small = [b"".join(module_batch(FILE_CH, qvpfiles.read_file(1000 + ident, handle, 0, self.SMALL_READ), 1)
                          for ident in range(start, start + 500))
                 for start in range(0, self.SMALL_READS, 500)]
        return Pump(viewer, big + small + [marker_packet()])

    FILE_WAITS = ("bytes of requests held back; the next waits for the output to drain",)

    def test_file_never_reads(self):
        """ReadFile of 1 MiB, 30 times, then of 16 bytes, 20,000 times,
        nothing read: the host holds its budget and one answer, and of the
        requests the allowance of held ones (the marker behind them stays
        unread); every answer arrives, in order, once the viewer reads."""
        viewer = self.attacker()
        channel, handle = self.file_channel(viewer)
        pump = self.file_flood(viewer, handle)
        before = self.settled()
        with self.sampled("file, never reads", before):
            # Once its output holds the budget and its held requests their
            # allowance, the host reads no more.
            self.held_back(pump, self.FILE_WAITS)
            self.second_viewer()
            self.marker_unread()
        self.assertTrue(pump.finish(), "the host took no more requests once the viewer read")
        answers = channel.take(self.FILL_READS + self.SMALL_READS, seconds=120.0)
        self.assertEqual([(code, ident, fields.get("status"), len(fields.get("data") or b""))
                          for code, ident, fields in answers],
                         [(qvpfiles.READ_FILE_REPLY, 100 + i, 0, MIB) for i in range(self.FILL_READS)]
                         + [(qvpfiles.READ_FILE_REPLY, 1000 + i, 0, self.SMALL_READ)
                            for i in range(self.SMALL_READS)])
        self.gone(viewer, before)

    def test_file_read_slowly(self):
        """ReadFile as above, read at 1 KiB/s."""
        viewer = self.attacker()
        _, handle = self.file_channel(viewer)
        pump = self.file_flood(viewer, handle)
        before = self.settled()
        with self.sampled("file, read at 1 KiB/s", before):
            self.held_back(pump, self.FILE_WAITS)
            self.read_slowly(viewer, pump)
            self.second_viewer()
            self.marker_unread()
        self.gone(viewer, before)

    def test_file_goes_mid_read(self):
        """A file sent (a send session) and ReadFile of 1 MiB asked for 100
        times in one piece, nothing read; the viewer vanishes while the file
        server holds most of them back and the send session waits for the
        output to drain."""
        viewer = self.attacker()
        channel, handle = self.file_channel(viewer)
        before = self.settled()
        with self.sampled("file, goes mid-read", before):
            channel.send(qvpfiles.start_send(3, [self.big_file]))
            viewer.send_raw(module_batch(FILE_CH, qvpfiles.read_file(100, handle, 0, MIB), 100))
            self.assertTrue(e2ehost.wait_for(
                lambda: "QVPFileServer: requests wait for the connection's output to drain" in self.host.text(),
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
        budget, and the video thread waits for it to drain."""
        batch = module_batch(FILE_CH, qvpfiles.read_file(100, handle, 0, MIB), 50)
        viewer.send_raw(batch)

    def producers_waited(self):
        """The video thread waits behind the file answers that fill the
        output. Sound is sent first (its channel's priority is high): it
        waits only once sound itself fills the budget, which a few seconds
        of it never do."""
        return self.waited("QVPVideoServer")

    def waited(self, module):
        return "%s waits for the connection's output to drain" % module in self.host.text()

    def test_video_and_sound_never_read(self):
        """Video (its frames acknowledged blindly, as if read) and sound
        while the file channel's answers fill the output, nothing read: the
        video thread waits for it to drain, and the sound goes first."""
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
        self.assertTrue(self.producers_waited(), "the video thread did not wait")
        self.assertFalse(self.waited("QVPSoundServer"), "the sound waited behind the file answers")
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
                            "the video thread did not wait")
            self.gone(viewer, before)
            self.second_viewer()

    def test_video_and_sound_read_slowly(self):
        """Video (its frames acknowledged blindly) and sound while the file
        channel's answers fill the output, read at 1 KiB/s: the video
        thread waits for the output to drain."""
        viewer = self.attacker()
        self.sound(viewer)
        self.video(viewer)
        _, handle = self.file_channel(viewer)
        before = self.settled()
        with self.sampled("video and sound, read at 1 KiB/s", before):
            self.fill_output(viewer, handle)
            ack = module_batch(VIDEO_CH, qvpvideo.frame_ack(), 20)
            deadline = time.monotonic() + HOLD_SECONDS
            while not self.producers_waited():
                self.assertLess(time.monotonic(), deadline, "the video thread did not wait")
                viewer.read_slowly(SLOW_BYTES, 0.5)
                _, writable, _ = select.select([], [viewer.sock], [], 0.1)
                if writable:
                    viewer.send_raw(ack)
                time.sleep(0.5)
            self.read_slowly(viewer)
            self.second_viewer()
        self.gone(viewer, before)

    # Clipboard channel.

    def clipboard_flood(self, viewer, count):
        """The attacker's clipboard channel, with a text of 1 MiB it wrote
        (without automatic synchronisation): a Pump of `count` requests of
        that text, and behind them capabilities with a key of their own
        (the marker: the host logs them once handled); answers (pump, the
        marker's log text)."""
        self.open(viewer, CLIPBOARD_CH, "CLIPBOARD")
        channel = e2ecase.Channel(viewer, CLIPBOARD_CH, cb.decode)
        channel.send(cb.client_caps({}))
        channel.expect(cb.SERVER_CAPS, 60.0)
        viewer.send_in_pieces(CLIPBOARD_CH, qvpchannels.frame_message(cb.data(1, [(cb.TEXT, b"x" * MIB)])))
        self.assertEqual(channel.expect(cb.STATUS, 60.0), {"transaction": 1, "status": 0})
        key = "marker-%d-%d" % (os.getpid(), time.monotonic_ns())
        packets = [module_batch(CLIPBOARD_CH, cb.data_request(2 + i, [cb.TEXT]), 1) for i in range(count)]
        packets.append(module_batch(CLIPBOARD_CH, cb.client_caps({key: 1}), 1))
        return Pump(viewer, packets), key

    CLIPBOARD_WAITS = ("QVPClipboardServer waits for the connection's output to drain",)

    def test_clipboard_never_reads(self):
        """Requests of a text of 1 MiB, 60 of them (as many as may wait
        behind the clipboard's reads), nothing read: the thread that reads
        the clipboard answers until the output holds its budget, then waits
        (the capabilities behind the requests stay unhandled); every answer
        arrives once the viewer reads."""
        viewer = self.attacker()
        count = 60
        pump, marker = self.clipboard_flood(viewer, count)
        before = self.settled()
        with self.sampled("clipboard, never reads", before):
            self.held_back(pump, self.CLIPBOARD_WAITS, marker)
            self.second_viewer()
            self.marker_unread(marker)
        self.assertTrue(pump.finish(), "the host took no more requests once the viewer read")
        channel = e2ecase.Channel(viewer, CLIPBOARD_CH, cb.decode)
        answers = [channel.expect(cb.DATA, 120.0)["transaction"] for _ in range(count)]
        self.assertEqual(answers, list(range(2, 2 + count)))
        self.assertTrue(e2ehost.wait_for(lambda: self.log_count(marker) == 1, 60.0, 0.5))
        self.gone(viewer, before)

    def test_clipboard_read_slowly(self):
        """Requests of a text of 1 MiB, read at 1 KiB/s."""
        viewer = self.attacker()
        pump, marker = self.clipboard_flood(viewer, 60)
        before = self.settled()
        with self.sampled("clipboard, read at 1 KiB/s", before):
            self.held_back(pump, self.CLIPBOARD_WAITS, marker)
            self.read_slowly(viewer, pump)
            self.second_viewer()
            self.marker_unread(marker)
        self.gone(viewer, before)

    # Many channels of one connection.

    def test_channels_of_every_kind_beyond_the_bounds(self):
        """Channels of every kind opened on one connection: three video
        channels (one for each of the host's two displays, and one more to
        open one of them again) and two sound channels stream, one more of
        their kind is refused for its bound, and so is every channel beyond
        32; the viewer is told each bound in an error."""
        viewer = self.attacker()
        before = self.settled()

        def errors():
            out = []
            for body in viewer.bodies(CODES["Error"]):
                code, offset = qvpviewer.decode_varint(body)
                out.append((code, qvpviewer.decode_string(body, offset)[0]))
            return out

        def refused(channel, what):
            return (-4, "channel %d refused: a connection holds at most %s" % (channel, what))
        video = "%d VIDEO channels at once (one for each of the host's 2 displays and one more)" % MOST_VIDEO
        sound = "%d SOUND channels at once" % MOST_SOUND
        streams = MOST_VIDEO + MOST_SOUND
        with self.sampled("channels of every kind, beyond the bounds", before,
                          memory_kib=MEMORY_KIB + streams * STREAM_KIB, threads=THREADS + streams * STREAM_THREADS):
            for number in range(20, 20 + MOST_VIDEO):
                qvpsession.stream_video(viewer, number, self.start_message(), 0.5)
            for number in range(30, 30 + MOST_SOUND):
                self.open(viewer, number, "SOUND")
                e2ecase.OpusSound(viewer, number)
            self.assertEqual(errors(), [])
            kinds = ["VIDEO", "SOUND"] * 2
            self.assertEqual([self.open_channel(viewer, 40 + i, name, expect=None)
                              for i, name in enumerate(kinds)], [-4] * 4)
            names = ["INPUT", "CLIPBOARD", "FILE"]
            opened = [self.open_channel(viewer, 100 + i, names[i % 3], expect=None) for i in range(MOST_CHANNELS)]
            free = MOST_CHANNELS - streams
            self.assertEqual(opened, [0] * free + [-4] * (MOST_CHANNELS - free))
            expected = [refused(40 + i, video if name == "VIDEO" else sound) for i, name in enumerate(kinds)]
            expected += [refused(100 + i, "%d channels at once" % MOST_CHANNELS) for i in range(free, MOST_CHANNELS)]
            self.assertTrue(viewer.read_until(lambda: len(errors()) >= len(expected), 30.0))
            self.assertEqual(errors(), expected)
            self.second_viewer()
        self.gone(viewer, before)

    def test_file_channels_filled(self):
        """Every file channel one connection may open asks for what one
        file channel may hold: receive sessions (each holding its file
        open), files and listings open. The connection holds what one file
        channel may; the rest is refused."""
        viewer = self.attacker()
        first = e2ecase.Channel(viewer, FILE_CH, qvpfiles.parse)
        self.open(viewer, FILE_CH, "FILE")
        home = e2ecase.home_share(first)
        numbers = [FILE_CH] + list(range(100, 100 + MOST_CHANNELS - 1))
        for number in numbers[1:]:
            self.open(viewer, number, "FILE")
        channels = {number: e2ecase.Channel(viewer, number, qvpfiles.parse) for number in numbers}
        channels[FILE_CH] = first
        uploads = tempfile.mkdtemp(prefix="uploads-", dir=home)
        self.addCleanup(shutil.rmtree, uploads, True)
        before = self.settled()
        held = MOST_RECEIVE_SESSIONS + MOST_OPEN_FILES + MOST_OPEN_LISTINGS
        with self.sampled("file channels, filled", before, descriptors=DESCRIPTORS + held):
            for number in numbers:
                records = []
                for i in range(MOST_RECEIVE_SESSIONS):
                    ident = number * 1000 + i
                    records += [qvpfiles.path_record(qvpfiles.START_RECEIVE, ident, uploads),
                                qvpfiles.create_item(ident, 0, "c%d-%d" % (number, i), size=10)]
                records += [qvpfiles.open_file(number * 1000 + 100 + i, self.big_file) for i in range(MOST_OPEN_FILES)]
                records += [qvpfiles.path_record(qvpfiles.OPEN_DIR, number * 1000 + 200 + i, self.files)
                            for i in range(MOST_OPEN_LISTINGS)]
                records.append(qvpfiles.hello(number * 1000 + 999))
                viewer.send_data(number, b"".join(qvpchannels.frame_message(r) for r in records))
            answers = {}
            for number, channel in channels.items():
                got = []
                while not any(code == qvpfiles.HELLO_REPLY for code, _, _ in got):
                    got += channel.take(1, 120.0)
                answers[number] = got
            opened = sum(1 for got in answers.values() for code, _, fields in got
                         if code in (qvpfiles.OPEN_FILE_REPLY, qvpfiles.OPEN_DIR_REPLY) and fields["status"] == 0)
            refused = sum(1 for got in answers.values() for code, _, fields in got
                          if code == qvpfiles.STATUS and fields["status"] == -1 and fields.get("path") == uploads)
            self.assertEqual(opened, MOST_OPEN_FILES + MOST_OPEN_LISTINGS)
            self.assertEqual(refused, len(numbers) * MOST_RECEIVE_SESSIONS - MOST_RECEIVE_SESSIONS)
            self.assertEqual(len(os.listdir(uploads)), MOST_RECEIVE_SESSIONS)
            self.second_viewer()
        self.gone(viewer, before)

    def test_clipboard_channels_filled(self):
        """Every clipboard channel one connection may open reads the
        clipboard while the viewer's own promises hold it (the read waits
        for the viewer, which never answers) and sends large Promises behind
        the read. Two channels read at once, the others are told at once
        that the read failed, and what waits behind the reads is bounded
        for the connection."""
        viewer = self.attacker()
        keeper = e2ecase.Channel(viewer, CLIPBOARD_CH, cb.decode)
        self.open(viewer, CLIPBOARD_CH, "CLIPBOARD")
        keeper.send(cb.client_caps({"autoSyncAvailable": 1}))
        keeper.expect(cb.SERVER_CAPS, 60.0)
        numbers = list(range(100, 100 + MOST_CHANNELS - 1))
        channels = {}
        for number in numbers:
            self.open(viewer, number, "CLIPBOARD")
            channels[number] = e2ecase.Channel(viewer, number, cb.decode)
            channels[number].send(cb.client_caps({}))
            channels[number].expect(cb.SERVER_CAPS, 60.0)
        # 100,000 types of eight characters: 1.2 MB a message, 33 MB as
        # the host counts what it holds decoded.
        record = tag_encode([field for i in range(100000)
                             for field in ((0, WIRE_STRING, "t%07d" % i), (1, WIRE_BYTES, b""))])
        nested = encode_varint(2 * 8 + WIRE_NESTED) + encode_varint(len(record)) + record
        before = self.settled()
        with self.sampled("clipboard channels, filled", before,
                          memory_kib=MEMORY_KIB + 2 * CLIPBOARD_WAITING_BYTES // 1024):
            keeper.send(cb.promises(1, [(cb.TEXT, b"")]))
            # The host takes a while over each large message.
            viewer.sock.settimeout(120)
            # Every read is asked for first, so that they all begin within
            # moments: a read the viewer never answers ends after about 31 s
            # and gives its place to the next channel's, and the large
            # messages take the host minutes on a busy machine.
            for number in numbers:
                channels[number].send(cb.data_request(1, [cb.TEXT]))
            for number in numbers:
                for transaction in range(2, 4):
                    message = tag_encode([(0, WIRE_INTEGER, cb.PROMISES), (1, WIRE_INTEGER, transaction)]) + nested
                    viewer.send_in_pieces(number, qvpchannels.frame_message(message))
                channels[number].send(cb.block_request(0, 77, 0, 1, 0))
            statuses = {}
            for number in numbers:
                got = []
                while not any(kind == cb.BLOCK for kind, _ in got):
                    got += channels[number].take(1, 120.0)
                statuses[number] = [(body["transaction"], body["status"]) for kind, body in got if kind == cb.STATUS]
            reading = [number for number, got in statuses.items() if (1, 6) not in got]
            waiting = sum(1 for got in statuses.values() for transaction, _ in got if transaction > 1)
            print("\nclipboard channels reading at once: %r; Promises answered at once: %d" % (reading, waiting),
                  file=sys.stderr)
            self.assertEqual(len(reading), CLIPBOARD_READERS)
            self.second_viewer()
        self.gone(viewer, before)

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

    # The control channel's own records, and crowds.

    def test_huge_client_information(self):
        """Four viewers each send client information whose list holds 15
        million commands (15 MB): each is refused and its connection ends,
        so nothing of it is kept."""
        viewers = [self.attacker(machineuid="viewer-attacker-%d" % i) for i in range(4)]
        body = encode_string("qvpviewer") + encode_string("1.0") + encode_varint(0) + encode_string(None)
        body += encode_varint(15000000) + b"\x3e" * 15000000
        before = self.settled()
        # One message read in at a time: 16 MiB at most for each.
        with self.sampled("huge client information", before, memory_kib=MEMORY_KIB + 4 * 16 * 1024):
            for viewer in viewers:
                # Channel zero's messages may span packets.
                viewer.send_in_pieces(0, viewer.frame(CODES["ClientInfo"], body))
            for viewer in viewers:
                with self.assertRaises(qvpviewer.ConnectionClosed):
                    viewer.read_until(lambda: False, 60.0)
            self.assertEqual(self.log_count("client info refused: a list of more than 4096 entries"), 4)
            self.second_viewer()
        self.all_gone(viewers, before)

    def many_never_read(self, count):
        """`count` viewers ask for a file as file_flood() does and never
        read: the host's reading of each waits once its output holds the
        budget and its held requests their allowance, none gets the host to
        read the marker behind its flood, and what the host takes grows by a
        bounded share for each."""
        viewers = [self.attacker(machineuid="viewer-attacker-%d" % i) for i in range(count)]
        pumps = [self.file_flood(viewer, self.file_channel(viewer)[1]) for viewer in viewers]
        before = self.settled()
        waits = self.log_count(self.FILE_WAITS[0])
        with self.sampled("%d viewers, never read" % count, before,
                          memory_kib=MEMORY_KIB + count * VIEWER_KIB,
                          descriptors=DESCRIPTORS + count * VIEWER_DESCRIPTORS,
                          threads=THREADS + count * VIEWER_THREADS):
            deadline = time.monotonic() + HOLD_SECONDS
            while True:
                lines = self.log_lines()
                self.assertEqual(occurrences(lines, MARKER_LOG), 0, "the host read on past a budget")
                held = occurrences(lines, self.FILE_WAITS[0]) - waits
                if held >= count:
                    break
                self.assertLess(time.monotonic(), deadline, "%d of %d viewers held back" % (held, count))
                for pump in pumps:
                    pump.run(0.1)
            self.second_viewer()
            self.marker_unread()
        self.all_gone(viewers, before)

    def test_2_viewers_never_read(self):
        self.many_never_read(2)

    def test_14_viewers_never_read(self):
        # With the bystander and the second viewer, as many as the host
        # admits at once (16): the host at its bound of admitted viewers.
        self.many_never_read(14)


if __name__ == "__main__":
    unittest.main()
