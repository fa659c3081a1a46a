"""What the end-to-end test files share: one run (tunnel service, gateway
and host) for all the cases of a test class, the viewer's steps through the
cloud path, and the check that closes the run: the host ended cleanly and
nothing it wrote, besides the access code where its window shows it, holds
the code, its hash, the gateway's key, token or ticket, or a session token."""

import base64
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "viewer"))
sys.path.insert(0, HERE)

import e2ehost  # noqa: E402
import qvpchannels  # noqa: E402
import qvpfiles  # noqa: E402
import qvprelay  # noqa: E402
import qvpsession  # noqa: E402
import qvpsound  # noqa: E402
import qvpvideo  # noqa: E402
import realservers  # noqa: E402
from qvpsession import numpy  # noqa: E402
from qvpviewer import CODES, access_code_hash, decode_varint  # noqa: E402
from qvpvideo import VideoViewer  # noqa: E402

WIDTH, HEIGHT = 1280, 720
# The second display's origin: input on it lands this far to the right.
SECOND_X = WIDTH
VIDEO, INPUT = 1, 4


def secret_forms(value):
    """The ways a secret could show in a log: text as it is; bytes in hex
    (both cases), Base64 and the grouped hex of data descriptions."""
    if isinstance(value, str):
        return [value]
    head = value[:8].hex()
    return [value.hex(), value.hex().upper(), base64.b64encode(value).decode(), head[:8] + " " + head[8:],
            " ".join("%02x" % byte for byte in value[:8])]


def write_scenario(directory, scene, sections, events, events_kept=None):
    """The virtual Mac's scenario file in `directory`: two displays, the
    main one (WIDTH x HEIGHT) showing `scene`, injected events logged to
    the file `events` (and the last `events_kept` of them in memory, when
    given), and more `sections` (audio, pasteboard); its path."""
    sections = dict(sections)
    sections.update({"device": {"osVersion": "13.1.0"},
                     "displays": {"list": [{"id": 1, "width": WIDTH, "height": HEIGHT},
                                           {"id": 2, "origin": [SECOND_X, 0], "width": 1024, "height": 768}],
                                  "scene": scene},
                     "events": {"logFile": events}})
    if events_kept is not None:
        sections["events"]["logCapacity"] = events_kept
    path = os.path.join(directory, "scenario.json")
    with open(path, "w") as out:
        json.dump(sections, out)
    return path


def open_channel(viewer, number, name, seconds=30.0):
    """Opens channel `number` as `name`: the host's status (0 opened, or
    the refusal), or None when no answer came in time."""
    def results():
        out = []
        for body in viewer.bodies(CODES["OpenChannelResult"]):
            channel, offset = decode_varint(body)
            if channel == number:
                out.append(decode_varint(body, offset)[0])
        return out

    # A channel number may be asked for again (and refused): the answer is
    # the first one after those already read.
    before = len(results())
    viewer.open_channel(number, name)
    return results()[before] if viewer.read_until(lambda: len(results()) > before, seconds) else None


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


def start_video(viewer, seconds, codec=qvpvideo.CODEC_H264):
    """The main display in full on VIDEO, every frame acknowledged for
    `seconds` after the first; answers the video messages so far."""
    if codec == qvpvideo.CODEC_H264:
        start = qvpvideo.start_video(1, (0, 0, WIDTH, HEIGHT), (WIDTH, HEIGHT), quality=0, codecs=(codec,),
                                     h264=(0, 0, 1920, 1080))
    else:
        start = qvpvideo.start_video(1, (0, 0, WIDTH, HEIGHT), (WIDTH, HEIGHT), codecs=(codec,))
    return qvpsession.stream_video(viewer, VIDEO, start, seconds)


def frames(viewer):
    """The frames received on VIDEO so far."""
    return len([t for t, _ in viewer.video_messages(VIDEO) if t == qvpvideo.FRAME_DATA])


class OpusSound:
    """Sound on an open SOUND channel as the viewer takes it: the hello, the
    host's formats, Opus at 48 kHz in stereo chosen, then every sample
    acknowledged as it comes (`samples`). An error instead of the formats
    fails at once (NoSound, with the error)."""

    class NoSound(AssertionError):
        pass

    def __init__(self, viewer, number, seconds=30.0):
        self.viewer = viewer
        self.channel = Channel(viewer, number, lambda message: (None, qvpchannels.tag_decode(message)))
        self.samples = []
        self.channel.send(qvpsound.client_hello(2))
        viewer.read_until(lambda: self.of_type(qvpsound.SERVER_FORMATS) or self.errors(), seconds)
        if not self.of_type(qvpsound.SERVER_FORMATS):
            raise self.NoSound("no sound formats on channel %d (errors: %r)" % (number, self.errors()))
        offer = self.of_type(qvpsound.SERVER_FORMATS)[0]
        opus = [f for f in qvpsound.fields_of(offer, 2) if qvpsound.describe(f) == (qvpsound.OPUS, 48000, 2, 16)]
        if len(opus) != 1:
            raise AssertionError("the host offers %d Opus formats" % len(opus))
        self.channel.send(qvpsound.client_formats(opus))

    def of_type(self, kind):
        return [m for _, m in self.channel.collect() if qvpchannels.message_type(m) == kind]

    def take_samples(self):
        """Takes (and acknowledges) the samples that came."""
        for message in self.of_type(qvpsound.SAMPLE)[len(self.samples):]:
            sample = qvpsound.Sample(message)
            self.samples.append(sample)
            self.channel.send(qvpsound.sample_ack(sample.time_stamp, 40000))

    def receive(self, seconds, limit):
        """Takes samples until they span `seconds` of sound, or for `limit`
        seconds; answers whether they came."""
        def enough():
            self.take_samples()
            return len(self.samples) > 1 and self.samples[-1].time_stamp - self.samples[0].time_stamp >= seconds
        return self.viewer.read_until(enough, limit)

    def receive_until(self, condition, limit):
        """Takes samples until `condition()` holds, or for `limit` seconds;
        answers whether it came to hold."""
        def enough():
            self.take_samples()
            return condition()
        return self.viewer.read_until(enough, limit)

    def errors(self):
        return self.of_type(qvpsound.ERROR)


def home_share(channel, ident=1):
    """The path of the "Home" share the file channel lists."""
    channel.send(qvpfiles.list_shares(ident))
    (code, _, fields), = channel.take()
    if code != qvpfiles.SHARE_LIST:
        raise AssertionError("answered %d to the share list" % code)
    homes = [share["path"] for share in fields["shares"] if share["name"] == "Home"]
    if len(homes) != 1:
        raise AssertionError("shares %r" % fields["shares"])
    return homes[0]


def write_file(channel, ident, folder, name, contents, chunk=65536):
    """Writes `contents` as `name` in `folder` through a receive session
    `ident` on a file channel; AssertionError unless it finished with 0."""
    channel.send(qvpfiles.path_record(qvpfiles.START_RECEIVE, ident, folder),
                 qvpfiles.create_item(ident, 0, name, size=len(contents)))
    for offset in range(0, len(contents), chunk):
        channel.send(qvpfiles.file_data(ident, contents[offset:offset + chunk]))
    channel.send(qvpfiles.record(qvpfiles.SESSION_FINISH, ident))
    (code, answered, finished), = channel.take(seconds=60.0)
    if (code, answered, finished.get("status")) != (qvpfiles.STATUS, ident, 0):
        raise AssertionError("the receive session %d ended with %r" % (ident, (code, answered, finished)))


def read_file(channel, ident, path, chunk=256 << 10):
    """The contents of `path` read through a file channel, with the ids
    from `ident` on; answers (contents, the next free id)."""
    channel.send(qvpfiles.open_file(ident, path))
    (code, _, opened), = channel.take()
    if (code, opened.get("status")) != (qvpfiles.OPEN_FILE_REPLY, 0):
        raise AssertionError("opening %s answered %r" % (path, (code, opened)))
    back = bytearray()
    ident += 1
    while len(back) < opened["size"]:
        channel.send(qvpfiles.read_file(ident, opened["handle"], len(back), chunk))
        (code, answered, fields), = channel.take()
        if (code, answered, fields.get("status")) != (qvpfiles.READ_FILE_REPLY, ident, 0) or not fields["data"]:
            raise AssertionError("reading at %d answered %r" % (len(back), (code, answered, fields.get("status"))))
        back += fields["data"]
        ident += 1
    channel.send(qvpfiles.close_file(ident, opened["handle"]))
    (code, _, closed), = channel.take()
    if (code, closed.get("status")) != (qvpfiles.STATUS, 0):
        raise AssertionError("closing %s answered %r" % (path, (code, closed)))
    return bytes(back), ident + 1


class HostRunCase(unittest.TestCase):
    """One run for the whole class: `scene` is the main display's scene,
    `scenario_sections` more sections of the virtual Mac's scenario (audio,
    pasteboard). Each case starts once the host shows "Ready for
    connection" again."""

    scene = "typing"
    scenario_sections = {}
    # Settings stored before the host starts, over ZuHost's own; UDP
    # reflectors the tunnel service runs (their entries go to the gateway).
    settings = None
    reflectors = 0
    # The size of the tunnel service's socket buffers (None: the kernel's).
    tunnel_socket_buffer = None
    # The host's limit of open descriptors (None: the test's own).
    descriptor_limit = None
    # How many of the secrets noted the closing check looks for (None: all;
    # a run of thousands of paths notes tens of thousands, each looked for
    # in a log of many megabytes).
    secrets_checked = None

    @classmethod
    def setUpClass(cls):
        if not e2ehost.host_program() or not e2ehost.ntool_program():
            realservers.missing("ZU_HOST or NTOOL is not set")
        if not shutil.which("ffmpeg") or numpy is None:
            realservers.missing("ffmpeg or python3-numpy missing")
        cls.ntool = e2ehost.ntool_program()
        cls.work = tempfile.mkdtemp(prefix="zu-e2e-")
        cls.events = qvpsession.EventLog(os.path.join(cls.work, "events.jsonl"))
        cls.scenario = write_scenario(cls.work, cls.scene, cls.scenario_sections, cls.events.path)
        cls.secrets = []
        cls.started = []
        try:
            cls.tunnel = e2ehost.Tunnel(cls.work, cls.reflectors, cls.tunnel_socket_buffer)
            cls.started.append(cls.tunnel)
            cls.gateway = e2ehost.Gateway(cls.work, cls.tunnel)
            cls.started.append(cls.gateway)
            cls.host = e2ehost.ZuHost(cls.work, cls.gateway, cls.scenario, cls.settings,
                                      descriptor_limit=cls.descriptor_limit)
            ready = cls.host.ready()
        except BaseException:
            cls.stop_run()
            raise
        cls.computer_id = ready.computer_id
        cls.code = ready.code
        cls.secrets += [cls.code, access_code_hash(cls.code)]

    @classmethod
    def stop_run(cls):
        status = cls.host.close() if getattr(cls, "host", None) else None
        for process in reversed(cls.started):
            process.stop()
        if not os.environ.get("ZU_KEEP_E2E"):
            shutil.rmtree(cls.work, True)
        return status

    @classmethod
    def tearDownClass(cls):
        host = cls.host
        status = None
        try:
            cls.secrets += cls.tunnel.tokens()
            status = host.close()
            text = host.text()
            shown = host.shown()
        finally:
            cls.host = None
            cls.stop_run()
        # A failure here fails the class as a whole.
        if status != 0:
            raise AssertionError("the host ended with %r; its last lines: %r" % (status, host.lines[-8:]))
        if "agent is starting" not in text:
            raise AssertionError("the host's log is missing")
        secrets = cls.secrets
        if cls.secrets_checked and len(secrets) > cls.secrets_checked:
            # The code and its hash, then an even spread of the others.
            step = len(secrets) / float(cls.secrets_checked)
            secrets = secrets[:2] + [secrets[int(i * step)] for i in range(cls.secrets_checked)]
        for secret in secrets:
            for form in secret_forms(secret):
                if form in text:
                    raise AssertionError("a secret (%d characters) is in the host's log or output" % len(form))
                if form in shown:
                    raise AssertionError("a secret (%d characters) is in the host's windows" % len(form))

    def setUp(self):
        self.viewers = []
        self.addCleanup(self.close_viewers)
        self.host.wait_state(e2ehost.HostState.ready, 30.0)

    def close_viewers(self):
        for viewer in self.viewers:
            viewer.close()
        self.viewers = []

    # Steps.

    def connect(self, machineuid="viewer-1", user=None):
        """A viewer over a new relay path; its grant's secrets are noted."""
        grant, path = qvprelay.connect(self.gateway.url, self.computer_id, machineuid, user=user)
        self.secrets.extend([grant.token, grant.ticket, grant.key])
        viewer = VideoViewer(sock=path.sock)
        self.viewers.append(viewer)
        viewer.grant = grant
        return viewer

    def admit(self, viewer, code=None, token=None):
        """Hello, the code (or the session token), the gateway's key and
        multichannel packets."""
        self.encrypt(viewer, code, token)
        viewer.start_multichannel()

    def encrypt(self, viewer, code=None, token=None):
        """admit() up to the gateway's key: the viewer stays before
        multichannel mode."""
        viewer.hello()
        result, _ = viewer.authenticate_token(token) if token else viewer.authenticate(code or self.code)
        self.assertEqual(result, 0)
        self.secrets.append(viewer.token)
        self.assertEqual(viewer.start_encryption(key=viewer.grant.key), 0)

    def attempt(self, code, machineuid="viewer-1"):
        """One whole attempt with `code` on a new path: its result."""
        viewer = self.connect(machineuid)
        viewer.hello()
        result, token = viewer.authenticate(code)
        if token:
            self.secrets.append(token)
        viewer.close()
        self.viewers.remove(viewer)
        return result

    def open_channel(self, viewer, channel, name, expect=0):
        """Opens the channel; its status (checked to be `expect` unless
        that is None)."""
        status = open_channel(viewer, channel, name, 5.0)
        self.assertIsNotNone(status, "no answer for %d" % channel)
        if expect is not None:
            self.assertEqual(status, expect)
        return status

    def open_input(self, viewer):
        self.open_channel(viewer, INPUT, "INPUT")

    def send_input(self, viewer, message):
        viewer.send_data(INPUT, qvpchannels.frame_message(message))

    def start_video(self, viewer, seconds, codec=qvpvideo.CODEC_H264):
        return start_video(viewer, seconds, codec)

    def frames(self, viewer):
        return frames(viewer)

    def reference(self):
        return qvpsession.reference_luma(self.ntool, self.scenario, "typing", WIDTH, HEIGHT, self.work)

    def row(self, seconds=10.0):
        """The informer's one row, once it is the only one."""
        [row] = self.host.rows(1, seconds).values()
        return row
