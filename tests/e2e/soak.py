"""The host program under load and faults for a while (scripts/soak runs
it): the test tunnel service, the test gateway and zu-host (relay only, as
the end-to-end tests start them, ZU_HOST and NTOOL naming the programs),
and VIEWERS Python viewers kept busy through the relay until MINUTES have
passed. Each viewer connects with the access code, opens video (every frame
acknowledged as it comes) and input, and then in random order acknowledges
frames, clicks and types, puts a text on the Mac's clipboard and asks for
the clipboard's text, writes a file of a random size into the home folder,
reads it back and deletes it, and takes Opus sound for a moment on a
channel of its own. After a random while it ends the session with its
goodbye, or drops the connection without one and comes back with the
session token.

Midway one viewer's connection is dropped without a goodbye (a reset) and
the gateway is stopped for OUTAGE seconds and started again on the same
port; every viewer then ends its session and must be served again through
the gateway once it is back.

Every few seconds the host's resident memory (in all and its anonymous
part), threads and open descriptors are read from /proc. The baseline is
taken after a warm-up, in which every viewer at once has been through
every kind of step twice and left: what a full load makes the host keep by
design (the encoders' tables, the sound pipeline, the C library's
per-thread arenas and the stacks of ended threads kept for reuse) is in it,
and the figures while idle before any viewer are shown beside it. Once the
viewers have left at the end, the figures must come back within a few
percent of the baseline: what stays above it grew with the load. The
host's connections to the gateway are counted apart from the other
descriptors: its HTTP client keeps a connection open for reuse for every
exchange that overlapped another, so their number follows the timing of
the exchanges, not the load. They are judged on their own: at the end no
more than the most requests the gateway answered at once during the run
(which it tells on GET /_stats), or the baseline's and one more, so that a
client that keeps ever more of them fails whenever the samples fell. The host's heap in use (the bytes its
allocator has handed out and not had back, which it writes to its standard
error on SIGUSR2) is read at the baseline and at the end: a leak adds to
it byte for byte. The anonymous memory is then shown but not judged, since
it also counts the pages the allocator keeps among blocks still live;
without a heap figure it is judged. The descriptors that moved are listed
by what they are. The table and the verdict go to standard output; the exit
status is 0 only when every byte came back intact (files by SHA-256,
clipboard texts by their own check sum, input events counted in the
virtual Mac's log), every viewer was served after the gateway came back,
no session failed and the figures came back.

    ZU_HOST=build-bench/app/zu-host NTOOL=build-bench/tools/ntool \\
        /usr/bin/python3 tests/e2e/soak.py --minutes 10 --viewers 5
"""

import argparse
import hashlib
import math
import os
import random
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "viewer"))
sys.path.insert(0, HERE)

import e2ecase  # noqa: E402
import e2ehost  # noqa: E402
import qvpchannels  # noqa: E402
import qvpclipboard as cb  # noqa: E402
import qvpfiles  # noqa: E402
import qvpinput  # noqa: E402
import qvprelay  # noqa: E402
import qvpsession  # noqa: E402
import qvpvideo  # noqa: E402
from e2ecase import HEIGHT, INPUT, VIDEO  # noqa: E402
from qvpviewer import ConnectionClosed, ProtocolError  # noqa: E402

MAC_TEXT = "copied on the Mac"
TONE = 1000
# How far the figures may end above the baseline (a fraction), and at
# least this many threads or descriptors.
TOLERANCE = 0.05
MIN_SLACK = 1
# How far the heap in use may end above the baseline at least (bytes).
HEAP_SLACK = 1 << 20
# Sizes of the files written: the edges of the write chunk and the read
# chunk, then random ones up to 4 MiB (most of them small).
EDGE_SIZES = (0, 1, 65535, 65536, 65537, (256 << 10) + 1)
MAX_FILE = 4 << 20
# A session lasts this long (seconds, uniformly); this share of them ends
# without a goodbye and comes back with the session token.
SESSION_SECONDS = (10.0, 30.0)
TOKEN_SHARE = 0.3
# What one connection of the host's HTTP client costs in descriptors: its
# socket and the two ends of the pipe that wakes its waits.
CONNECTION_DESCRIPTORS = 3
# A viewer that cannot reach the host for this long while the gateway is
# up is stuck.
STUCK_SECONDS = 90.0
# Each viewer moves the mouse in a band of its own, so that the virtual
# Mac's log tells whose events came.
BAND = 200
# Events one input step makes: a move, a click (down, up), a key (down, up).
STEP_EVENTS = 5
SESSION_FAILURES = (ConnectionClosed, ProtocolError, OSError, AssertionError, ValueError, KeyError, IndexError)


def checked_text(rng, viewer, number):
    """A clipboard text that carries its own check sum: its lines, then
    "#" and the first 16 hex digits of their SHA-256."""
    words = ["soak", "viewer", "Zwischenablage", "presse-papiers", "剪贴板", "буфер", "🙂", "tab\there"]
    length = rng.choice((1, 8, 64, 2000))
    body = "viewer %d text %d: %s" % (viewer, number, " ".join(rng.choice(words) for _ in range(length)))
    return body + " #" + hashlib.sha256(body.encode()).hexdigest()[:16]


def text_intact(text):
    body, mark, digest = text.rpartition(" #")
    return bool(mark) and hashlib.sha256(body.encode()).hexdigest()[:16] == digest


def file_size(rng):
    if rng.random() < 0.2:
        return rng.choice(EDGE_SIZES)
    # Spread over the scales: as many of a few bytes as of megabytes.
    return int(math.exp(rng.uniform(0, math.log(MAX_FILE))))


def reset(sock):
    """Closes `sock` with a reset: the peer hears no goodbye at all."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def heap_in_use(pid, errors):
    """The bytes the allocator of the host `pid` has handed out and not had
    back: SIGUSR2 asks it, and it writes "heap in use: N bytes" to its
    standard error, the file `errors` (the sanitizer's own count in a
    sanitized build, else the C library's blocks in use). A leak adds to it
    byte for byte; the pages the allocator keeps among the blocks still
    live, which the anonymous memory counts, do not. None when no answer
    comes."""
    try:
        before = os.path.getsize(errors)
        os.kill(pid, signal.SIGUSR2)
    except OSError:
        return None
    deadline = time.monotonic() + 10.0
    while time.monotonic() < deadline:
        with open(errors, "rb") as text:
            text.seek(before)
            found = re.search(rb"^heap in use: (\d+) bytes$", text.read(), re.M)
        if found:
            return int(found.group(1))
        time.sleep(0.05)
    return None


def socket_peers(pid):
    """The far end of each TCP socket of `pid` ("127.0.0.1:PORT" or
    "listening"), by the socket's inode, from /proc/PID/net."""
    peers = {}
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as rows:
                next(rows)
                for row in rows:
                    fields = row.split()
                    remote, state, inode = fields[2], fields[3], fields[9]
                    address, port = remote.split(":")
                    if state == "0A":
                        peers[inode] = "listening"
                    elif len(address) == 8:
                        peers[inode] = "%s:%d" % (".".join(str(int(address[i:i + 2], 16)) for i in (6, 4, 2, 0)),
                                                  int(port, 16))
                    else:
                        peers[inode] = "[v6]:%d" % int(port, 16)
        except (OSError, StopIteration, IndexError, ValueError):
            pass
    return peers


def descriptor_targets(pid, names=None):
    """What each open descriptor of `pid` is, by number: a path, "pipe",
    "anon_inode:[eventfd]", or for a TCP socket "tcp to" its far end (named
    by `names`, a map of "address:port" to a name, where it has one)."""
    folder = "/proc/%d/fd" % pid
    targets = {}
    try:
        numbers = os.listdir(folder)
    except OSError:
        return targets
    peers = socket_peers(pid)
    for number in numbers:
        try:
            target = os.readlink(os.path.join(folder, number))
        except OSError:
            continue
        inode = re.match(r"socket:\[(\d+)\]$", target)
        if inode and inode.group(1) in peers:
            peer = peers[inode.group(1)]
            target = "tcp to " + (names or {}).get(peer, peer) if peer != "listening" else "tcp listening"
        targets[int(number)] = re.sub(r":\[\d+\]$", "", target)
    return targets


class Tally:
    """What the viewers did and what went wrong, shared between threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.faults = []
        # The wall clock of each fault, to find the host's log lines of it.
        self.fault_clock = []
        self.written_texts = {MAC_TEXT}
        self.live = 0

    def add(self, name, amount=1):
        with self.lock:
            self.counts[name] = self.counts.get(name, 0) + amount

    def get(self, name):
        with self.lock:
            return self.counts.get(name, 0)

    def fault(self, who, text):
        with self.lock:
            self.faults.append((time.monotonic(), who, text))
            self.fault_clock.append(time.time())
        print("FAULT %s: %s" % (who, text), flush=True)

    def written(self, text):
        with self.lock:
            self.written_texts.add(text)

    def was_written(self, text):
        with self.lock:
            return text in self.written_texts

    def session(self, delta):
        with self.lock:
            self.live += delta


class SoakViewer(threading.Thread):
    """One viewer connecting again and again until the run stops."""

    def __init__(self, soak, index, seed, steps=None):
        super().__init__(name="viewer-%d" % index, daemon=True)
        self.soak = soak
        self.tally = soak.tally
        self.index = index
        self.machineuid = "soak-viewer-%d" % index
        self.rng = random.Random(seed)
        # The steps to run once each (the warm-up), else random ones.
        self.steps = steps
        self.token = None
        self.drop_now = threading.Event()
        self.admitted = []
        self.input_events = 0
        self.failed = None
        self.texts = 0
        self.files = 0

    def run(self):
        try:
            while not self.soak.stop.is_set():
                self.session()
                if self.steps is not None:
                    return
        except BaseException as failure:  # a fault of this script: the run fails with it
            self.failed = failure
            self.tally.fault(self.name, "the viewer itself failed: %r" % failure)

    # A path to the host.

    def connect(self):
        """A viewer over a new relay path, or None once the run stops;
        while the gateway is away (or the host not back at it) it tries
        again every second."""
        since = time.monotonic()
        while not self.soak.stop.is_set():
            try:
                grant, path = qvprelay.connect(self.soak.gateway_url, self.soak.computer_id, self.machineuid)
            except (qvprelay.RelayError, OSError) as failure:
                self.tally.add("connect attempts refused")
                if self.soak.gateway_up_since(since) > STUCK_SECONDS:
                    self.tally.fault(self.name, "no path to the host for %.0f s: %s"
                                     % (time.monotonic() - since, failure))
                    since = time.monotonic()
                time.sleep(1.0)
                continue
            viewer = qvpvideo.VideoViewer(sock=path.sock)
            viewer.grant = grant
            return viewer
        return None

    def admit(self, viewer):
        viewer.hello()
        if self.token:
            result, _ = viewer.authenticate_token(self.token)
            kind = "token"
        else:
            result, _ = viewer.authenticate(self.soak.code)
            kind = "code"
        if result != 0:
            raise AssertionError("authentication with the %s answered %d" % (kind, result))
        self.token = viewer.token
        status = viewer.start_encryption(key=viewer.grant.key)
        if status != 0:
            raise AssertionError("encryption answered %d" % status)
        viewer.start_multichannel()
        self.admitted.append(time.monotonic())
        self.tally.add("sessions by " + kind)

    # One session.

    def session(self):
        viewer = self.connect()
        if viewer is None:
            return
        started = time.monotonic()
        live = False
        try:
            self.admit(viewer)
            self.tally.session(1)
            live = True
            self.run_session(viewer, started)
        except SESSION_FAILURES as failure:
            self.tally.fault(self.name, "session of %.1f s: %s: %s"
                             % (time.monotonic() - started, type(failure).__name__, failure))
            self.token = None
            viewer.close()
        finally:
            if live:
                self.tally.session(-1)

    def run_session(self, viewer, started):
        self.numbers = iter(range(8, 1 << 20))
        e2ecase.start_video(viewer, 0.2)
        self.open(viewer, INPUT, "INPUT")
        # Pointer positions are on the chosen display: the main one.
        viewer.send_data(INPUT, qvpchannels.frame_message(qvpinput.set_display(1)))
        clipboard = e2ecase.Channel(viewer, next(self.numbers), cb.decode)
        self.open(viewer, clipboard.number, "CLIPBOARD")
        clipboard.send(cb.client_caps({}))
        clipboard.expect(cb.SERVER_CAPS)
        self.transaction = 1
        steps = {"video": lambda: self.video(viewer), "input": lambda: self.input(viewer),
                 "clipboard": lambda: self.clipboard(clipboard), "file": lambda: self.file(viewer),
                 "sound": lambda: self.sound(viewer)}
        if self.steps is not None:
            for name in self.steps:
                steps[name]()
            self.end(viewer, clipboard, goodbye=True)
            return
        until = started + self.rng.uniform(*SESSION_SECONDS)
        while time.monotonic() < until and not self.soak.stop.is_set():
            if self.drop_now.is_set():
                self.drop_now.clear()
                self.tally.add("dropped midway")
                self.end(viewer, clipboard, goodbye=False)
                return
            if self.soak.restarted_after(started):
                break
            name = self.rng.choice(("video", "input", "clipboard", "clipboard", "file", "file", "sound"))
            steps[name]()
            # Input is never the last step before an end: the next one
            # shows that the host has taken it.
            self.video(viewer)
        self.end(viewer, clipboard, goodbye=self.rng.random() >= TOKEN_SHARE or self.soak.stop.is_set())

    def end(self, viewer, clipboard, goodbye):
        errors = viewer.errors()
        if errors:
            raise AssertionError("the host sent errors %r" % errors)
        self.tally.add("video frames", e2ecase.frames(viewer))
        if goodbye:
            viewer.send_video(VIDEO, qvpvideo.stop_video())
            viewer.end(channels=(VIDEO, INPUT, clipboard.number))
            viewer.close()
            self.token = None
        else:
            reset(viewer.sock)
            self.tally.add("sessions left without a goodbye")

    def open(self, viewer, number, name):
        status = e2ecase.open_channel(viewer, number, name)
        if status != 0:
            raise AssertionError("opening %s on channel %d answered %r" % (name, number, status))

    def forget(self, viewer, number):
        """Closes a channel of one step; what still comes on it is dropped."""
        viewer.close_channel(number)
        viewer.channels.pop(number, None)

    # Steps.

    def video(self, viewer):
        qvpsession.acknowledge_frames(viewer, VIDEO, self.rng.uniform(0.2, 1.0))

    def input(self, viewer):
        x = self.index * BAND + 10 + self.rng.randrange(BAND - 20)
        y = self.rng.randrange(HEIGHT)
        key = ord("a")
        for message in (qvpinput.mouse(x, y), qvpinput.mouse(x, y, buttons=1), qvpinput.mouse(x, y, buttons=0),
                        qvpinput.keyboard(key, True, text=chr(key)), qvpinput.keyboard(key, False)):
            viewer.send_data(INPUT, qvpchannels.frame_message(message))
        self.input_events += STEP_EVENTS
        self.tally.add("input events sent", STEP_EVENTS)

    def clipboard(self, channel):
        text = checked_text(self.rng, self.index, self.texts)
        self.texts += 1
        # Noted first: another viewer may read it before this one hears
        # that it is there.
        self.tally.written(text)
        transaction = self.next_transaction()
        channel.send(cb.data(transaction, [(cb.TEXT, text.encode())]))
        status = channel.expect(cb.STATUS)
        if status != {"transaction": transaction, "status": 0}:
            raise AssertionError("the clipboard answered %r to a text" % status)
        self.tally.add("clipboard texts written")
        self.tally.add("clipboard bytes written", len(text.encode()))
        transaction = self.next_transaction()
        channel.send(cb.data_request(transaction, [cb.TEXT]))
        data = channel.expect(cb.DATA)
        if data["transaction"] != transaction:
            raise AssertionError("the clipboard answered transaction %r for %d" % (data["transaction"], transaction))
        got = dict(data["items"]).get(cb.TEXT, b"").decode("utf-8", "replace")
        # Whoever wrote last, the text is one written whole.
        if got == MAC_TEXT or text_intact(got) and self.tally.was_written(got):
            self.tally.add("clipboard texts read intact")
        else:
            self.tally.fault(self.name, "the clipboard's text is no text written (%d bytes)" % len(got))
            self.tally.add("clipboard texts read damaged")

    def next_transaction(self):
        self.transaction += 1
        return self.transaction

    def file(self, viewer):
        number = next(self.numbers)
        self.open(viewer, number, "FILE")
        channel = e2ecase.Channel(viewer, number, qvpfiles.parse)
        home = e2ecase.home_share(channel)
        contents = os.urandom(file_size(self.rng))
        name = "soak-viewer-%d-%d.bin" % (self.index, self.files)
        self.files += 1
        e2ecase.write_file(channel, 2, home, name, contents)
        path = os.path.join(home, name)
        expected = hashlib.sha256(contents).hexdigest()
        with open(path, "rb") as written:
            on_disk = hashlib.sha256(written.read()).hexdigest()
        back, ident = e2ecase.read_file(channel, 3, path)
        if on_disk != expected or hashlib.sha256(back).hexdigest() != expected:
            self.tally.fault(self.name, "file of %d bytes: written %s, read back %d bytes %s"
                             % (len(contents), on_disk == expected, len(back), back == contents))
            self.tally.add("files damaged")
        else:
            self.tally.add("files intact")
            self.tally.add("file bytes intact", len(contents))
        channel.send(qvpfiles.path_record(qvpfiles.DELETE, ident, path))
        (code, answered, deleted), = channel.take()
        if (code, answered, deleted.get("status")) != (qvpfiles.STATUS, ident, 0) or os.path.exists(path):
            raise AssertionError("deleting %s answered %r" % (name, (code, answered, deleted)))
        self.forget(viewer, number)

    def sound(self, viewer):
        number = next(self.numbers)
        self.open(viewer, number, "SOUND")
        sound = e2ecase.OpusSound(viewer, number)
        seconds = self.rng.uniform(0.5, 2.0)
        if not sound.receive(seconds, seconds + 30.0):
            raise AssertionError("%d sound samples in %.1f s" % (len(sound.samples), seconds + 30.0))
        if sound.errors():
            raise AssertionError("sound errors %r" % sound.errors())
        stamps = [sample.time_stamp for sample in sound.samples]
        if stamps != sorted(stamps) or {sample.codec for sample in sound.samples} != {"opus"}:
            raise AssertionError("sound samples out of order or not Opus")
        self.tally.add("sound samples", len(sound.samples))
        self.forget(viewer, number)


class Sampler(threading.Thread):
    """The host's figures every `interval` seconds, with the phase of the
    run and the sessions open then."""

    def __init__(self, soak, interval):
        super().__init__(name="sampler", daemon=True)
        self.soak = soak
        self.interval = interval
        self.samples = []
        self.lock = threading.Lock()
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            self.take()
            self.done.wait(self.interval)

    def take(self):
        usage = self.soak.host.usage()
        if usage is None:
            return None
        # The descriptors and, among them, the host's connections to the
        # gateway (its long poll and the idle keep-alive connections of its
        # HTTP client), from one listing.
        targets = descriptor_targets(self.soak.host.process.pid, self.soak.peer_names())
        if targets:
            usage.descriptors = len(targets)
        usage.gateway = sum(1 for target in targets.values() if target == "tcp to the gateway")
        sample = (time.monotonic(), self.soak.phase, self.soak.tally.live, usage)
        with self.lock:
            self.samples.append(sample)
        return sample

    def since(self, start):
        with self.lock:
            return [s for s in self.samples if s[0] >= start]


class Soak:
    def __init__(self, arguments):
        self.arguments = arguments
        self.tally = Tally()
        # The heap in use and the open descriptors (number: target) while
        # idle, at the baseline and at the end.
        self.heap = {}
        self.descriptors = {}
        self.stop = threading.Event()
        self.phase = "start"
        self.outage = None
        self.restarted = None
        # The most requests the gateway answered at once, over its runs.
        self.in_flight = 0
        self.lock = threading.Lock()
        self.started = []
        self.host = None
        self.work = tempfile.mkdtemp(prefix="zu-soak-")

    # What the viewers ask of the run.

    def gateway_up_since(self, since):
        """How long the gateway has been up from `since` to now."""
        with self.lock:
            outage, restarted = self.outage, self.restarted
        now = time.monotonic()
        if outage is None:
            return now - since
        before = max(0.0, outage - since)
        return before if restarted is None else before + now - max(since, restarted)

    def restarted_after(self, moment):
        with self.lock:
            return self.restarted is not None and self.restarted > moment

    # The run.

    def start(self):
        events = os.path.join(self.work, "events.jsonl")
        self.events = qvpsession.EventLog(events)
        sections = {"audio": {"source": {"kind": "sine", "frequency": TONE, "amplitude": 0.5}},
                    "pasteboard": {"boards": {"Apple CFPasteboard general": [[{"type": cb.TEXT, "text": MAC_TEXT}]]}}}
        for point in self.arguments.fault:
            sections.setdefault("faults", {})[point] = {"code": -1, "times": -1}
        # The events are counted in the file: the virtual Mac keeps few in
        # memory, where its log of thousands would pass for the host's.
        scenario = e2ecase.write_scenario(self.work, {"name": "typing", "fps": 10, "animate": True}, sections, events,
                                          events_kept=16)
        self.tunnel = e2ehost.Tunnel(self.work)
        self.started.append(self.tunnel)
        self.gateway = e2ehost.Gateway(self.work, self.tunnel)
        self.gateway_url = self.gateway.url
        self.host = e2ehost.ZuHost(self.work, self.gateway, scenario)
        ready = self.host.ready(60.0)
        self.computer_id, self.code = ready.computer_id, ready.code

    def stop_all(self):
        self.stop.set()
        status = self.host.close() if self.host else None
        if getattr(self, "gateway", None) and self.gateway not in self.started:
            self.started.append(self.gateway)
        for process in reversed(self.started):
            try:
                process.stop()
            except Exception as failure:  # keep stopping the others
                print("stopping %r: %s" % (process, failure), file=sys.stderr)
        self.show_host_log_of_faults()
        if self.arguments.keep:
            print("the run's folder is kept: %s" % self.work)
        else:
            shutil.rmtree(self.work, True)
        return status

    def show_host_log_of_faults(self, seconds=40.0, most=400):
        """The host's log lines of the `seconds` before the first fault, the
        video encoders' and sound's own lines left out: the run's folder
        goes with the run, and a fault seen once must be read."""
        tally = getattr(self, "tally", None)
        if not tally or not tally.fault_clock or not self.host:
            return
        end = tally.fault_clock[0] + 1.0
        begin = end - seconds - 1.0
        quiet = ("[NOpenH264Encoder", "[NVSEncoder", "[NVTH264Encoder", "[NVTEncoder", "[NVideoInSCK",
                 "[QVPSoundServer", "[QVPSoundSwitcher", "[QVPAudioInSplttr", "[QVPVideoServer")
        shown = []
        try:
            with open(self.host.log, errors="replace") as log:
                for line in log:
                    try:
                        moment = time.mktime(time.strptime(line[:19], "%Y-%m-%d %H:%M:%S")) + float(line[19:23])
                    except ValueError:
                        continue
                    if begin <= moment <= end and not any(name in line[:60] for name in quiet):
                        shown.append(line.rstrip("\n")[:300])
        except OSError as failure:
            print("the host's log was not read: %s" % failure)
            return
        print("\nthe host's log of the %.0f s before the first fault (%d lines, the last %d):"
              % (seconds, len(shown), min(len(shown), most)))
        for line in shown[-most:]:
            print("  " + line)

    def settle(self, seconds):
        """Waits until the host shows no session and is ready; the samples
        of `seconds` more, three of them at least."""
        self.host.wait_state(lambda state: not state.rows and state.status == e2ehost.READY, 60.0)
        start = time.monotonic()
        while True:
            time.sleep(self.sampler.interval)
            samples = self.sampler.since(start)
            if time.monotonic() - start >= seconds and len(samples) >= 3:
                return samples

    def warm_up(self):
        """Every viewer at once through every kind of step twice, then
        gone: the host, its allocator and the C library have what a full
        load makes them keep (encoders, threads' arenas and stacks kept for
        reuse). Answers the events logged so far and the samples after."""
        self.phase = "warm-up"
        steps = ("video", "input", "clipboard", "file", "sound") * 2
        viewers = [SoakViewer(self, index, self.arguments.seed - 1 - index, steps)
                   for index in range(self.arguments.viewers)]
        for viewer in viewers:
            viewer.start()
        for viewer in viewers:
            viewer.join(300)
            if viewer.is_alive() or not viewer.admitted:
                raise SystemExit("soak: %s was not served in the warm-up; the host's last lines: %r"
                                 % (viewer.name, self.host.lines[-8:]))
        self.phase = "baseline"
        samples = self.settle(self.sampler.interval * 3)
        return len(self.events.events()), samples

    def run(self):
        arguments = self.arguments
        self.start()
        self.sampler = Sampler(self, arguments.interval)
        self.sampler.start()
        self.phase = "idle"
        idle = self.settle(self.sampler.interval * 2)
        self.measure_heap("idle")
        warm_events, baseline = self.warm_up()
        self.measure_heap("baseline")
        # Only the counts of the load from here on (a fault of the
        # warm-up stays one).
        self.tally.counts.clear()
        begin = time.monotonic()
        duration = arguments.minutes * 60.0
        viewers = [SoakViewer(self, index, arguments.seed + 1 + index) for index in range(arguments.viewers)]
        self.phase = "load"
        for viewer in viewers:
            viewer.start()
        dropped = False
        restarted_at = None
        last_row = 0.0
        while True:
            now = time.monotonic()
            self.host.latest()
            if not dropped and now >= begin + 0.4 * duration:
                viewers[0].drop_now.set()
                dropped = True
                print("%7.1f  viewer 0 dropped without a goodbye" % (now - begin), flush=True)
            if self.outage is None and now >= begin + 0.5 * duration:
                print("%7.1f  the gateway stops for %.0f s" % (now - begin, arguments.outage), flush=True)
                with self.lock:
                    self.outage = now
                self.phase = "outage"
                self.in_flight = max(self.in_flight, self.gateway.most_in_flight())
                self.gateway.stop()
            if self.outage is not None and self.restarted is None and now >= self.outage + arguments.outage:
                self.gateway = e2ehost.Gateway(self.work, self.tunnel, self.gateway.port)
                with self.lock:
                    self.restarted = time.monotonic()
                restarted_at = self.restarted
                self.phase = "back"
                print("%7.1f  the gateway is back on port %d" % (now - begin, self.gateway.port), flush=True)
            if now - last_row >= arguments.every:
                last_row = now
                self.print_row(begin, now)
            served = restarted_at is not None and all(
                any(moment > restarted_at for moment in viewer.admitted) for viewer in viewers)
            if now >= begin + duration and (served or now >= begin + duration + STUCK_SECONDS):
                break
            time.sleep(0.2)

        self.phase = "leaving"
        self.stop.set()
        for viewer in viewers:
            viewer.join(120)
        stuck = [viewer.name for viewer in viewers if viewer.is_alive()]
        for name in stuck:
            self.tally.fault(name, "still running two minutes after the run ended")
        try:
            # The sessions' ends, and what the host tells the gateway of
            # them, still belong to the run.
            self.host.wait_state(lambda state: not state.rows and state.status == e2ehost.READY, 60.0)
            self.phase = "settled"
            end = self.settle(self.sampler.interval * 4)
        except AssertionError as failure:
            self.tally.fault("host", "sessions left after the viewers ended: %s" % failure)
            end = self.sampler.since(time.monotonic() - 10.0)
        self.measure_heap("end")
        self.in_flight = max(self.in_flight, self.gateway.most_in_flight())
        self.sampler.done.set()
        return self.verdict(begin, viewers, warm_events, idle, baseline, end, restarted_at)

    def measure_heap(self, moment):
        """The host's heap in use and open descriptors now, kept as the
        figures of `moment`."""
        self.heap[moment] = heap_in_use(self.host.process.pid, self.host.errors)
        self.descriptors[moment] = descriptor_targets(self.host.process.pid, self.peer_names())

    def peer_names(self):
        """The names of the host's peers by address, for descriptor_targets."""
        return {"127.0.0.1:%d" % self.gateway.port: "the gateway", "127.0.0.1:%d" % self.tunnel.port: "the tunnel"}

    def print_row(self, begin, now):
        sample = self.sampler.since(now - self.sampler.interval * 2)
        if not sample:
            return
        if not hasattr(self, "header"):
            self.header = True
            print("%7s  %-8s  %8s  %9s  %10s  %7s  %11s  %7s  %5s  %6s  %6s" % (
                "seconds", "phase", "sessions", "rss (MiB)", "anon (MiB)", "threads", "descriptors", "gateway",
                "files", "texts", "faults"))
        _, phase, live, usage = sample[-1]
        print("%7.1f  %-8s  %8d  %9.1f  %10.1f  %7d  %11d  %7d  %5d  %6d  %6d" % (
            now - begin, phase, live, usage.resident_kib / 1024.0, usage.anonymous_kib / 1024.0, usage.threads,
            usage.descriptors, usage.gateway,
            self.tally.get("files intact"), self.tally.get("clipboard texts read intact"), len(self.tally.faults)),
            flush=True)

    def verdict(self, begin, viewers, warm_events, idle, baseline, end, restarted_at):
        """Prints the tables; answers what failed (nothing on a good run)."""
        tally = self.tally
        failed = []
        load = self.sampler.since(begin)

        # The run's samples: the load and the viewers' leaving, without the
        # settled host at the end.
        running = [s for s in load if s[1] != "settled"]

        def figure(name, of):
            before = statistics.median(of(s[3]) for s in idle)
            first = statistics.median(of(s[3]) for s in baseline)
            peak = max(of(s[3]) for s in running) if running else first
            last = statistics.median(of(s[3]) for s in end[-3:]) if end else None
            return before, first, peak, last

        def grown(first, peak):
            """Within a few percent of the baseline, at least MIN_SLACK."""
            return max(first * (1 + TOLERANCE), first + MIN_SLACK)

        def overlapped(first, peak):
            """As many gateway connections as the gateway answered requests
            at once during the run (the viewers' included), or the
            baseline's and one more: a client that reuses its connections
            keeps no more than its exchanges needed at once, and one that
            keeps ever more ends above both, however the samples fell."""
            return max(self.in_flight, first + 1)

        print()
        print("%-22s %12s %12s %12s %12s %12s  %s" % ("host figure", "idle", "baseline", "peak", "end", "limit",
                                                      "verdict"))
        # The heap in use judges the allocations themselves where it can be
        # read; the anonymous memory then is shown beside it, since it also
        # counts the pages the allocator keeps among blocks still live.
        heap = self.heap
        by_heap = heap.get("baseline") is not None and heap.get("end") is not None
        share = lambda first, peak: first * (1 + TOLERANCE)
        rows = [("resident memory", lambda u: u.resident_kib, 1024.0, "MiB", share),
                ("anonymous memory", lambda u: u.anonymous_kib, 1024.0, "MiB", share if not by_heap else None),
                ("threads", lambda u: u.threads, 1, "", grown),
                ("open descriptors", lambda u: u.descriptors - CONNECTION_DESCRIPTORS * u.gateway, 1, "", grown),
                ("gateway connections", lambda u: u.gateway, 1, "", overlapped)]
        for name, of, scale, unit, bound in rows:
            judged = bound is not None
            before, first, peak, last = figure(name, of)
            limit = bound(first, peak) if judged else None
            ok = last is not None and judged and last <= limit
            show = (lambda v: "%.1f %s" % (v / scale, unit)) if scale != 1 else (lambda v: "%g" % v)
            print("%-22s %12s %12s %12s %12s %12s  %s" % (name, show(before), show(first), show(peak),
                                                     show(last) if last is not None else "-",
                                                     show(limit) if judged else "-",
                                                     ("back" if ok else "NOT BACK") if judged else "shown"))
            if judged and not ok:
                failed.append("%s did not come back: %s at the end, %s at the baseline"
                              % (name, show(last) if last is not None else "-", show(first)))
        # A leak adds to the heap byte for byte: it may grow by its share
        # of the baseline, or by what the allocator's per-thread caches
        # hold at one moment and not at another, whichever is more.
        megabytes = lambda v: "%.2f MiB" % (v / 1048576.0) if v is not None else "-"
        if by_heap:
            limit = heap["baseline"] + max(TOLERANCE * heap["baseline"], HEAP_SLACK)
            ok = heap["end"] <= limit
            print("%-22s %12s %12s %12s %12s %12s  %s" % ("heap in use", megabytes(heap.get("idle")),
                                                     megabytes(heap["baseline"]), "-", megabytes(heap["end"]),
                                                     megabytes(limit), "back" if ok else "NOT BACK"))
            if not ok:
                failed.append("the heap in use did not come back: %s at the end, %s at the baseline"
                              % (megabytes(heap["end"]), megabytes(heap["baseline"])))
        else:
            print("%-22s %12s  (the host did not report it; the anonymous memory is judged)" % ("heap in use", "-"))

        print("(open descriptors less the gateway connections, %d each: the HTTP client keeps a connection "
              "for every exchange that overlapped another, and drops it when it fails; the gateway connections "
              "may end at the most requests the gateway answered at once during the run, %d, or the baseline's "
              "and one more)" % (CONNECTION_DESCRIPTORS, self.in_flight))

        # What the open descriptors are, by kind, where their count moved.
        kinds = {}
        for moment in ("idle", "baseline", "end"):
            for target in self.descriptors.get(moment, {}).values():
                kinds.setdefault(target, {}).setdefault(moment, 0)
                kinds[target][moment] += 1
        moved = sorted(kind for kind, counts in kinds.items()
                       if len(set(counts.get(m, 0) for m in ("idle", "baseline", "end"))) > 1)
        if moved:
            print()
            print("%-40s %8s %8s %8s" % ("descriptors that moved", "idle", "baseline", "end"))
            for kind in moved:
                counts = kinds[kind]
                print("%-40s %8d %8d %8d" % (kind[-40:], counts.get("idle", 0), counts.get("baseline", 0),
                                             counts.get("end", 0)))

        # Input: every event the viewers sent is in the virtual Mac's log,
        # each viewer's clicks in its own band.
        events = self.events.events()
        sent = sum(viewer.input_events for viewer in viewers)
        logged = len(events) - warm_events
        print()
        print("%-34s %s" % ("sessions admitted with the code", tally.get("sessions by code")))
        print("%-34s %s" % ("sessions admitted with the token", tally.get("sessions by token")))
        print("%-34s %s" % ("sessions left without a goodbye", tally.get("sessions left without a goodbye")))
        print("%-34s %s" % ("video frames received", tally.get("video frames")))
        print("%-34s %s" % ("sound samples received", tally.get("sound samples")))
        print("%-34s %d of %d (%.1f MiB)" % ("files written, read back intact", tally.get("files intact"),
                                             tally.get("files intact") + tally.get("files damaged"),
                                             tally.get("file bytes intact") / 1048576.0))
        print("%-34s %d written, %d read intact, %d damaged" % (
            "clipboard texts", tally.get("clipboard texts written"), tally.get("clipboard texts read intact"),
            tally.get("clipboard texts read damaged")))
        print("%-34s %d sent, %d in the Mac's log" % ("input events", sent, logged))
        print("%-34s %s" % ("path attempts refused (outage)", tally.get("connect attempts refused")))
        if tally.get("files damaged") or tally.get("clipboard texts read damaged"):
            failed.append("bytes were damaged")
        if logged != sent:
            failed.append("%d input events sent, %d in the Mac's log" % (sent, logged))
        for viewer in viewers:
            band = [e for e in events if isinstance(e.get("x"), (int, float))
                    and viewer.index * BAND <= e["x"] < (viewer.index + 1) * BAND]
            if viewer.input_events and not band:
                failed.append("no input event of %s reached the Mac" % viewer.name)
        if restarted_at is None:
            failed.append("the run ended before the gateway came back")
        else:
            for viewer in viewers:
                again = [moment for moment in viewer.admitted if moment > restarted_at]
                if not again:
                    failed.append("%s was not served after the gateway came back" % viewer.name)
                else:
                    print("%-34s %.1f s after it came back" % (viewer.name + " served again", again[0] - restarted_at))
        if not tally.get("dropped midway"):
            failed.append("no viewer was dropped midway")
        for moment, who, text in tally.faults:
            failed.append("%s at %.1f s: %s" % (who, moment - begin, text))
        return failed


def main(argv):
    parser = argparse.ArgumentParser(description="Soaks the host program under viewers and faults.")
    parser.add_argument("--minutes", type=float, required=True)
    parser.add_argument("--viewers", type=int, default=5)
    parser.add_argument("--outage", type=float, default=30.0, help="seconds the gateway is down midway")
    parser.add_argument("--interval", type=float, default=2.0, help="seconds between samples of the host")
    parser.add_argument("--every", type=float, default=None, help="seconds between rows of the table")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep", action="store_true", help="keep the run's folder")
    parser.add_argument("--fault", action="append", default=[], metavar="POINT",
                        help="arms the virtual Mac's fault POINT for good (the test of the leak check arms "
                             "agent.keepSessionMemory)")
    arguments = parser.parse_args(argv)
    if arguments.minutes <= 0 or arguments.viewers < 1:
        parser.error("MINUTES must be positive and VIEWERS at least 1")
    if not e2ehost.host_program() or not e2ehost.ntool_program():
        parser.error("ZU_HOST and NTOOL name the host program and ntool")
    if arguments.every is None:
        arguments.every = max(arguments.interval, arguments.minutes * 60.0 / 20)
    if arguments.seed is None:
        arguments.seed = random.randrange(1 << 30)
    print("soak: %g minutes, %d viewers, the gateway away %g s midway, seed %d"
          % (arguments.minutes, arguments.viewers, arguments.outage, arguments.seed), flush=True)
    soak = Soak(arguments)
    try:
        failed = soak.run()
    finally:
        status = soak.stop_all()
    if status != 0:
        failed.append("the host ended with %r" % status)
    print()
    if failed:
        print("VERDICT: FAIL")
        for line in failed:
            print("  - " + line)
        return 1
    print("VERDICT: PASS (every byte intact, every viewer served again after the gateway's outage, "
          "the host's figures back within %d%%)" % round(TOLERANCE * 100))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
