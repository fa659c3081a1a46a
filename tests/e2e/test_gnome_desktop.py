"""The host in a GNOME session on Wayland (zu-host with no --desktop option
in a session of the run's own: a private session bus, PipeWire, a headless
mutter), reached by the Python viewer through the test gateway and the
relay, as a technician reaches a person's desktop:
1. the frames the viewer decodes (openh264 by ffmpeg, the screen codec by
   the independent Python decoder) are the screen as mutter's ScreenCast
   gives it to another reader, within the codec's error;
2. a change a Wayland program draws comes in the screen codec's frames as
   the tiles around its rectangle only;
3. a click and typed keys and text reach a Wayland program (wev), the
   session's first key included;
4. what wl-copy puts on the clipboard the viewer reads, and what the viewer
   puts there wl-paste reads, byte for byte;
5. the monitor's one mode set by the viewer is applied by mutter; a mode
   the monitor does not have changes nothing;
6. a tone paplay plays through pipewire-pulse comes to the viewer as Opus
   that opusdec decodes to that tone;
7. a pointer another program moves comes to the viewer as the cursor's
   location, with mutter's cursor image when mutter sends one;
8. the host's log says what it shares and why it chose GNOME (DISPLAY set
   beside XDG_SESSION_TYPE=wayland, as XWayland sets it);
9. mutter ending under a streaming viewer (SIGTERM or SIGKILL, a logout
   or a crash) ends every session with the reason and then the host, as a
   lost X display does; with no viewer (none yet, or the last one gone)
   the host holds no remote-desktop session, and mutter ends at SIGTERM;
10. programs that ask for a paste of the viewer's copy and never read it
   hold up no SIGTERM: the host still ends by its terminate delay."""

import fcntl
import io
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))

import e2ecase  # noqa: E402
import e2ehost  # noqa: E402
import gnomefixture  # noqa: E402
import nvs_decode  # noqa: E402
import qvpchannels  # noqa: E402
import qvpclipboard as cb  # noqa: E402
import qvpinput  # noqa: E402
import qvpsession  # noqa: E402
import qvpsound  # noqa: E402
import qvpvideo  # noqa: E402
import realservers  # noqa: E402
from qvpsession import psnr  # noqa: E402
from qvpviewer import ConnectionClosed  # noqa: E402

WIDTH, HEIGHT = 1280, 720
VIDEO, INPUT = e2ecase.VIDEO, e2ecase.INPUT
CLIPBOARD, SOUND = 2, 3
# The change test 2 draws: a rectangle on the 8-pixel tile grid.
CHANGE = (200, 160, 64, 48)
# The capture compares the screen with its last frame in tiles of this side.
CAPTURE_TILE = 64
SHIFT_L = 0xFFE1
TONE = 997  # Hz: a period off the 48 kHz sample grid (see qvpsound.tone_heard)
AMPLITUDE = 0.5
SOUND_SECONDS = 3.0
# The session's PipeWire runs its graph in cycles of this many frames at
# least while the tone plays (42.7 ms). The host's capture asks for short
# fragments, which would make the cycles 512 frames (10.7 ms); pipewire-pulse
# then misses a cycle now and then on a busy machine, and the sink mixes
# silence for the player that cycle: a hole of a whole cycle in the tone,
# the tone going on afterwards where it stopped. Such holes came once or
# twice a second beside stress-ng --cpu 8, the same in a parec of the sink's
# monitor as in what the host sent.
GRAPH_QUANTUM = 2048
NO_USER_LOGGED_ON = -10119


def wait_for(condition, seconds=10.0, step=0.02):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def skip_without_gnome():
    why = gnomefixture.available()
    if why:
        realservers.missing(why)
    if not e2ehost.host_program() or not e2ehost.ntool_program():
        realservers.missing("ZU_HOST or NTOOL is not set")
    if qvpsession.numpy is None:
        realservers.missing("python3-numpy missing")


def png_image():
    """A PNG of noise (360 KB)."""
    import numpy
    from PIL import Image
    pixels = numpy.random.default_rng(119).integers(0, 256, (300, 400, 3), dtype=numpy.uint8)
    out = io.BytesIO()
    Image.fromarray(pixels, "RGB").save(out, "PNG")
    return out.getvalue()


def clipboard_cases():
    """(name, the Wayland type, the viewer's type, bytes)."""
    return [
        ("text", "text/plain;charset=utf-8", cb.TEXT, "Zu copies \u00e9\u00e8 \u2713 across\n".encode()),
        ("html", "text/html", "public.html", b"<p>Zu <b>bold</b> &amp; <i>\xc3\xa9</i></p>"),
        ("png", "image/png", "public.png", png_image()),
    ]


class GnomeDesktopTest(e2ecase.HostRunCase):
    @classmethod
    def setUpClass(cls):
        skip_without_gnome()
        cls.ntool = e2ehost.ntool_program()
        cls.work = tempfile.mkdtemp(prefix="zu-e2e-gnome-")
        cls.secrets = []
        cls.started = []
        try:
            cls.gnome = gnomefixture.GnomeSession(cls.work, WIDTH, HEIGHT)
            cls.started.append(cls.gnome)
            cls.tunnel = e2ehost.Tunnel(cls.work)
            cls.started.append(cls.tunnel)
            cls.gateway = e2ehost.Gateway(cls.work, cls.tunnel)
            cls.started.append(cls.gateway)
            # No --desktop: the session says it is Wayland and its bus has
            # mutter's remote desktop.
            # DISPLAY as XWayland sets it beside XDG_SESSION_TYPE=wayland
            # (no X server answers there: GNOME is shared).
            environment = dict(cls.gnome.host_environment(), DISPLAY=":93")
            cls.host = e2ehost.ZuHost(cls.work, cls.gateway, None, environment=environment)
            ready = cls.host.ready()
        except BaseException:
            cls.stop_run()
            shutil.rmtree(cls.work, True)
            raise
        cls.computer_id = ready.computer_id
        cls.code = ready.code
        cls.secrets += [cls.code, e2ecase.access_code_hash(cls.code)]

    # Steps.

    def session(self):
        viewer = self.connect()
        self.admit(viewer)
        return viewer

    def video(self, viewer, codec, seconds=2.0):
        """Video of the monitor in full, every frame acknowledged for
        `seconds` after the first; the messages so far."""
        def start(info):
            self.display_id = info["main"]
            if codec == qvpvideo.CODEC_H264:
                return qvpvideo.start_video(info["main"], (0, 0, WIDTH, HEIGHT), (WIDTH, HEIGHT), quality=0,
                                            codecs=(codec,), h264=(0, 0, 1920, 1080))
            return qvpvideo.start_video(info["main"], (0, 0, WIDTH, HEIGHT), (WIDTH, HEIGHT), codecs=(codec,))
        return qvpsession.stream_video(viewer, VIDEO, start, seconds, codecs=(codec,))

    def finish(self, viewer, channels=(VIDEO,)):
        if VIDEO in channels:
            viewer.send_video(VIDEO, qvpvideo.stop_video())
        viewer.end(channels=channels)
        self.host.rows(0)

    def painter(self):
        painter = gnomefixture.Painter(self.gnome)
        self.addCleanup(painter.stop)
        self.assertEqual(painter.size, (WIDTH, HEIGHT))
        return painter

    def display_info(self, viewer):
        viewer.open_channel(VIDEO, "VIDEO")
        viewer.send_video(VIDEO, qvpvideo.client_hello())
        viewer.send_video(VIDEO, qvpvideo.client_info())
        infos = viewer.wait_video(VIDEO, qvpvideo.DISPLAY_INFO)
        self.assertTrue(infos)
        return qvpvideo.read_display_info(infos[0])

    def current_mode(self):
        """Mutter's id of the monitor's current mode ("1280x720@60.000")."""
        done = self.gnome.run(["gdbus", "call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig",
                               "--object-path", "/org/gnome/Mutter/DisplayConfig", "--method",
                               "org.gnome.Mutter.DisplayConfig.GetCurrentState"], text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        found = re.search(r"\('(\d+x\d+@[\d.]+)', \d+, \d+, [\d.]+, [\d.]+, \[[^]]*\], \{[^}]*'is-current': <true>",
                          done.stdout)
        self.assertIsNotNone(found, done.stdout[:400])
        return found.group(1)

    # Cases.

    def test_1_frames_are_the_screen_as_mutter_casts_it(self):
        self.painter()
        for codec in (qvpvideo.CODEC_H264, qvpvideo.CODEC_NVS):
            with self.subTest(codec=codec):
                viewer = self.session()
                self.video(viewer, codec)

                def frame_count():
                    return len([t for t, _ in viewer.video_messages(VIDEO) if t == qvpvideo.FRAME_DATA])

                # The picture judged is the last one, once the whole screen
                # has come and been refined: no frame for a while (on a busy
                # machine the refinement can outlast the first 2 s).
                before, deadline = frame_count(), time.monotonic() + 30.0
                while time.monotonic() < deadline and qvpsession.acknowledge_frames(
                        viewer, VIDEO, 0.7, until=lambda: frame_count() > before):
                    before = frame_count()
                messages = viewer.video_messages(VIDEO)
                self.assertEqual(viewer.errors(), [])
                self.finish(viewer)
                if codec == qvpvideo.CODEC_H264:
                    path = os.path.join(self.work, "gnome.h264")
                    media, frames = qvpsession.h264_stream(messages, path)
                    self.assertEqual((media["attributes"][1], media["attributes"][2]), (WIDTH, HEIGHT))
                    picture = qvpsession.last_h264_picture(path, WIDTH, HEIGHT, self.work)
                else:
                    path = os.path.join(self.work, "gnome.nvs")
                    frames = qvpsession.nvs_stream(messages, path)
                    picture = qvpsession.last_nvs_picture(path, WIDTH, HEIGHT, self.work)
                self.assertGreaterEqual(len(frames), 1)
                # The other reader's screen, read once the stream has ended
                # (the painter's window is finished by then).
                reference = self.gnome.luma(WIDTH, HEIGHT)
                self.assertGreaterEqual(psnr(picture, reference), 35.0)

    def test_2_a_drawn_change_comes_as_its_rectangle(self):
        painter = self.painter()
        viewer = self.session()
        self.video(viewer, qvpvideo.CODEC_NVS)

        def frame_count():
            return len([t for t, _ in viewer.video_messages(VIDEO) if t == qvpvideo.FRAME_DATA])

        # The whole screen has come and been refined: no frame for a while.
        before = frame_count()
        while qvpsession.acknowledge_frames(viewer, VIDEO, 0.7, until=lambda: frame_count() > before):
            before = frame_count()
        x, y, width, height = CHANGE
        painter.fill(x, y, width, height, 0x00FFFF)
        qvpsession.acknowledge_frames(viewer, VIDEO, 10.0, until=lambda: frame_count() > before)
        qvpsession.acknowledge_frames(viewer, VIDEO, 1.5)
        messages = viewer.video_messages(VIDEO)
        self.finish(viewer)

        frames = [qvpvideo.read_frame_data(f) for t, f in messages if t == qvpvideo.FRAME_DATA]
        self.assertGreater(len(frames), before)
        decoder = nvs_decode.Decoder(WIDTH, HEIGHT)
        changed = set()
        for number, frame in enumerate(frames):
            decoder.decode_frame(frame["sample"]["data"])
            if number >= before:
                changed.update(decoder.coded)
        columns = WIDTH // 8
        tiles = {(index % columns, index // columns) for index in changed}
        inside = {(column, row) for column in range(x // 8, (x + width) // 8)
                  for row in range(y // 8, (y + height) // 8)}
        # Every tile of the rectangle came, and nothing outside the
        # capture's own tiles that hold it.
        self.assertEqual(inside - tiles, set())
        left, top = x // CAPTURE_TILE * CAPTURE_TILE, y // CAPTURE_TILE * CAPTURE_TILE
        right = -(-(x + width) // CAPTURE_TILE) * CAPTURE_TILE
        bottom = -(-(y + height) // CAPTURE_TILE) * CAPTURE_TILE
        around = {(column, row) for column in range(left // 8, right // 8) for row in range(top // 8, bottom // 8)}
        self.assertEqual(tiles - around, set())

    def test_3_a_click_keys_and_text_reach_a_wayland_program(self):
        # The viewer first, its clipboard open: the host opens its
        # remote-desktop session for it, and with it mutter's virtual
        # keyboard and pointer. Each device mutter adds changes the seat,
        # and wev takes a new keyboard at each change and logs every key
        # once per keyboard: started after them, it has one.
        viewer = self.session()
        self.open_channel(viewer, CLIPBOARD, "CLIPBOARD")

        def session_open():
            text = self.host.text()
            return text.count("remote-desktop session opened") > text.count("remote-desktop session closed")
        self.assertTrue(wait_for(session_open, 30.0))
        # wev's window, found where the screen changed when it came.
        before = self.gnome.screenshot(WIDTH, HEIGHT)
        events = gnomefixture.EventLog(self.gnome, self.work)
        self.addCleanup(events.stop)
        self.assertIn("xdg_toplevel", events.text())

        def window():
            changed = (self.gnome.screenshot(WIDTH, HEIGHT) != before).any(axis=2).nonzero()
            return changed if len(changed[0]) > 100 * 100 else None
        self.assertTrue(wait_for(window))
        rows, columns = window()
        inside = ((int(columns.min()) + int(columns.max())) // 2, (int(rows.min()) + int(rows.max())) // 2)

        self.open_input(viewer)
        self.send_input(viewer, qvpinput.set_display(self.display_info(viewer)["main"]))
        for buttons in (0, 1, 0):
            self.send_input(viewer, qvpinput.mouse(inside[0], inside[1], buttons=buttons))
        # The session's first key.
        for down in (True, False):
            self.send_input(viewer, qvpinput.keyboard(ord("a"), down))
        for down in (True, False):
            self.send_input(viewer, qvpinput.keyboard(SHIFT_L, down))
        self.send_input(viewer, qvpinput.unicode_text("Zu q!"))
        typed = ["a", "Z", "u", " ", "q", "!"]
        self.assertTrue(wait_for(lambda: len([k for k in events.keys() if k != "Shift_L"]) >= len(typed)),
                        events.text()[-2000:])
        self.assertEqual([key for key in events.keys() if key not in ("Shift_L", "Shift_R")], typed)
        self.assertEqual(events.buttons(), [(272, "pressed"), (272, "released")])
        self.finish(viewer, channels=(VIDEO, INPUT, CLIPBOARD))

    def clipboard(self):
        viewer = self.session()
        self.open_channel(viewer, CLIPBOARD, "CLIPBOARD")
        channel = e2ecase.Channel(viewer, CLIPBOARD, cb.decode)
        channel.send(cb.client_caps({}))
        channel.expect(cb.SERVER_CAPS)
        return viewer, channel

    def types(self):
        """The types of what the session's clipboard holds. wl-paste, as
        wl-copy, maps a window to have the keyboard's focus, which it needs
        to reach the clipboard on GNOME: asked while a wl-copy starts, it
        may take that focus from it (see own_clipboard); hence never then,
        and the half second between askings."""
        return self.gnome.run(["wl-paste", "--list-types"]).stdout

    def own_clipboard(self, owners, kind, source):
        """wl-copy with the bytes of `source` as `kind`, once it owns the
        session's clipboard as mutter tells the host (the harness asks no
        program of the session meanwhile). wl-copy takes the clipboard with
        the keyboard's focus its window has just had: mutter cancels the
        copy of a program that has lost the focus by then (to any window
        that maps meanwhile, as each wl-paste's does), and wl-copy ends; it
        is started again. A third party's start: a minute at most."""
        deadline = time.monotonic() + 60.0
        tries = []
        while time.monotonic() < deadline:
            seen = len(owners.changes())
            with open(source, "rb") as given:
                owner = self.gnome.start(["wl-copy", "--foreground", "--type", kind], stdin=given)
            self.addCleanup(e2ehost.stop_process, owner)

            def owns():
                return any(kind in types and not ours for types, ours in owners.changes()[seen:])
            while owner.poll() is None and not owns() and time.monotonic() < deadline:
                time.sleep(0.05)
            if owns():
                return owner
            tries.append(owner.poll())
        self.fail("wl-copy did not own the clipboard in a minute (%d tries ended: %r); mutter's owners: %r"
                  % (len(tries), tries, owners.changes()[-5:]))

    def ends_by_itself(self, owner):
        """A wl-copy whose copy another owner took ends on its own, its
        buffer folder (which it makes under /tmp, whatever TMPDIR says)
        removed as it goes: stopped by a signal, it would leave it."""
        try:
            self.assertEqual(owner.wait(timeout=60), 0)
        except subprocess.TimeoutExpired:
            self.fail("wl-copy still runs a minute after another owner took the clipboard")

    def test_4_the_clipboard_both_ways_with_wl_clipboard(self):
        viewer, channel = self.clipboard()
        owners = ClipboardOwners(self.gnome, self.work)
        self.addCleanup(owners.stop)
        previous = None
        for transaction, (name, kind, viewer_kind, contents) in enumerate(clipboard_cases(), 1):
            with self.subTest(name=name, way="to the viewer"):
                source = os.path.join(self.work, "copied-" + name)
                with open(source, "wb") as out:
                    out.write(contents)
                # wl-copy owns the clipboard in the foreground until another
                # program takes it.
                owner = self.own_clipboard(owners, kind, source)
                if previous:
                    self.ends_by_itself(previous)
                previous = owner

                # The host reads the new owner's types once mutter tells it
                # of the owner; a request before that reads the last one's.
                def read():
                    channel.send(cb.data_request(transaction, [viewer_kind]))
                    data = channel.expect(cb.DATA)
                    self.assertEqual(data["transaction"], transaction)
                    return dict(data["items"]).get(viewer_kind)
                got = None
                deadline = time.monotonic() + 10.0
                while got != contents and time.monotonic() < deadline:
                    got = read()
                self.assertIsNotNone(got)
                self.assertEqual(len(got), len(contents))
                self.assertEqual(got, contents)
        for transaction, (name, kind, viewer_kind, contents) in enumerate(clipboard_cases(), 11):
            with self.subTest(name=name, way="from the viewer"):
                channel.send(cb.data(transaction, [(viewer_kind, contents)]))
                self.assertEqual(channel.expect(cb.STATUS), {"transaction": transaction, "status": 0})
                # The host's copy takes the clipboard from the last wl-copy.
                if previous:
                    self.ends_by_itself(previous)
                    previous = None
                self.assertTrue(wait_for(lambda: kind.encode() in self.types(), 15.0, 0.5), self.types())
                done = self.gnome.run(["wl-paste", "--no-newline", "--type", kind], seconds=30.0)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(len(done.stdout), len(contents))
                self.assertEqual(done.stdout, contents)
        viewer.end(channels=(CLIPBOARD,))
        self.host.rows(0)

    def test_5_the_monitors_mode_set_by_the_viewer(self):
        # What the host asks of mutter's DisplayConfig, and its answers, as
        # the session bus carries them.
        monitor = MonitorConfigCalls(self.gnome, self.work)
        self.addCleanup(monitor.stop)
        current = self.current_mode()
        viewer = self.session()
        info = self.display_info(viewer)
        [display] = info["displays"]
        self.assertEqual(display["id"], info["main"])
        # The headless monitor has one mode, mutter's current one.
        [mode] = display["modes"]
        self.assertEqual(mode["id"], display["mode"])
        self.assertEqual("%dx%d@%.3f" % (mode["pixels"] + (mode["refresh"],)), current)

        # A mode the monitor does not have, then its own: the first is
        # refused, the second changes nothing; mutter is asked nothing, no
        # new description of the displays comes, the viewer is told no
        # error, and the channel closing puts nothing back.
        for wanted in (mode["id"] + 1000, mode["id"]):
            viewer.send_video(VIDEO, qvpvideo.set_display_mode(display["id"], wanted, mode["scale"], mode["pixels"]))
            viewer.read_until(lambda: False, 1.0)
            self.assertEqual(len(viewer.wait_video(VIDEO, qvpvideo.DISPLAY_INFO, 1, 0.1)), 1)
        viewer.close_channel(VIDEO)
        viewer.read_until(lambda: False, 1.0)
        self.assertEqual(monitor.calls(), [], monitor.text()[-2000:])
        self.assertEqual(self.current_mode(), current)
        self.assertEqual(viewer.errors(), [])
        self.assertIn("Display mode %d not found for display %d" % (mode["id"] + 1000, display["id"]),
                      self.host.text())
        self.finish(viewer, channels=())

    def test_6_the_viewer_hears_what_the_session_plays(self):
        import numpy
        tone = os.path.join(self.work, "tone.wav")
        write_tone(tone, TONE, AMPLITUDE, 30.0)
        self.set_graph_setting("clock.min-quantum", GRAPH_QUANTUM)
        player = self.gnome.start(["paplay", tone])
        self.addCleanup(e2ehost.stop_process, player)
        # Playing once pipewire-pulse has its stream (its start can take
        # longer than the seconds the viewer listens for).
        self.assertTrue(wait_for(lambda: self.gnome.run(["pactl", "list", "short", "sink-inputs"]).stdout.strip(),
                                 15.0, 0.1))
        viewer = self.session()
        self.open_channel(viewer, SOUND, "SOUND")
        sound = e2ecase.OpusSound(viewer, SOUND)
        self.assertTrue(sound.receive(SOUND_SECONDS, SOUND_SECONDS + 30.0))
        self.assertEqual(sound.errors(), [])
        samples = sound.samples
        self.assertEqual({sample.codec for sample in samples}, {"opus"})
        viewer.end(channels=(SOUND,))
        self.host.rows(0)
        e2ehost.stop_process(player)

        pcm = qvpsound.decode_ogg_opus([s.data for s in samples], self.work)
        self.assertGreaterEqual(len(pcm), int(48000 * (SOUND_SECONDS - 0.2)))
        middle = pcm[int(48000 * 0.2):len(pcm) - int(48000 * 0.1)].astype(numpy.float64)
        for number in range(2):
            signal_ = middle[:, number]
            heard, windows = qvpsound.tone_heard(signal_, 48000, TONE)
            self.assertTrue(heard, "channel %d: %s" % (number, windows))
            spectrum = numpy.abs(numpy.fft.rfft(signal_ * numpy.hanning(len(signal_))))
            peak = numpy.fft.rfftfreq(len(signal_), 1 / 48000)[int(numpy.argmax(spectrum))]
            self.assertAlmostEqual(peak, TONE, delta=5.0, msg="channel %d" % number)
            # PipeWire's sink plays at full volume: the level is the tone's.
            rms = numpy.sqrt(numpy.mean(signal_ ** 2)) / 32768
            self.assertAlmostEqual(rms, AMPLITUDE / numpy.sqrt(2), delta=0.05, msg="channel %d" % number)

    def set_graph_setting(self, key, value):
        """One of the session's PipeWire clock settings, put back to the
        session's own when the test ends."""
        def metadata(arguments):
            done = self.gnome.run(["pw-metadata", "-n", "settings"] + arguments)
            self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        metadata(["0", key, str(value)])
        self.addCleanup(metadata, ["-d", "0", key])

    def test_7_a_pointer_another_program_moves_comes_as_the_cursor(self):
        viewer = self.session()
        self.video(viewer, qvpvideo.CODEC_NVS, 0.5)
        cursor = qvpvideo.CursorCache()
        seen = [0]

        def follow():
            messages = viewer.video_messages(VIDEO)
            for kind, fields in messages[seen[0]:]:
                cursor.apply(kind, fields)
            seen[0] = len(messages)
        images = []
        for point in ((300, 200), (640, 400)):
            cursor.current = None
            answer = self.gnome.command("pointer %d %d" % point)
            self.assertEqual(answer, "pointer %d %d" % point)

            def there():
                follow()
                return cursor.position == (float(point[0]), float(point[1]))
            self.assertTrue(qvpsession.acknowledge_frames(viewer, VIDEO, 20.0, until=there),
                            "the cursor at %r, not %r" % (cursor.position, point))
            if cursor.current:
                images.append(cursor.current)
        # Mutter sends the pointer's image with a stream's first frame and
        # when it changes (an empty one while it has none to show), so the
        # viewer may keep the virtual desktop's 16x16 stand-in arrow; an
        # image of mutter's (24x24 here, in a bitmap of room for 384x384)
        # comes whole, some of it drawn.
        for image in images:
            if (image["width"], image["height"]) != (16, 16):
                self.assertLessEqual(max(image["width"], image["height"]), 384)
                self.assertTrue(any(image["pixels"][3::4]), "an image with nothing drawn")
        self.finish(viewer)

    def test_8_the_log_says_what_is_shared_and_why(self):
        self.assertTrue(self.host.first_log)
        log = self.host.first_log
        for line in ("sharing the GNOME session (1 monitors)",
                     "desktop chosen: the GNOME session: XDG_SESSION_TYPE is wayland (DISPLAY :93 is its XWayland",
                     "sound: "):
            self.assertEqual(log.count(line), 1, "%r in the log:\n%s" % (line, log[-3000:]))


def write_tone(path, frequency, amplitude, seconds, rate=48000):
    """A 16-bit stereo WAV of the sine (`amplitude` of full scale)."""
    import math
    import wave
    import numpy
    frames = int(seconds * rate)
    with wave.open(path, "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(rate)
        wave_ = numpy.round(amplitude * 32767 * numpy.sin(2 * math.pi * frequency * numpy.arange(frames) / rate))
        out.writeframes(numpy.repeat(wave_.astype("<i2"), 2).tobytes())


class ClipboardOwners:
    """dbus-monitor on the session's bus, recording what mutter tells the
    host's remote-desktop session of the clipboard's owners: who owns the
    clipboard, without asking a program of the session (which would take
    the keyboard's focus a starting wl-copy needs)."""

    def __init__(self, session, directory):
        self.path = os.path.join(directory, "clipboard-owners.out")
        self.output = open(self.path, "w")
        self.process = session.start(["dbus-monitor", "--session",
                                      "type='signal',interface='org.gnome.Mutter.RemoteDesktop.Session',"
                                      "member='SelectionOwnerChanged'"], output=self.output)
        # Ready once it has said it took the bus (its NameAcquired, then
        # NameLost as it becomes a monitor).
        wait_for(lambda: "NameLost" in self.text(), 60.0)

    def text(self):
        with open(self.path, errors="replace") as log:
            return log.read()

    def changes(self):
        """([MIME types], whether the host's session is the owner) per
        change, in order."""
        out = []
        for block in re.split(r"\n(?=\S)", self.text()):
            header, _, body = block.partition("\n")
            if "member=SelectionOwnerChanged" not in header:
                continue
            strings = re.findall(r'string "([^"]*)"', body)
            types = [name for name in strings if name not in ("mime-types", "session-is-owner")]
            ours = re.search(r'"session-is-owner"\s*variant\s*boolean true', body) is not None
            out.append((types, ours))
        return out

    def stop(self):
        e2ehost.stop_process(self.process)
        self.output.close()


class MonitorConfigCalls:
    """dbus-monitor on the session's bus, recording the ApplyMonitorsConfig
    calls to mutter and the answers to them."""

    def __init__(self, session, directory):
        self.path = os.path.join(directory, "dbus-monitor.out")
        self.output = open(self.path, "w")
        self.process = session.start(["dbus-monitor", "--session",
                                      "type='method_call',interface='org.gnome.Mutter.DisplayConfig',"
                                      "member='ApplyMonitorsConfig'", "type='method_return'", "type='error'"],
                                     output=self.output)
        # Ready once it has said it took the bus (its NameAcquired, then
        # NameLost as it becomes a monitor).
        wait_for(lambda: "NameLost" in self.text())

    def text(self):
        with open(self.path, errors="replace") as log:
            return log.read()

    def calls(self):
        """([argument lines], answer) per call in order: the answer "method
        return", "error", or None while there is none."""
        messages = []
        for block in re.split(r"\n(?=\S)", self.text()):
            header, _, body = block.partition("\n")
            fields = dict(re.findall(r"(\w+)=(\S+?);?(?=\s|$)", header))
            kind = header.split(" time=")[0]
            messages.append((kind, fields, [line.strip() for line in body.splitlines() if line.strip()]))
        out = []
        for kind, fields, arguments in messages:
            if kind != "method call" or fields.get("member") != "ApplyMonitorsConfig":
                continue
            answer = None
            for other, reply, _ in messages:
                if other in ("method return", "error") and reply.get("destination") == fields.get("sender") \
                        and reply.get("reply_serial") == fields.get("serial"):
                    answer = other
            out.append((arguments, answer))
        return out

    def stop(self):
        e2ehost.stop_process(self.process)
        self.output.close()


def ended(pid):
    """Whether process `pid` (a child of a child, not waited for) ended."""
    try:
        with open("/proc/%d/status" % pid) as status:
            return "\nState:\tZ" in status.read()
    except OSError:
        return True


class MutterEndingTest(unittest.TestCase):
    """Each case a session and a host of its own: mutter ends under a
    viewer that watches the screen."""

    def setUp(self):
        skip_without_gnome()

    def run_host(self, work, viewer=True):
        gnome = gnomefixture.GnomeSession(work, 640, 480)
        self.addCleanup(gnome.stop)
        tunnel = e2ehost.Tunnel(work)
        self.addCleanup(tunnel.stop)
        gateway = e2ehost.Gateway(work, tunnel)
        self.addCleanup(gateway.stop)
        host = e2ehost.ZuHost(work, gateway, None, environment=gnome.host_environment())
        self.addCleanup(lambda: host.process.poll() is None and e2ehost.stop_process(host.process))
        ready = host.ready()
        if not viewer:
            return gnome, gateway, host, None
        grant, path = e2ecase.qvprelay.connect(gateway.url, ready.computer_id, "viewer-1")
        viewer = e2ecase.VideoViewer(sock=path.sock)
        self.addCleanup(viewer.close)
        viewer.grant = grant
        viewer.hello()
        self.assertEqual(viewer.authenticate(ready.code)[0], 0)
        self.assertEqual(viewer.start_encryption(key=grant.key), 0)
        viewer.start_multichannel()
        return gnome, gateway, host, viewer

    def test_mutter_ending_ends_every_session_and_the_host(self):
        for signal_number in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=signal_number.name):
                work = tempfile.mkdtemp(prefix="zu-e2e-gnome-ending-")
                if not os.environ.get("ZU_KEEP_E2E"):
                    self.addCleanup(shutil.rmtree, work, True)
                gnome, gateway, host, viewer = self.run_host(work)

                def start(info):
                    return qvpvideo.start_video(info["main"], (0, 0, 640, 480), (640, 480),
                                                codecs=(qvpvideo.CODEC_NVS,))
                messages = qvpsession.stream_video(viewer, VIDEO, start, 1.0, codecs=(qvpvideo.CODEC_NVS,))
                self.assertTrue(any(t == qvpvideo.FRAME_DATA for t, _ in messages))
                host.rows(1)

                lost_at = time.monotonic()
                os.kill(gnome.mutter_pid, signal_number)
                if signal_number == signal.SIGTERM and not wait_for(lambda: ended(gnome.mutter_pid), 5.0):
                    # Mutter 43 given SIGTERM while a remote-desktop stream
                    # is read does not end (seen: its main thread busy in
                    # its own code after its main loop ended, 40 s and more,
                    # its bus names kept): killed, as a session manager
                    # kills a program that does not stop in time.
                    os.kill(gnome.mutter_pid, signal.SIGKILL)
                self.assertTrue(viewer.read_until(viewer.errors, 15.0), host.lines[-8:])
                self.assertEqual(viewer.errors(),
                                 [(NO_USER_LOGGED_ON, "the desktop was lost: the GNOME session went away")])
                with self.assertRaises(ConnectionClosed):
                    viewer.read_until(lambda: False, 15.0)
                self.assertTrue(e2ehost.wait_for(lambda: host.process.poll() is not None, 30.0), host.lines[-8:])
                self.assertEqual(host.close(), 1)
                self.assertLess(time.monotonic() - lost_at, 30.0)

                text = host.text()
                self.assertIn("lost the GNOME session (", text)
                self.assertIn("ending the host: the desktop was lost", text)
                with open(host.errors, errors="replace") as errors:
                    stderr = errors.read()
                self.assertIn("zu-host: lost the GNOME session (the person logged out, or its server ended)", stderr)
                states = [params for name, params in
                          ((r["name"], r.get("params")) for r in gateway.requests("connection_state"))]
                self.assertTrue(states)
                self.assertEqual(states[-1], {"connections": []})

    def test_with_no_viewer_mutter_ends_at_sigterm(self):
        # Mutter 43 does not end at SIGTERM while any remote-desktop session
        # is open (above), and a logout sends SIGTERM first: the host opens
        # its session only while a viewer needs it.
        for case in ("no viewer yet", "the viewer gone"):
            with self.subTest(case=case):
                work = tempfile.mkdtemp(prefix="zu-e2e-gnome-idle-")
                if not os.environ.get("ZU_KEEP_E2E"):
                    self.addCleanup(shutil.rmtree, work, True)
                gnome, gateway, host, viewer = self.run_host(work, viewer=case != "no viewer yet")
                if viewer:
                    def start(info):
                        return qvpvideo.start_video(info["main"], (0, 0, 640, 480), (640, 480),
                                                    codecs=(qvpvideo.CODEC_NVS,))
                    messages = qvpsession.stream_video(viewer, VIDEO, start, 0.5, codecs=(qvpvideo.CODEC_NVS,))
                    self.assertTrue(any(t == qvpvideo.FRAME_DATA for t, _ in messages))
                    self.assertIn("remote-desktop session opened for a viewer", host.text())
                    viewer.send_video(VIDEO, qvpvideo.stop_video())
                    viewer.end(channels=(VIDEO,))
                    viewer.close()
                    host.rows(0)
                    self.assertTrue(wait_for(lambda: "remote-desktop session closed" in host.text(), 30.0),
                                    host.text()[-3000:])
                else:
                    self.assertNotIn("remote-desktop session opened", host.text())
                lost_at = time.monotonic()
                os.kill(gnome.mutter_pid, signal.SIGTERM)
                # A hang bound: it ends in well under a second.
                self.assertTrue(wait_for(lambda: ended(gnome.mutter_pid), 60.0), "mutter did not end at SIGTERM")
                self.assertTrue(e2ehost.wait_for(lambda: host.process.poll() is not None, 30.0), host.lines[-8:])
                self.assertEqual(host.close(), 1)
                self.assertLess(time.monotonic() - lost_at, 30.0)
                self.assertIn("lost the GNOME session (", host.text())



class UnreadPasteTest(unittest.TestCase):
    """Programs that ask for a paste of the viewer's copy and never read it
    hold up neither the host's end nor anything else."""

    def setUp(self):
        skip_without_gnome()

    def test_sigterm_ends_the_host_while_pastes_are_never_read(self):
        work = tempfile.mkdtemp(prefix="zu-e2e-gnome-unread-")
        if not os.environ.get("ZU_KEEP_E2E"):
            self.addCleanup(shutil.rmtree, work, True)
        gnome, gateway, host, viewer = MutterEndingTest.run_host(self, work)
        self.assertEqual(e2ecase.open_channel(viewer, CLIPBOARD, "CLIPBOARD", 30.0), 0)
        channel = e2ecase.Channel(viewer, CLIPBOARD, cb.decode)
        channel.send(cb.client_caps({}))
        channel.expect(cb.SERVER_CAPS)
        # 3 MiB and more: far more than the pipes between the host, mutter
        # and a reader hold.
        kind = "text/plain;charset=utf-8"
        contents = b"".join(b"line %d of the viewer's copy\n" % i for i in range(120000))
        # The message goes in packets of a megabyte at most.
        framed = qvpchannels.frame_message(cb.data(1, [(cb.TEXT, contents)]))
        for at in range(0, len(framed), qvpchannels.MAX_PACKET_PAYLOAD):
            viewer.send_data(CLIPBOARD, framed[at:at + qvpchannels.MAX_PACKET_PAYLOAD])
        self.assertEqual(channel.expect(cb.STATUS), {"transaction": 1, "status": 0})
        self.assertTrue(wait_for(lambda: kind.encode() in gnome.run(["wl-paste", "--list-types"]).stdout,
                                 60.0, 0.5))
        # Three readers, each writing into a pipe whose reading end this
        # test holds and never reads.
        unread = []
        for number in range(3):
            path = os.path.join(work, "never-read-%d" % number)
            os.mkfifo(path)
            reading = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            self.addCleanup(os.close, reading)
            with open(path, "wb") as writing:
                gnome.start(["wl-paste", "--no-newline", "--type", kind], output=writing)
            unread.append(reading)

        def pending(fd):
            return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
        # Every pipe full: each transfer is under way and can go no further.
        self.assertTrue(wait_for(lambda: all(pending(fd) >= 65536 for fd in unread), 60.0, 0.1),
                        [pending(fd) for fd in unread])

        host.process.send_signal(signal.SIGTERM)
        ending = time.monotonic()
        # The sessions' terminate delay is 5 s: a minute is a hang bound.
        self.assertTrue(e2ehost.wait_for(lambda: host.process.poll() is not None, 60.0),
                        "the host still runs: " + repr(host.lines[-8:]))
        self.assertLess(time.monotonic() - ending, 10.0)
        self.assertEqual(host.close(), 0)
        self.assertIn("ending the host: host terminated by SIGTERM.", host.text())


if __name__ == "__main__":
    unittest.main()
