"""The host in a GNOME session on Wayland (zu-host with no --desktop option
in a session of the run's own: a private session bus, PipeWire, a headless
mutter), reached by the Python viewer through the test gateway and the
relay, as a technician reaches a person's desktop:
1. the frames the viewer decodes (openh264 by ffmpeg, the screen codec by
   the independent Python decoder) are the screen as mutter's ScreenCast
   gives it to another reader, within the codec's error, also once a
   large window has shown over several frames in a row;
2. a change a Wayland program draws comes in the screen codec's frames as
   the tiles around its rectangle only;
3. a click and typed keys and text reach a Wayland program (wev), the
   session's first key included; the next viewer's first key, once the
   last one's session has closed, reaches a program too and comes back as
   the frame that shows it;
4. what wl-copy puts on the clipboard the viewer reads, and what the viewer
   puts there wl-paste reads, byte for byte;
5. the monitor's one mode set by the viewer is applied by mutter; a mode
   the monitor does not have changes nothing;
6. a tone paplay plays through pipewire-pulse comes to the viewer as Opus
   that opusdec decodes to that tone;
7. a pointer another program moves comes to the viewer as the cursor's
   location, with mutter's cursor image over the background also when the
   stream began over a window that shows no cursor;
8. the host's log says what it shares and why it chose GNOME (DISPLAY set
   beside XDG_SESSION_TYPE=wayland, as XWayland sets it);
9. mutter ending under a streaming viewer (SIGTERM or SIGKILL, a logout
   or a crash) ends every session with the reason and then the host, as a
   lost X display does; with no viewer (none yet, or the last one gone,
   the clipboard's viewers too) the host holds no remote-desktop session,
   and mutter ends at SIGTERM; a second viewer's clipboard works after the
   first one left;
10. programs that ask for a paste of the viewer's copy and never read it
   hold up no SIGTERM: the host still ends by its terminate delay;
11. the person's Copy in the host's window before any viewer came is what
   wl-paste prints, and once another program took the clipboard the host
   holds nothing, and mutter ends at SIGTERM; mutter ends at SIGTERM also
   while the host's copy is held (its session records no screen);
12. a viewer's copy that comes as the clipboard's owner quits is what
   wl-paste prints, in either clipboard mode, and a manual write is told
   Status 0 only once it reached the clipboard;
13. a slow paste of a viewer's copy (4.5 MB) under way as the viewer
   leaves (its channel closed, its connection dropped) gets every byte;
   16 slow but live pastes are not cut short for a 17th."""

import contextlib
import fcntl
import glob
import io
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
import uuid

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
# The shortest graph cycle a listening viewer may cause: PipeWire runs the
# graph in the largest power of two of frames not above the shortest
# latency a stream asks, for every player of the session. Cycles of 512
# frames (10.7 ms) made pipewire-pulse miss one now and then on a busy
# machine, and the sink then mixed silence for the player that cycle: holes
# in the person's own sound.
LEAST_CYCLE_SECONDS = 0.02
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
        # The first frame's wait is a hang bound: a host under
        # ThreadSanitizer on a busy machine took 10 s to show it.
        return qvpsession.stream_video(viewer, VIDEO, start, seconds, codecs=(codec,), first_frame=120.0)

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

    @staticmethod
    def frame_count(viewer):
        return len([t for t, _ in viewer.video_messages(VIDEO) if t == qvpvideo.FRAME_DATA])

    def frames_until_still(self, viewer, quiet=0.7, seconds=30.0, after=None):
        """Acknowledges frames until none has come for `quiet` seconds (the
        whole change has come and been refined), `seconds` at most. With
        `after` (the frame count before a change) the change's first frame
        is awaited first, however long a busy machine takes to show it."""
        def frame_count():
            return self.frame_count(viewer)
        deadline = time.monotonic() + seconds
        if after is not None:
            qvpsession.acknowledge_frames(viewer, VIDEO, seconds, until=lambda: frame_count() > after)
        before = frame_count()
        while time.monotonic() < deadline and qvpsession.acknowledge_frames(
                viewer, VIDEO, quiet, until=lambda: frame_count() > before):
            before = frame_count()

    @contextlib.contextmanager
    def heard(self, viewer):
        """While the block works on something else (a picture decoded, a
        program started, the screen read), the viewer acknowledges its
        frames and pings every 5 s from a thread of its own: on a busy
        machine that takes minutes, and the host ends a viewer it has not
        heard from, or whose frames it could not send, for a minute. The
        block must not use the viewer."""
        ended = threading.Event()
        failures = []

        def keep():
            last = time.monotonic()
            try:
                while not ended.is_set():
                    qvpsession.acknowledge_frames(viewer, VIDEO, 0.5)
                    if time.monotonic() - last >= 5.0:
                        viewer.send_command(qvpchannels.CODES["Ping"])
                        last = time.monotonic()
            except Exception as error:  # noqa: BLE001 (reported once the block ends)
                failures.append(error)
        keeper = threading.Thread(target=keep, daemon=True)
        start = time.monotonic()
        keeper.start()
        try:
            yield
        finally:
            ended.set()
            keeper.join()
        print("(the viewer kept heard for %.1f s)" % (time.monotonic() - start), file=sys.stderr)
        if failures:
            raise failures[0]

    def frames_until_shown(self, viewer, codec, shown, name, after, seconds=240.0):
        """Acknowledges frames until the viewer's last picture is `shown`
        (the luma of what the screen shows once a change is over), however
        long a busy machine takes, `seconds` at most; answers that picture.
        The picture is looked at each time the stream has been still a
        moment. A change the host holds back never comes: nothing here
        draws on the screen (a reader of the screen would have mutter draw
        it all again)."""
        deadline = time.monotonic() + seconds
        self.frames_until_still(viewer, quiet=1.0, seconds=seconds, after=after)
        while True:
            # The frames so far are decoded; those that come meanwhile are
            # acknowledged, and looked at next time.
            messages = list(viewer.video_messages(VIDEO))
            seen = len([t for t, _ in messages if t == qvpvideo.FRAME_DATA])
            with self.heard(viewer):
                picture = self.last_picture(codec, messages, "steps.%s" % codec)
            if psnr(picture, shown) >= 35.0:
                return picture
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "%s: the viewer's picture is not the screen's after %.0f s (PSNR %.1f)"
                               % (name, seconds, psnr(picture, shown)))
            self.frames_until_still(viewer, quiet=1.0, seconds=left, after=seen)

    def last_picture(self, codec, messages, name):
        """The viewer's last decoded picture of the stream so far, as luma."""
        path = os.path.join(self.work, name)
        if codec == qvpvideo.CODEC_H264:
            qvpsession.h264_stream(messages, path)
            return qvpsession.last_h264_picture(path, WIDTH, HEIGHT, self.work)
        qvpsession.nvs_stream(messages, path)
        return qvpsession.last_nvs_picture(path, WIDTH, HEIGHT, self.work)

    def test_9_a_window_shown_over_several_frames_comes_whole(self):
        # Large windows show over several frames in a row while the host
        # encodes and waits for the viewer's acknowledgements: a new
        # full-screen window (mutter animates its coming), one drawn in
        # steps (a title, then its body strip by strip, one compositor frame
        # each), and the first again once the new one has gone. Once the
        # change is over the viewer's last picture is the screen: what the
        # window on top shows, awaited as long as the host takes to send
        # it, then checked against the screen as another reader gets it
        # (read only then: another reader's start has mutter draw
        # everything again, which would bring a change held back).
        painter = self.painter()
        for codec in (qvpvideo.CODEC_H264, qvpvideo.CODEC_NVS):
            with self.subTest(codec=codec):
                painter.fill(0, 0, WIDTH, HEIGHT, 0x1E3A5F)
                viewer = self.session()
                self.video(viewer, codec)
                self.frames_until_still(viewer)
                shown = []

                def new_window():
                    shown.append(gnomefixture.Painter(self.gnome))

                def in_steps():
                    steps = [(120, 60, 1040, 36, 0x505050)]
                    steps += [(120, 96 + 120 * strip, 1040, 120, 0xE0E0E0 - 0x202020 * strip) for strip in range(5)]
                    steps += [(180 + 160 * bar, 200, 96, 360, 0x000000 if bar % 2 else 0xFFFFFF) for bar in range(6)]
                    shown[-1].fill_in_steps(steps)

                def window_gone():
                    shown.pop().stop()
                try:
                    for name, change in (("a new window", new_window), ("a window drawn in steps", in_steps),
                                         ("the window gone", window_gone)):
                        before = self.frame_count(viewer)
                        with self.heard(viewer):
                            change()
                            on_top = (shown or [painter])[-1].luma(self.work)
                        picture = self.frames_until_shown(viewer, codec, on_top, name, before)
                        with self.heard(viewer):
                            reference = self.gnome.luma(WIDTH, HEIGHT)
                        self.assertGreaterEqual(psnr(on_top, reference), 35.0, "%s: the window is not the screen"
                                                % name)
                        self.assertGreaterEqual(psnr(picture, reference), 35.0, name)
                finally:
                    for window in shown:
                        window.stop()
                self.assertEqual(viewer.errors(), [])
                self.finish(viewer)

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
        return own_clipboard(self, self.gnome, owners, kind, source)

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
                    try:
                        data = channel.expect(cb.DATA)
                    except AssertionError as error:
                        # What the host did of the clipboard meanwhile.
                        lines = [line for line in self.host.text().splitlines()
                                 if "[vmac.Gnome" in line or "[QVPCb" in line or "clipboard" in line.lower()]
                        raise AssertionError("%s; the host's last clipboard lines:\n%s"
                                             % (error, "\n".join(lines[-60:]))) from None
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
        # What the host's capture asks of the graph while the viewer listens.
        latencies = self.capture_latencies()
        self.assertEqual(len(latencies), 1, latencies)
        frames, rate = latencies[0]
        cycle = 1 << (frames.bit_length() - 1)
        self.assertGreaterEqual(cycle / rate, LEAST_CYCLE_SECONDS, "the host asks %d/%d" % (frames, rate))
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

    def capture_latencies(self):
        """The latency (frames, rate) each record stream of the host asks of
        the session's PipeWire, as pw-dump shows its node."""
        done = self.gnome.run(["pw-dump"])
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        # pw-dump prints the graph, and then what changed while it was
        # printing (a later array of the changed objects, under load): each
        # object as it was last printed.
        text = done.stdout.decode()
        decoder = json.JSONDecoder()
        latest = {}
        at = 0
        while text[at:].strip():
            at += len(text[at:]) - len(text[at:].lstrip())
            document, at = decoder.raw_decode(text, at)
            for item in document:
                latest[item.get("id")] = item
        out = []
        for item in latest.values():
            props = (item.get("info") or {}).get("props") or {}
            if item.get("type") != "PipeWire:Interface:Node" or props.get("media.class") != "Stream/Input/Audio":
                continue
            if int(props.get("application.process.id", -1)) != self.host.process.pid:
                continue
            frames, rate = props["node.latency"].split("/")
            out.append((int(frames), int(rate)))
        return out

    def test_7_a_pointer_another_program_moves_comes_as_the_cursor(self):
        # The stream starts with the pointer over a window that sets no
        # cursor of its own (wev's): mutter shows none there, and its
        # stream's first frame says so with an empty image. Beside the
        # window, over the desktop's background, mutter shows its arrow (it
        # sends an image when its cursor changes), and the viewer gets that
        # image, not the virtual desktop's 16x16 stand-in it starts with.
        before = self.gnome.screenshot(WIDTH, HEIGHT)
        events = gnomefixture.EventLog(self.gnome, self.work)
        self.addCleanup(events.stop)

        def window():
            changed = (self.gnome.screenshot(WIDTH, HEIGHT) != before).any(axis=2).nonzero()
            return changed if len(changed[0]) > 100 * 100 else None
        self.assertTrue(wait_for(window))
        rows, columns = window()
        left, top, right, bottom = int(columns.min()), int(rows.min()), int(columns.max()), int(rows.max())
        inside = ((left + right) // 2, (top + bottom) // 2)
        self.assertEqual(self.gnome.command("pointer %d %d" % inside), "pointer %d %d" % inside)
        # The background beside the window, where it leaves some.
        beside = [point for point in ((inside[0], top // 2), (inside[0], (bottom + HEIGHT) // 2),
                                      (left // 2, inside[1]), ((right + WIDTH) // 2, inside[1]))
                  if not (left - 2 <= point[0] <= right + 2 and top - 2 <= point[1] <= bottom + 2)]
        self.assertTrue(beside, "wev's window %r leaves no background" % ((left, top, right, bottom),))

        viewer = self.session()
        self.video(viewer, qvpvideo.CODEC_NVS, 0.5)
        cursor = qvpvideo.CursorCache()
        seen = [0]

        def follow():
            messages = viewer.video_messages(VIDEO)
            for kind, fields in messages[seen[0]:]:
                cursor.apply(kind, fields)
            seen[0] = len(messages)

        def mutters():
            return cursor.current is not None and (cursor.current["width"], cursor.current["height"]) != (16, 16)
        qvpsession.acknowledge_frames(viewer, VIDEO, 0.5)
        for point in beside[:2]:
            answer = self.gnome.command("pointer %d %d" % point)
            self.assertEqual(answer, "pointer %d %d" % point)

            def there():
                follow()
                return cursor.position == (float(point[0]), float(point[1])) and mutters()
            self.assertTrue(qvpsession.acknowledge_frames(viewer, VIDEO, 20.0, until=there),
                            "the cursor at %r, not %r; its image %r" % (
                                cursor.position, point,
                                cursor.current and (cursor.current["width"], cursor.current["height"])))
            # Mutter's image (24x24 here, in a bitmap of room for 384x384)
            # comes whole, some of it drawn.
            image = cursor.current
            self.assertLessEqual(max(image["width"], image["height"]), 384)
            self.assertTrue(any(image["pixels"][3::4]), "an image with nothing drawn")
        self.finish(viewer)

    def test_8_the_log_says_what_is_shared_and_why(self):
        self.assertTrue(self.host.first_log)
        log = self.host.first_log
        for line in ("sharing the GNOME session (1 monitors)",
                     "desktop chosen: the GNOME session: XDG_SESSION_TYPE is wayland (DISPLAY :93 is set too: an X "
                     "display, perhaps its XWayland, which would hold only the programs that run under it)",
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


def remove_copy_buffers(name):
    """wl-copy keeps what it reads from its input in a folder of its own
    under /tmp ("wl-copy-buffer-...", whatever TMPDIR says), in a file
    named as its input file, and removes it only when it ends by itself:
    the folders holding `name` (a name of the test's own) go."""
    for folder in glob.glob("/tmp/wl-copy-buffer-*"):
        if not os.path.islink(folder) and os.path.isdir(folder) and os.path.exists(os.path.join(folder, name)):
            shutil.rmtree(folder, True)


def own_clipboard(case, gnome, owners, kind, source=None, text=None):
    """wl-copy with the bytes of `source` (or `text`, given as its
    arguments: no buffer file of its own, so that a signal may end it) as
    `kind`, once it owns the session's clipboard as mutter tells the host
    (the harness asks no program of the session meanwhile). wl-copy takes
    the clipboard with the keyboard's focus its window has just had: mutter
    cancels the copy of a program that has lost the focus by then (to any
    window that maps meanwhile, as each wl-paste's does), and wl-copy ends;
    one that never got the focus on a busy compositor waits. Either is
    started again (the waiting one stopped first). A third party's start:
    a minute at most each time, three minutes in all."""
    give_up = time.monotonic() + 180.0
    tries = []
    while time.monotonic() < give_up:
        deadline = min(time.monotonic() + 60.0, give_up)
        seen = len(owners.changes())
        if text is not None:
            owner = gnome.start(["wl-copy", "--foreground", "--type", kind, "--", text])
        else:
            # Under a name of this try's own, which wl-copy's buffer takes:
            # removed once the program has ended, however it ended.
            given_path = "%s.%s" % (source, uuid.uuid4().hex)
            shutil.copyfile(source, given_path)
            case.addCleanup(remove_copy_buffers, os.path.basename(given_path))
            with open(given_path, "rb") as given:
                owner = gnome.start(["wl-copy", "--foreground", "--type", kind], stdin=given)
        case.addCleanup(e2ehost.stop_process, owner)

        def owns():
            return any(kind in types and not ours for types, ours in owners.changes()[seen:])
        while owner.poll() is None and not owns() and time.monotonic() < deadline:
            time.sleep(0.05)
        if owns():
            return owner
        tries.append(owner.poll())
        # Still waiting: it never copies now; ended before the next try
        # counts mutter's owners.
        e2ehost.stop_process(owner)
    case.fail("wl-copy did not own the clipboard in three minutes (%d tries, each a minute at most: %r, "
              "None still waiting); mutter's owners: %r" % (len(tries), tries, owners.changes()[-5:]))


def pasted_text(gnome):
    """What wl-paste prints of the session's clipboard as text (b"" when it
    fails)."""
    done = gnome.run(["wl-paste", "--no-newline", "--type", "text/plain;charset=utf-8"], seconds=30.0)
    return done.stdout if done.returncode == 0 else b""


def mutter_ends_at_sigterm(case, gnome, host):
    """Mutter given SIGTERM ends, and the host with it, as for a lost
    desktop: told by mutter (leaving the session bus, or closing the
    remote-desktop session the host holds), not found out by a call that
    timed out."""
    os.kill(gnome.mutter_pid, signal.SIGTERM)
    # Hang bounds: mutter ends in well under a second, and the host as soon
    # as it has told its viewers, however long a busy machine (or
    # ThreadSanitizer) takes to run it.
    case.assertTrue(wait_for(lambda: ended(gnome.mutter_pid), 60.0), "mutter did not end at SIGTERM")
    case.assertTrue(e2ehost.wait_for(lambda: host.process.poll() is not None, 180.0), host.lines[-8:])
    case.assertEqual(host.close(), 1)
    # Told by mutter either way: it closes the remote-desktop session the
    # host holds for its own copy, or leaves the bus.
    case.assertRegex(host.text(),
                     r"lost the GNOME session \(mutter (left the session bus|closed the remote-desktop session)\)")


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
        host.ready()
        if not viewer:
            return gnome, gateway, host, None
        return gnome, gateway, host, MutterEndingTest.viewer(self, gateway, host, "viewer-1")

    def viewer(self, gateway, host, machineuid):
        """A viewer admitted with the code the host's window shows."""
        ready = host.latest()
        grant, path = e2ecase.qvprelay.connect(gateway.url, ready.computer_id, machineuid)
        viewer = e2ecase.VideoViewer(sock=path.sock)
        self.addCleanup(viewer.close)
        viewer.grant = grant
        viewer.hello()
        self.assertEqual(viewer.authenticate(ready.code)[0], 0)
        self.assertEqual(viewer.start_encryption(key=grant.key), 0)
        viewer.start_multichannel()
        return viewer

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

    def clipboard_channel(self, viewer):
        self.assertEqual(e2ecase.open_channel(viewer, CLIPBOARD, "CLIPBOARD", 30.0), 0)
        channel = e2ecase.Channel(viewer, CLIPBOARD, cb.decode)
        channel.send(cb.client_caps({}))
        channel.expect(cb.SERVER_CAPS)
        return channel

    def leaves(self, host, viewer, channels):
        """The viewer watches the screen (and the clipboard) a while and
        leaves; the host then closes its remote-desktop session."""
        closed = host.text().count("remote-desktop session closed")
        if CLIPBOARD in channels:
            self.clipboard_channel(viewer)

        def start(info):
            return qvpvideo.start_video(info["main"], (0, 0, 640, 480), (640, 480), codecs=(qvpvideo.CODEC_NVS,))
        messages = qvpsession.stream_video(viewer, VIDEO, start, 0.5, codecs=(qvpvideo.CODEC_NVS,))
        self.assertTrue(any(t == qvpvideo.FRAME_DATA for t, _ in messages))
        self.assertIn("remote-desktop session opened for a viewer", host.text())
        viewer.send_video(VIDEO, qvpvideo.stop_video())
        viewer.end(channels=channels)
        viewer.close()
        host.rows(0)
        # Its linger (10 s) after the viewer left; a hang bound beyond.
        self.assertTrue(wait_for(lambda: host.text().count("remote-desktop session closed") > closed, 90.0),
                        host.text()[-3000:])

    def test_with_no_viewer_mutter_ends_at_sigterm(self):
        # Mutter 43 does not end at SIGTERM while any remote-desktop session
        # is open (above), and a logout sends SIGTERM first: the host opens
        # its session only while a viewer needs it. A viewer's clipboard
        # channel holds it until the channel closes; a later viewer's
        # clipboard opens it again.
        for case, channels in (("no viewer yet", ()), ("the viewer gone", (VIDEO,)),
                               ("the clipboard's viewers gone", (VIDEO, CLIPBOARD))):
            with self.subTest(case=case):
                work = tempfile.mkdtemp(prefix="zu-e2e-gnome-idle-")
                if not os.environ.get("ZU_KEEP_E2E"):
                    self.addCleanup(shutil.rmtree, work, True)
                gnome, gateway, host, viewer = self.run_host(work, viewer=bool(channels))
                if viewer:
                    self.leaves(host, viewer, channels)
                else:
                    self.assertNotIn("remote-desktop session opened", host.text())
                if CLIPBOARD in channels:
                    second = self.viewer(gateway, host, "viewer-2")
                    channel = self.clipboard_channel(second)
                    text = "the second viewer's copy \u2713".encode()
                    channel.send(cb.data(1, [(cb.TEXT, text)]))
                    self.assertEqual(channel.expect(cb.STATUS), {"transaction": 1, "status": 0})
                    self.assertTrue(wait_for(lambda: pasted_text(gnome) == text, 60.0, 0.5), host.text()[-3000:])
                    closed = host.text().count("remote-desktop session closed")
                    second.end(channels=(CLIPBOARD,))
                    second.close()
                    host.rows(0)
                    self.assertTrue(wait_for(lambda: host.text().count("remote-desktop session closed") > closed,
                                             90.0), host.text()[-3000:])
                mutter_ends_at_sigterm(self, gnome, host)


class OwnCopyTest(unittest.TestCase):
    """The person's Copy in the host's window with no viewer."""

    def setUp(self):
        skip_without_gnome()

    def test_the_hosts_copy_is_pasted_and_let_go_once_another_program_copies(self):
        work = tempfile.mkdtemp(prefix="zu-e2e-gnome-copy-")
        if not os.environ.get("ZU_KEEP_E2E"):
            self.addCleanup(shutil.rmtree, work, True)
        gnome, gateway, host, _ = MutterEndingTest.run_host(self, work, viewer=False)
        shown = host.latest()
        copied = ("Computer ID: %s, Access code: %s" % (shown.computer_id, shown.code)).encode()
        owners = ClipboardOwners(gnome, work)
        self.addCleanup(owners.stop)
        previous = None
        # The second time after another program took it: the session opens
        # again.
        for number in (1, 2):
            with self.subTest(copy=number):
                closed = host.text().count("remote-desktop session closed")
                host.command("click MainWindow m_accessCodeCopyButton")
                pasted = []
                self.assertTrue(wait_for(lambda: pasted.append(pasted_text(gnome)) or pasted[-1] == copied,
                                         60.0, 0.5), (pasted[-3:], host.text()[-3000:]))
                if previous:
                    GnomeDesktopTest.ends_by_itself(self, previous)
                # Another program copies: the host holds nothing from then on.
                source = os.path.join(work, "copied-after-%d" % number)
                with open(source, "wb") as out:
                    out.write(b"copied by another program")
                previous = own_clipboard(self, gnome, owners, "text/plain;charset=utf-8", source)
                self.assertTrue(wait_for(lambda: host.text().count("remote-desktop session closed") > closed, 30.0),
                                host.text()[-3000:])
        mutter_ends_at_sigterm(self, gnome, host)

    def test_mutter_ends_at_sigterm_while_the_hosts_copy_is_held(self):
        # The session the person's own copy holds records no screen: mutter
        # ends at SIGTERM (a logout) while the host still owns the clipboard.
        work = tempfile.mkdtemp(prefix="zu-e2e-gnome-held-")
        if not os.environ.get("ZU_KEEP_E2E"):
            self.addCleanup(shutil.rmtree, work, True)
        gnome, gateway, host, _ = MutterEndingTest.run_host(self, work, viewer=False)
        shown = host.latest()
        copied = ("Computer ID: %s, Access code: %s" % (shown.computer_id, shown.code)).encode()
        host.command("click MainWindow m_accessCodeCopyButton")
        pasted = []
        self.assertTrue(wait_for(lambda: pasted.append(pasted_text(gnome)) or pasted[-1] == copied, 60.0, 0.5),
                        (pasted[-3:], host.text()[-3000:]))
        self.assertIn("remote-desktop session opened for the host's own copy (without the screen)", host.text())
        self.assertNotIn("remote-desktop session closed", host.text())
        mutter_ends_at_sigterm(self, gnome, host)


class ReopenedSessionTest(unittest.TestCase):
    """A session and a host of its own: the next viewer after one whose
    session closed types into a program of the session."""

    def setUp(self):
        skip_without_gnome()

    def test_the_next_viewers_first_key_comes_back_as_a_frame(self):
        # A viewer watches and leaves; the host's session closes after its
        # linger, and with it the seat's only keyboard. The next viewer's
        # video opens the session again, and its first key reaches the
        # tests' editor (which takes the seat's keyboard again when the
        # seat gets one, as the toolkits do) and comes back as the frame
        # that shows the key's block.
        work = tempfile.mkdtemp(prefix="zu-e2e-gnome-reopen-")
        if not os.environ.get("ZU_KEEP_E2E"):
            self.addCleanup(shutil.rmtree, work, True)
        gnome, gateway, host, first = MutterEndingTest.run_host(self, work)
        editor = gnomefixture.Painter(gnome, "editor")
        self.addCleanup(editor.stop)
        width, height = editor.size
        display = []

        def start(info):
            display.append(info["main"])
            return qvpvideo.start_video(info["main"], (0, 0, width, height), (width, height),
                                        codecs=(qvpvideo.CODEC_NVS,))

        def sessions():
            text = host.text()
            return text.count("remote-desktop session opened"), text.count("remote-desktop session closed")

        def told():
            return "\n".join(line for line in host.text().splitlines() if "remote-desktop session" in line)
        messages = qvpsession.stream_video(first, VIDEO, start, 0.5, codecs=(qvpvideo.CODEC_NVS,))
        self.assertTrue(any(t == qvpvideo.FRAME_DATA for t, _ in messages))
        first.send_video(VIDEO, qvpvideo.stop_video())
        first.end(channels=(VIDEO,))
        first.close()
        host.rows(0)
        # The linger is 10 s.
        self.assertTrue(wait_for(lambda: sessions() == (1, 1), 60.0), told())

        viewer = MutterEndingTest.viewer(self, gateway, host, "viewer-2")
        qvpsession.stream_video(viewer, VIDEO, start, 0.5, codecs=(qvpvideo.CODEC_NVS,))
        self.assertEqual(sessions(), (2, 1), told())

        def frame_count():
            return len([t for t, _ in viewer.video_messages(VIDEO) if t == qvpvideo.FRAME_DATA])

        # The whole screen has come and been refined: no frame for a while.
        before = frame_count()
        while qvpsession.acknowledge_frames(viewer, VIDEO, 0.7, until=lambda: frame_count() > before):
            before = frame_count()
        self.assertEqual(e2ecase.open_channel(viewer, INPUT, "INPUT", 30.0), 0)
        viewer.send_data(INPUT, qvpchannels.frame_message(qvpinput.set_display(display[-1])))
        for down in (True, False):
            viewer.send_data(INPUT, qvpchannels.frame_message(qvpinput.keyboard(ord("a"), down)))
        # Linux's key code of a.
        self.assertEqual(editor.line(15.0), "key 30")
        self.assertTrue(qvpsession.acknowledge_frames(viewer, VIDEO, 15.0, until=lambda: frame_count() > before))
        qvpsession.acknowledge_frames(viewer, VIDEO, 1.0)
        messages = viewer.video_messages(VIDEO)
        self.assertEqual(viewer.errors(), [])
        viewer.send_video(VIDEO, qvpvideo.stop_video())
        viewer.end(channels=(VIDEO, INPUT))

        frames = [qvpvideo.read_frame_data(f) for t, f in messages if t == qvpvideo.FRAME_DATA]
        decoder = nvs_decode.Decoder(width, height)
        changed = set()
        for number, frame in enumerate(frames):
            decoder.decode_frame(frame["sample"]["data"])
            if number >= before:
                changed.update(decoder.coded)
        columns = width // 8
        tiles = {(index % columns, index // columns) for index in changed}
        # The editor's first block: 8 x 16 pixels at 40, 40.
        self.assertEqual({(5, 5), (5, 6)} - tiles, set(), sorted(tiles)[:20])
        # No key but the viewer's reached it.
        self.assertIsNone(editor.line(0.5))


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


TEXT_KIND = "text/plain;charset=utf-8"


class ViewerClipboard:
    """A viewer's clipboard channel in one of its two modes, as a viewer
    uses it: automatic (its copy offered as Promises, the data sent when
    the host asks for it) or manual (its copy written with Data, which the
    host answers with a Status). What came is read only while the test
    waits through `wait`, which answers the host's requests meanwhile."""

    def __init__(self, case, viewer, automatic):
        self.viewer = viewer
        self.automatic = automatic
        case.assertEqual(e2ecase.open_channel(viewer, CLIPBOARD, "CLIPBOARD", 30.0), 0)
        self.channel = e2ecase.Channel(viewer, CLIPBOARD, cb.decode)
        self.channel.send(cb.client_caps({"autoSyncAvailable": 1} if automatic else {}))
        server = self.channel.expect(cb.SERVER_CAPS)["caps"]
        case.assertEqual(server.get("autoSyncAvailable"), 1)
        self.copies = {}
        self.statuses = {}
        self.requests = []

    def copy(self, transaction, contents):
        """The viewer's copy of `contents` as text."""
        self.copies[transaction] = contents
        if self.automatic:
            self.send(cb.promises(transaction, [(cb.TEXT, b"")]))
        else:
            self.send(cb.data(transaction, [(cb.TEXT, contents)]))

    def send(self, message):
        # A message goes in packets of a megabyte at most.
        framed = qvpchannels.frame_message(message)
        for at in range(0, len(framed), qvpchannels.MAX_PACKET_PAYLOAD):
            self.viewer.send_data(CLIPBOARD, framed[at:at + qvpchannels.MAX_PACKET_PAYLOAD])

    def pump(self):
        for kind, fields in self.channel.collect():
            if kind == cb.STATUS:
                self.statuses[fields["transaction"]] = fields["status"]
            elif kind == cb.DATA_REQUEST:
                transaction = fields["transaction"]
                self.requests.append(transaction)
                if transaction in self.copies:
                    self.send(cb.data(transaction, [(cb.TEXT, self.copies[transaction])]))
        self.channel.inbox = []

    def wait(self, condition, seconds):
        return self.viewer.read_until(lambda: self.pump() or condition(), seconds)

    def status(self, transaction, seconds=30.0):
        """The host's Status for `transaction` (None when none came)."""
        self.wait(lambda: transaction in self.statuses, seconds)
        return self.statuses.get(transaction)

    def paste(self, gnome, directory, seconds=30.0):
        """What wl-paste prints of the clipboard's text, the host's requests
        answered meanwhile: (its exit status, its output)."""
        with open(os.path.join(directory, "pasted"), "w+b") as output, \
                open(os.path.join(directory, "paste.err"), "w") as errors:
            process = subprocess.Popen(["wl-paste", "--no-newline", "--type", TEXT_KIND], env=gnome.environment,
                                       stdin=subprocess.DEVNULL, stdout=output, stderr=errors)
            try:
                self.wait(lambda: process.poll() is not None, seconds)
            finally:
                e2ehost.stop_process(process)
            output.seek(0)
            return process.returncode, output.read()


class CopyAsTheOwnerQuitsTest(unittest.TestCase):
    """A session and a host of their own: a viewer's copy that comes as the
    clipboard's owner quits is what the session's programs paste."""

    ROUNDS = 20

    def setUp(self):
        skip_without_gnome()

    def test_a_viewers_copy_right_after_the_owner_quit_is_pasted(self):
        # wl-copy owns the clipboard, and mutter has read its copy to keep
        # it (it reads a new owner's text at once); wl-copy quits, and mutter
        # empties the clipboard and puts the kept copy back. The viewer's
        # copy comes at once, 0 to 80 ms after the quit: the host takes the
        # clipboard as mutter tells it of both changes, whose announcements
        # the host reads only after its take. The host's copy is the
        # clipboard's; wl-paste prints it, and in the manual mode the viewer
        # is told its write was done only once it was.
        work = tempfile.mkdtemp(prefix="zu-e2e-gnome-quit-")
        if not os.environ.get("ZU_KEEP_E2E"):
            self.addCleanup(shutil.rmtree, work, True)
        gnome, gateway, host, viewer = MutterEndingTest.run_host(self, work)
        owners = ClipboardOwners(gnome, work)
        self.addCleanup(owners.stop)
        for number, (mode, automatic) in enumerate((("automatic", True), ("manual", False))):
            with self.subTest(mode=mode):
                if number:
                    viewer = MutterEndingTest.viewer(self, gateway, host, "viewer-%d" % (number + 1))
                clipboard = ViewerClipboard(self, viewer, automatic)
                lost = []
                for round_ in range(self.ROUNDS):
                    theirs = "a program's copy %d" % round_
                    viewers = "the viewer's copy %d \u2713" % round_
                    owner = own_clipboard(self, gnome, owners, TEXT_KIND, text=theirs)
                    # Mutter's own read of the new owner's copy is over by
                    # then.
                    clipboard.wait(lambda: False, 0.3)
                    seen = len(owners.changes())
                    owner.terminate()
                    owner.wait(timeout=10)
                    gap = 0.02 * (round_ % 5)
                    time.sleep(gap)
                    transaction = round_ + 1
                    clipboard.copy(transaction, viewers.encode())
                    status = None if automatic else clipboard.status(transaction)
                    # The host's take, as mutter tells it.
                    taken = clipboard.wait(lambda: any(ours for _, ours in owners.changes()[seen:]), 30.0)
                    code, pasted = clipboard.paste(gnome, work)
                    if not taken or code != 0 or pasted != viewers.encode() or (not automatic and status != 0):
                        lost.append({"round": round_ + 1, "gap": gap, "taken": taken, "status": status,
                                     "exit": code, "pasted": pasted[:40]})
                viewer.end(channels=(CLIPBOARD,))
                viewer.close()
                host.rows(0)
                self.assertEqual(lost, [], "%d of %d rounds lost; mutter's owners %r; the host's log %s"
                                 % (len(lost), self.ROUNDS, owners.changes()[-6:], host.text()[-3000:]))
                self.assertNotIn("Tried to read own selection", host.text())


class SlowReader:
    """The reading end of a fifo, read `rate` bytes a second (in steps of
    a tenth of a second) until told to hurry; it keeps what it read, and
    has ended once every writer closed its end."""

    def __init__(self, path, rate):
        self.rate = rate
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.taken = bytearray()
        self.hurried = threading.Event()
        self.stopped = threading.Event()
        self.ended = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def started(self):
        """Whether its paste is under way: bytes came (read, or waiting in
        the fifo)."""
        pending = struct.unpack("i", fcntl.ioctl(self.fd, termios.FIONREAD, b"\0\0\0\0"))[0]
        return pending > 0 or len(self.taken) > 0

    def _run(self):
        owed = 0.0
        while not self.stopped.is_set():
            if self.hurried.is_set():
                select.select([self.fd], [], [], 0.1)
                most = 1 << 16
            else:
                time.sleep(0.1)
                owed += self.rate / 10
                most = int(owed)
            if most <= 0:
                continue
            try:
                got = os.read(self.fd, most)
            except BlockingIOError:
                continue
            if not got:
                self.ended.set()
                return
            owed -= len(got)
            self.taken += got

    def stop(self):
        self.stopped.set()
        if self.thread.is_alive():
            self.thread.join(10)
        os.close(self.fd)


class PasteAfterTheViewerLeftTest(unittest.TestCase):
    """A session and a host of their own: a paste of a viewer's copy under
    way when the viewer leaves gets the whole copy."""

    RATE = 20000  # bytes a second, while the viewer leaves

    def setUp(self):
        skip_without_gnome()

    def test_a_slow_paste_gets_every_byte_after_the_viewer_left(self):
        # The viewer's clipboard channel is what holds the host's
        # remote-desktop session; a paste of the viewer's copy goes on
        # through that session after the viewer closed the channel, or its
        # connection dropped, and holds it until the paste has ended (a
        # Wayland paste cut short ends as a whole one: wl-paste would print
        # part of the copy and exit 0).
        work = tempfile.mkdtemp(prefix="zu-e2e-gnome-left-")
        if not os.environ.get("ZU_KEEP_E2E"):
            self.addCleanup(shutil.rmtree, work, True)
        gnome, gateway, host, viewer = MutterEndingTest.run_host(self, work)
        copy = b"".join(b"line %d of the viewer's copy\n" % i for i in range(140000))
        self.assertGreater(len(copy), 3800 * 1000)
        for number, leaving in enumerate(("its clipboard channel closed", "its connection dropped")):
            with self.subTest(leaving=leaving):
                if number:
                    viewer = MutterEndingTest.viewer(self, gateway, host, "viewer-%d" % (number + 1))
                clipboard = ViewerClipboard(self, viewer, False)
                clipboard.copy(1, copy)
                self.assertEqual(clipboard.status(1), 0)
                self.assertTrue(wait_for(lambda: TEXT_KIND.encode() in gnome.run(["wl-paste", "--list-types"]).stdout,
                                         60.0, 0.5))
                closed = host.text().count("remote-desktop session closed")
                fifo = os.path.join(work, "slow-paste-%d" % number)
                os.mkfifo(fifo)
                reader = SlowReader(fifo, self.RATE)
                self.addCleanup(reader.stop)
                with open(fifo, "wb") as writing, open(os.path.join(work, "slow-paste.err"), "w") as errors:
                    paste = subprocess.Popen(["setpriv", "--pdeathsig", "TERM", "--", "wl-paste", "--no-newline",
                                              "--type", TEXT_KIND], env=gnome.environment,
                                             stdin=subprocess.DEVNULL, stdout=writing, stderr=errors)
                self.addCleanup(e2ehost.stop_process, paste)
                reader.start()
                # A third party's start: a minute at most.
                self.assertTrue(wait_for(lambda: reader.taken, 60.0, 0.05))
                # The host has seen the viewer go (the channel's close in its
                # log, or the viewer's row gone), and the paste goes on,
                # slowly.
                if number == 0:
                    asked = host.text().count("Request to close channel %d " % CLIPBOARD)
                    viewer.close_channel(CLIPBOARD)
                    self.assertTrue(wait_for(
                        lambda: host.text().count("Request to close channel %d " % CLIPBOARD) > asked, 30.0))
                else:
                    viewer.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    viewer.close()
                    host.rows(0, 30.0)
                time.sleep(1.0)
                closed_under = host.text().count("remote-desktop session closed") > closed
                read_by_then = len(reader.taken)
                ended_early = reader.ended.is_set()
                reader.hurried.set()
                ended_ = reader.ended.wait(60)
                code = e2ehost.stop_process(paste, 30)
                # The viewer leaves whatever came, so that the next case
                # starts with none.
                if number == 0:
                    viewer.end()
                    viewer.close()
                    host.rows(0)
                outcome = "%d of %d bytes, exit %r" % (len(reader.taken), len(copy), code)
                self.assertFalse(closed_under, "the session closed under the paste, %d bytes read by then; %s"
                                 % (read_by_then, outcome))
                self.assertFalse(ended_early, "the paste ended after %d bytes" % read_by_then)
                self.assertTrue(ended_, outcome)
                self.assertEqual(code, 0, outcome)
                self.assertEqual(len(reader.taken), len(copy), outcome)
                self.assertTrue(reader.taken == copy)
                # The paste held the session: it closes once the paste ended.
                self.assertTrue(wait_for(lambda: host.text().count("remote-desktop session closed") > closed, 30.0),
                                host.text()[-3000:])

    def test_live_slow_pastes_are_not_cut_for_a_17th(self):
        # The host sends at most 16 transfers of its data at once; a 17th
        # paste may end a transfer only once that has taken nothing for far
        # longer than a live reader pauses (a Wayland paste cut short ends
        # as a whole one). Readers of 1 byte a second show the host nothing
        # while the pipes on their way are full, for far longer than a short
        # stall rule waits. The 17th comes 8 s after the first.
        work = tempfile.mkdtemp(prefix="zu-e2e-gnome-live-")
        if not os.environ.get("ZU_KEEP_E2E"):
            self.addCleanup(shutil.rmtree, work, True)
        gnome, gateway, host, viewer = MutterEndingTest.run_host(self, work)
        copy = b"".join(b"line %d of the copy pasted slowly\n" % i for i in range(32000))
        self.assertGreater(len(copy), 1000 * 1000)
        clipboard = ViewerClipboard(self, viewer, False)
        clipboard.copy(1, copy)
        self.assertEqual(clipboard.status(1), 0)
        self.assertTrue(wait_for(lambda: TEXT_KIND.encode() in gnome.run(["wl-paste", "--list-types"]).stdout,
                                 60.0, 0.5))
        for rate in (1,):
            with self.subTest(rate=rate):
                readers, pastes = [], []
                first = time.monotonic()
                # One after another, as people paste (each wl-paste takes
                # the keyboard's focus for its paste): each under way, its
                # first bytes come, before the next starts (a third party's
                # start: a minute at most).
                for number in range(16):
                    fifo = os.path.join(work, "live-%d-%d" % (rate, number))
                    os.mkfifo(fifo)
                    reader = SlowReader(fifo, rate)
                    self.addCleanup(reader.stop)
                    with open(fifo, "wb") as writing, open(fifo + ".err", "w") as errors:
                        paste = subprocess.Popen(["setpriv", "--pdeathsig", "TERM", "--", "wl-paste", "--no-newline",
                                                  "--type", TEXT_KIND], env=gnome.environment,
                                                 stdin=subprocess.DEVNULL, stdout=writing, stderr=errors)
                    self.addCleanup(e2ehost.stop_process, paste)
                    reader.start()
                    self.assertTrue(wait_for(lambda: reader.started(), 60.0, 0.05), "reader %d" % number)
                    readers.append(reader)
                    pastes.append(paste)
                # The first readers have shown the host nothing for longer
                # than a short stall rule would wait by the 17th paste.
                clipboard.wait(lambda: False, max(0.0, first + 8.0 - time.monotonic()))
                seventeenth = gnome.run(["wl-paste", "--no-newline", "--type", TEXT_KIND], seconds=60.0)
                for reader in readers:
                    reader.hurried.set()
                cut = []
                for number, (reader, paste) in enumerate(zip(readers, pastes)):
                    ended_ = reader.ended.wait(60)
                    code = paste.wait(30)
                    if not ended_ or code != 0 or reader.taken != copy:
                        cut.append((number, ended_, code, len(reader.taken)))
                self.assertEqual(cut, [], "of the 16 pastes (number, ended, exit, bytes), %d bytes each; "
                                 "the host's log %s" % (len(copy), host.text()[-2000:]))
                # The 17th got all of it or nothing: never a part taken for
                # the whole.
                self.assertIn(seventeenth.stdout, (b"", copy), len(seventeenth.stdout))


if __name__ == "__main__":
    unittest.main()
