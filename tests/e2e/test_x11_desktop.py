"""The host on a real X display (zu-host --desktop=x11 on an Xvfb of the
run's own, which an X client of the tests paints), reached by the Python
viewer through the test gateway and the relay, as a technician reaches a
person's desktop:
1. the frames the viewer decodes (openh264 by ffmpeg, the screen codec by
   the independent Python decoder) are the X server's screen, within the
   codec's error;
2. a change drawn on the display comes in the screen codec's frames as the
   tiles of its rectangle only;
3. a click and typed keys and text reach a program on the display (xev,
   which logs what reaches its window);
4. a display mode the viewer sets is the X server's mode until the video
   channel closes, and then the one before again;
5. with client option 4 it stays after the channel closes;
6. the pointer's image (and its hot spot) is the one set on the display,
   and a new one comes once the pointer moves;
7. where another program puts the pointer (a warp) is where the viewer is
   told it is;
8. a key and a button the viewer holds when its input ends (the
   connection dropped, the channel closed) are let go of at once: the X
   server's keyboard and pointer show nothing held, and the key repeats no
   more;
9. the "minimize" shortcut is the window manager's request for the
   focused program's window (WM_CHANGE_STATE to the root), and types no
   key into it;
10. a tablet proximity without the pen's position leaves the pointer where
   it is, and one after a click presses no button;
11. two viewers hold Control with a key each; one leaves (its connection
   dropped, its input channel closed): the X server lets go of its key
   alone, Control and the other's key staying down until the other leaves
   too;
12. what a viewer holds (b, Shift, the left button) is let go of once it
   goes silent (its machine asleep: the socket left open, nothing read or
   written) while the host still lists it: the X server shows nothing of
   it held and the key repeats no more, while the key another viewer holds
   (and reads on) stays down;
13. two viewers that each set a mode of the display leave it, once both
   channels have closed (in either order), in the mode it had before the
   first of them, and in a mode the person chose since when there is one,
   also one chosen between the two viewers' changes."""

import os
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))

import e2ecase  # noqa: E402
import e2ehost  # noqa: E402
import nvs_decode  # noqa: E402
import qvpchannels  # noqa: E402
import qvpinput  # noqa: E402
import qvpsession  # noqa: E402
import qvpvideo  # noqa: E402
import realservers  # noqa: E402
import xfixture  # noqa: E402
from qvpsession import psnr  # noqa: E402

WIDTH, HEIGHT = 1280, 720
SMALL = (1024, 576)
MEDIUM = (1152, 648)
# A mode the person chooses between two viewers' changes.
CHOSEN = (1088, 612)
VIDEO, INPUT = e2ecase.VIDEO, e2ecase.INPUT
# The change test 2 draws: a rectangle on the 8-pixel tile grid.
CHANGE = (200, 160, 64, 48)
# xev's window.
EVENTS_AT = (100, 100, 400, 300)
# The left Shift key's keysym.
SHIFT_L = 0xFFE1
RED, BLUE = (0xFFFF, 0, 0), (0, 0, 0xFFFF)
GREEN, WHITE = (0, 0xFFFF, 0), (0xFFFF, 0xFFFF, 0xFFFF)


def wait_for(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


class X11DesktopTest(e2ecase.HostRunCase):
    @classmethod
    def setUpClass(cls):
        why = xfixture.available()
        if why:
            realservers.missing(why)
        if not e2ehost.host_program() or not e2ehost.ntool_program():
            realservers.missing("ZU_HOST or NTOOL is not set")
        if qvpsession.numpy is None:
            realservers.missing("python3-numpy missing")
        import shutil
        import tempfile
        cls.ntool = e2ehost.ntool_program()
        cls.work = tempfile.mkdtemp(prefix="zu-e2e-x11-")
        cls.secrets = []
        cls.started = []
        try:
            cls.xserver = xfixture.XServer(cls.work, WIDTH, HEIGHT)
            cls.started.append(cls.xserver)
            cls.painter = xfixture.Painter(cls.xserver.name)
            cls.painter.stop = cls.painter.close
            cls.started.append(cls.painter)
            cls.painter.pattern(WIDTH, HEIGHT)
            cls.original_mode = cls.painter.mode()
            cls.small_mode = cls.painter.add_mode(SMALL[0], SMALL[1], "zu-%dx%d" % SMALL)
            cls.medium_mode = cls.painter.add_mode(MEDIUM[0], MEDIUM[1], "zu-%dx%d" % MEDIUM)
            cls.chosen_mode = cls.painter.add_mode(CHOSEN[0], CHOSEN[1], "zu-%dx%d" % CHOSEN)
            cls.display_id = cls.painter.output()
            cls.tunnel = e2ehost.Tunnel(cls.work)
            cls.started.append(cls.tunnel)
            cls.gateway = e2ehost.Gateway(cls.work, cls.tunnel)
            cls.started.append(cls.gateway)
            cls.host = e2ehost.ZuHost(cls.work, cls.gateway, None, arguments=["--desktop=x11"],
                                      environment={"DISPLAY": cls.xserver.name})
            ready = cls.host.ready()
        except BaseException:
            cls.stop_run()
            shutil.rmtree(cls.work, True)
            raise
        cls.computer_id = ready.computer_id
        cls.code = ready.code
        cls.secrets += [cls.code, e2ecase.access_code_hash(cls.code)]

    # Steps.

    def video(self, viewer, codec, seconds=2.0, options=()):
        """Video of the X display in full, every frame acknowledged for
        `seconds` after the first; the messages so far."""
        def start(info):
            self.assertEqual(info["main"], self.display_id)
            if codec == qvpvideo.CODEC_H264:
                return qvpvideo.start_video(info["main"], (0, 0, WIDTH, HEIGHT), (WIDTH, HEIGHT), quality=0,
                                            codecs=(codec,), h264=(0, 0, 1920, 1080))
            return qvpvideo.start_video(info["main"], (0, 0, WIDTH, HEIGHT), (WIDTH, HEIGHT), codecs=(codec,))
        return qvpsession.stream_video(viewer, VIDEO, start, seconds, codecs=(codec,))

    def session(self):
        viewer = self.connect()
        self.admit(viewer)
        return viewer

    def finish(self, viewer, channels=(VIDEO,)):
        if VIDEO in channels:
            viewer.send_video(VIDEO, qvpvideo.stop_video())
        viewer.end(channels=channels)
        self.host.rows(0)

    # Cases.

    def test_1_frames_are_the_x_servers_screen(self):
        reference = self.painter.luma(WIDTH, HEIGHT)
        for codec in (qvpvideo.CODEC_H264, qvpvideo.CODEC_NVS):
            with self.subTest(codec=codec):
                viewer = self.session()
                messages = self.video(viewer, codec)
                self.assertEqual(viewer.errors(), [])
                self.finish(viewer)
                if codec == qvpvideo.CODEC_H264:
                    path = os.path.join(self.work, "x11.h264")
                    media, frames = qvpsession.h264_stream(messages, path)
                    self.assertEqual((media["attributes"][1], media["attributes"][2]), (WIDTH, HEIGHT))
                    picture = qvpsession.last_h264_picture(path, WIDTH, HEIGHT, self.work)
                else:
                    path = os.path.join(self.work, "x11.nvs")
                    frames = qvpsession.nvs_stream(messages, path)
                    picture = qvpsession.last_nvs_picture(path, WIDTH, HEIGHT, self.work)
                self.assertGreaterEqual(len(frames), 1)
                self.assertGreaterEqual(psnr(picture, reference), 35.0)

    def test_2_a_drawn_change_comes_as_its_rectangle(self):
        viewer = self.session()
        self.video(viewer, qvpvideo.CODEC_NVS)

        def frame_count():
            return len([t for t, _ in viewer.video_messages(VIDEO) if t == qvpvideo.FRAME_DATA])

        # The whole screen has come and been refined: no frame for a while.
        before = frame_count()
        while qvpsession.acknowledge_frames(viewer, VIDEO, 0.7,
                                            until=lambda: frame_count() > before):
            before = frame_count()
        x, y, width, height = CHANGE
        self.painter.fill(x, y, width, height, 0x00FFFF)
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
        self.assertEqual(tiles, inside)

    def test_3_a_click_keys_and_text_reach_a_program(self):
        events = xfixture.EventLog(self.work, self.xserver.name, *EVENTS_AT)
        self.addCleanup(events.stop)
        viewer = self.session()
        self.open_input(viewer)
        self.send_input(viewer, qvpinput.set_display(self.display_id))
        for buttons in (0, 1, 0):
            self.send_input(viewer, qvpinput.mouse(300, 250, buttons=buttons))
        for down in (True, False):
            self.send_input(viewer, qvpinput.keyboard(ord("a"), down))
        # xev reads the keyboard's description, and asks for notices of its
        # changes, when it looks its first key up, and sends that request
        # only once it waits for events again: a Shift typed after the key
        # is read after it. A spare key the host maps for a character
        # before that request is in would stay unknown to xev (NoSymbol).
        self.assertTrue(wait_for(lambda: ("KeyRelease", "a") in events.events()), events.text()[-2000:])
        for down in (True, False):
            self.send_input(viewer, qvpinput.keyboard(SHIFT_L, down))
        self.assertTrue(wait_for(lambda: ("KeyRelease", "Shift_L") in events.events()), events.text()[-2000:])
        self.send_input(viewer, qvpinput.unicode_text("Zu \u00e9!"))
        modifiers = {"Shift_L", "Shift_R", "ISO_Level3_Shift"}

        def typed():
            return [detail for kind, detail in events.events() if kind == "KeyPress" and detail not in modifiers]
        self.assertTrue(wait_for(lambda: len(typed()) >= 6), events.text()[-2000:])
        self.assertEqual(typed(), ["a", "Z", "u", "space", "eacute", "exclam"])
        clicks = [(kind, detail) for kind, detail in events.events() if kind.startswith("Button")]
        self.assertEqual(clicks, [("ButtonPress", (1, 300, 250)), ("ButtonRelease", (1, 300, 250))])
        self.finish(viewer, channels=(INPUT,))

    def mode_session(self, options, size=SMALL, shown=None):
        """A video channel that sets the mode of `size` (the smaller one):
        the viewer, once the X server is in it. The display information
        describes the mode `shown` (the original one) as the current."""
        wanted = {SMALL: self.small_mode, MEDIUM: self.medium_mode}[size]
        viewer = self.session()
        viewer.open_channel(VIDEO, "VIDEO")
        viewer.send_video(VIDEO, qvpvideo.client_hello())
        viewer.send_video(VIDEO, qvpvideo.client_info(options=options))
        infos = viewer.wait_video(VIDEO, qvpvideo.DISPLAY_INFO)
        self.assertTrue(infos)
        info = qvpvideo.read_display_info(infos[0])
        [display] = [d for d in info["displays"] if d["id"] == self.display_id]
        self.assertEqual(display["mode"], shown if shown is not None else self.original_mode[0])
        [mode] = [m for m in display["modes"] if m["pixels"] == size]
        self.assertEqual(mode["id"], wanted)
        viewer.send_video(VIDEO, qvpvideo.set_display_mode(self.display_id, mode["id"], mode["scale"], size))
        self.assertTrue(wait_for(lambda: self.painter.mode() == (wanted,) + size), self.painter.mode())
        self.assertEqual(self.painter.root_size(), size)
        return viewer

    def told_mode(self, viewer, seen, mode):
        """Whether a display information after the first `seen` video
        messages describes `mode` as the display's current one."""
        for kind, body in viewer.video_messages(VIDEO)[seen:]:
            if kind == qvpvideo.DISPLAY_INFO:
                info = qvpvideo.read_display_info(body)
                if any(d["id"] == self.display_id and d["mode"] == mode for d in info["displays"]):
                    return True
        return False

    def close_video(self, viewer):
        """Closes the viewer's video channel and waits for the answer to a
        ping sent after it: the host has stopped the channel by then."""
        viewer.close_channel(VIDEO)
        pongs = len(viewer.bodies(qvpchannels.CODES["Pong"]))
        viewer.send_command(qvpchannels.CODES["Ping"])
        self.assertTrue(viewer.read_until(lambda: len(viewer.bodies(qvpchannels.CODES["Pong"])) > pongs, 30.0),
                        "no pong")

    def test_4_a_mode_the_viewer_sets_lasts_until_the_channel_closes(self):
        viewer = self.mode_session(())
        # Still in it while the channel is open.
        viewer.read_until(lambda: False, 0.5)
        self.assertEqual(self.painter.mode()[0], self.small_mode)
        viewer.close_channel(VIDEO)
        self.assertTrue(wait_for(lambda: self.painter.mode() == self.original_mode), self.painter.mode())
        self.assertEqual(self.painter.root_size(), (WIDTH, HEIGHT))
        self.finish(viewer, channels=())

    def test_5_with_client_option_4_the_mode_stays_after_the_channel(self):
        try:
            viewer = self.mode_session((4,))
            viewer.close_channel(VIDEO)
            self.finish(viewer, channels=())
            # Nothing puts it back: no change comes within a while.
            self.assertFalse(wait_for(lambda: self.painter.mode()[0] != self.small_mode, 2.0), self.painter.mode())
        finally:
            self.painter.set_mode(*self.original_mode)

    def test_6_the_pointers_image_is_the_displays(self):
        self.painter.set_cursor(RED, BLUE, 3, 5)
        viewer = self.session()
        self.video(viewer, qvpvideo.CODEC_NVS, seconds=0.5)
        cursors = qvpvideo.CursorCache()

        def images():
            out = []
            for kind, fields in viewer.video_messages(VIDEO):
                if kind == qvpvideo.NEW_CURSOR_IMAGE:
                    out.append(qvpvideo.read_new_cursor_image(fields))
                cursors.apply(kind, fields)
            return out
        # The host may have sent the pointer it read before the test set its
        # own (the server's default): the one judged is the one set.
        def ours():
            return [image for image in images() if image["hotspot"] == (3, 5)]
        self.assertTrue(viewer.read_until(ours, 10.0),
                        [(image["width"], image["height"], image["hotspot"]) for image in images()])
        first = ours()[0]
        self.assertEqual((first["width"], first["height"]), (16, 16))
        self.assertEqual(self.rgba(first, 2, 2), (255, 0, 0, 255))
        self.assertEqual(self.rgba(first, 12, 2), (0, 0, 255, 255))
        self.assertEqual(self.rgba(first, 12, 14)[3], 0)

        # A new pointer, shown once the pointer moves: the viewer moves it
        # to and fro until the new one comes.
        self.painter.set_cursor(GREEN, WHITE, 8, 8)
        self.open_input(viewer)
        self.send_input(viewer, qvpinput.set_display(self.display_id))
        deadline = time.monotonic() + 10.0
        moves = 0
        while images()[-1]["hotspot"] != (8, 8) and time.monotonic() < deadline:
            self.send_input(viewer, qvpinput.mouse(640 + moves % 2, 360))
            moves += 1
            qvpsession.acknowledge_frames(viewer, VIDEO, 0.1)
        second = images()[-1]
        self.assertEqual(second["hotspot"], (8, 8))
        self.assertEqual(self.rgba(second, 2, 2), (0, 255, 0, 255))
        self.finish(viewer, channels=(VIDEO, INPUT))

    def test_7_a_pointer_another_program_moves_reaches_the_viewer(self):
        viewer = self.session()
        self.video(viewer, qvpvideo.CODEC_NVS, seconds=0.5)

        def locations():
            return [qvpvideo.read_cursor_location(fields) for kind, fields in viewer.video_messages(VIDEO)
                    if kind == qvpvideo.CURSOR_LOCATION]
        # A warp, as xdotool's mousemove makes: the server reports no raw
        # motion for it.
        for x, y in ((432, 210), (700, 500)):
            self.painter.root.warp_pointer(x, y)
            self.painter.display.sync()
            self.assertTrue(qvpsession.acknowledge_frames(viewer, VIDEO, 10.0, until=lambda: (x, y) in locations()),
                            locations()[-5:])
        self.finish(viewer)

    # Held input, the shortcut and the tablet.

    def x_state(self, keysym):
        """Whether the X server has the key of `keysym` down, and the
        buttons it has down (the pointer's mask)."""
        display = self.painter.display
        keycode = display.keysym_to_keycode(keysym)
        keys = display.query_keymap()
        pointer = self.painter.root.query_pointer()
        buttons = pointer.mask & (xfixture.X.Button1Mask | xfixture.X.Button2Mask | xfixture.X.Button3Mask)
        return bool(keys[keycode // 8] & (1 << (keycode % 8))), buttons

    def test_8_what_the_viewer_holds_is_let_go_when_its_input_ends(self):
        for ending in ("the connection drops", "the channel closes"):
            with self.subTest(ending=ending):
                events = xfixture.EventLog(self.work, self.xserver.name, *EVENTS_AT)
                try:
                    viewer = self.session()
                    self.open_input(viewer)
                    self.send_input(viewer, qvpinput.set_display(self.display_id))
                    self.send_input(viewer, qvpinput.mouse(300, 250, buttons=1))
                    self.send_input(viewer, qvpinput.keyboard(ord("a"), True))

                    def presses():
                        return len([1 for kind, detail in events.events() if (kind, detail) == ("KeyPress", "a")])
                    # Held: the server's auto-repeat types it again and
                    # again. The viewer reads meanwhile, as one that is
                    # there does (a silent one has its input let go of).
                    self.assertTrue(viewer.read_until(lambda: presses() >= 3, 10.0), events.text()[-2000:])
                    self.assertEqual(self.x_state(ord("a")), (True, xfixture.X.Button1Mask))
                    if ending == "the connection drops":
                        viewer.close()
                    else:
                        viewer.close_channel(INPUT)
                    self.assertTrue(wait_for(lambda: self.x_state(ord("a")) == (False, 0), 5.0),
                                    self.x_state(ord("a")))
                    # xev saw both let go of.
                    self.assertTrue(wait_for(lambda: [kind for kind, detail in events.events()
                                                      if detail == "a"][-1] == "KeyRelease"), events.text()[-2000:])
                    self.assertEqual([kind for kind, _ in events.events() if kind.startswith("Button")],
                                     ["ButtonPress", "ButtonRelease"])
                    # No more repeats once it is up.
                    typed = presses()
                    time.sleep(0.6)
                    self.assertEqual(presses(), typed)
                    if ending == "the channel closes":
                        self.finish(viewer, channels=())
                    else:
                        self.host.rows(0)
                finally:
                    events.stop()

    def test_9_minimize_is_the_window_managers_request(self):
        events = xfixture.EventLog(self.work, self.xserver.name, *EVENTS_AT)
        self.addCleanup(events.stop)
        outer = int(re.search(r"Outer window is (0x[0-9a-f]+)", events.text()).group(1), 16)
        # The test's client hears what is asked of a window manager.
        self.painter.root.change_attributes(event_mask=xfixture.X.SubstructureNotifyMask)
        self.painter.display.sync()
        change_state = self.painter.display.intern_atom("WM_CHANGE_STATE")
        viewer = self.session()
        self.open_input(viewer)
        self.send_input(viewer, qvpinput.set_display(self.display_id))
        # The focus follows the pointer: the pointer over xev's window.
        self.send_input(viewer, qvpinput.mouse(300, 250))
        self.assertTrue(wait_for(lambda: getattr(self.painter.root.query_pointer().child, "id", 0) == outer))
        self.send_input(viewer, qvpinput.shortcut("minimize"))
        asked = []
        deadline = time.monotonic() + 10
        while not asked and time.monotonic() < deadline:
            while self.painter.display.pending_events():
                event = self.painter.display.next_event()
                if event.type == xfixture.X.ClientMessage and event.client_type == change_state:
                    asked.append((event.window.id, event.data[1][0]))
            time.sleep(0.02)
        self.painter.root.change_attributes(event_mask=0)
        self.painter.display.sync()
        # IconicState (3) for xev's own window.
        self.assertEqual(asked, [(outer, 3)])
        # Nothing was typed into it (the Mac's Command+M would be Alt+M here).
        time.sleep(0.3)
        self.assertEqual([e for e in events.events() if e[0].startswith("Key")], [])
        self.finish(viewer, channels=(INPUT,))

    def test_10_a_proximity_without_position_leaves_the_pointer(self):
        events = xfixture.EventLog(self.work, self.xserver.name, *EVENTS_AT)
        self.addCleanup(events.stop)
        viewer = self.session()
        self.open_input(viewer)
        self.send_input(viewer, qvpinput.set_display(self.display_id))
        for buttons in (0, 1, 0):
            self.send_input(viewer, qvpinput.mouse(300, 250, buttons=buttons))
        self.send_input(viewer, qvpinput.tablet_proximity(True))
        # A key after it reaches xev only once the proximity has been played.
        for down in (True, False):
            self.send_input(viewer, qvpinput.keyboard(ord("b"), down))
        self.assertTrue(wait_for(lambda: ("KeyRelease", "b") in events.events()), events.text()[-2000:])
        pointer = self.painter.root.query_pointer()
        self.assertEqual((pointer.root_x, pointer.root_y), (300, 250))
        # With a position the pointer goes there; the press it repeats after
        # the click is no press.
        self.send_input(viewer, qvpinput.tablet_proximity(True, position=(320, 260)))
        self.assertTrue(wait_for(lambda: (self.painter.root.query_pointer().root_x,
                                          self.painter.root.query_pointer().root_y) == (320, 260)))
        time.sleep(0.3)
        clicks = [(kind, detail) for kind, detail in events.events() if kind.startswith("Button")]
        self.assertEqual(clicks, [("ButtonPress", (1, 300, 250)), ("ButtonRelease", (1, 300, 250))])
        self.assertEqual(self.x_state(ord("b"))[1], 0)
        self.finish(viewer, channels=(INPUT,))

    def test_11_what_another_viewer_holds_stays_down_when_one_leaves(self):
        control_l = 0xFFE3

        def down(*keysyms):
            """The keysyms whose keys the X server has down."""
            display = self.painter.display
            keys = display.query_keymap()
            codes = {keysym: display.keysym_to_keycode(keysym) for keysym in keysyms}
            return {keysym for keysym, code in codes.items() if keys[code // 8] & (1 << (code % 8))}

        watched = (control_l, ord("a"), ord("c"), ord("x"))
        for ending in ("the connection drops", "the channel closes"):
            with self.subTest(ending=ending):
                events = xfixture.EventLog(self.work, self.xserver.name, *EVENTS_AT)
                try:
                    leaving = self.connect("viewer-leaving")
                    self.admit(leaving)
                    staying = self.connect("viewer-staying")
                    self.admit(staying)
                    for viewer in (leaving, staying):
                        self.open_input(viewer)
                        self.send_input(viewer, qvpinput.set_display(self.display_id))
                    # The pointer over xev's window: the focus follows it.
                    self.send_input(leaving, qvpinput.mouse(300, 250))
                    for viewer, key in ((leaving, "a"), (staying, "c")):
                        self.send_input(viewer, qvpinput.keyboard(control_l, True))
                        self.send_input(viewer, qvpinput.keyboard(ord(key), True))
                    self.assertTrue(wait_for(lambda: down(*watched) == {control_l, ord("a"), ord("c")}),
                                    down(*watched))
                    if ending == "the connection drops":
                        leaving.close()
                    else:
                        leaving.close_channel(INPUT)
                    self.assertTrue(wait_for(lambda: ord("a") not in down(*watched), 5.0), down(*watched))
                    # A key the staying viewer types reaches the server after
                    # everything the leaving one's release played.
                    for pressed in (True, False):
                        self.send_input(staying, qvpinput.keyboard(ord("x"), pressed))
                    self.assertTrue(wait_for(lambda: ("KeyRelease", "x") in events.events()), events.text()[-2000:])
                    self.assertEqual(down(*watched), {control_l, ord("c")})
                    self.assertNotIn(("KeyRelease", "Control_L"), events.events())
                    if ending == "the channel closes":
                        leaving.end()
                    staying.end(channels=(INPUT,))
                    self.assertTrue(wait_for(lambda: not down(*watched), 5.0), down(*watched))
                    # Let go of once, by the viewer that stayed.
                    kinds = [kind for kind, detail in events.events() if detail == "Control_L"]
                    self.assertEqual((kinds.count("KeyRelease"), kinds[-1]), (1, "KeyRelease"), kinds)
                    self.host.rows(0)
                finally:
                    events.stop()

    def test_12_what_a_silent_viewer_holds_is_let_go_while_another_keeps_its_own(self):
        events = xfixture.EventLog(self.work, self.xserver.name, *EVENTS_AT)
        self.addCleanup(events.stop)
        staying = self.connect("viewer-staying")
        self.admit(staying)
        self.open_input(staying)
        self.send_input(staying, qvpinput.set_display(self.display_id))
        self.send_input(staying, qvpinput.keyboard(ord("x"), True))
        self.assertTrue(staying.read_until(lambda: self.x_state(ord("x"))[0], 30.0))

        silent = self.connect("viewer-silent")
        self.admit(silent)
        self.open_input(silent)
        self.send_input(silent, qvpinput.set_display(self.display_id))
        self.send_input(silent, qvpinput.mouse(300, 250, buttons=1))
        self.send_input(silent, qvpinput.keyboard(SHIFT_L, True))
        self.send_input(silent, qvpinput.keyboard(ord("b"), True))

        def presses():
            return len([1 for kind, detail in events.events() if (kind, detail) == ("KeyPress", "B")])

        def both_read(condition, seconds):
            """Both viewers read (and acknowledge) until `condition()`."""
            deadline = time.monotonic() + seconds
            while not condition() and time.monotonic() < deadline:
                silent.read_once(0.02)
                staying.read_once(0.02)
            return condition()

        def held():
            return self.x_state(ord("b")), self.x_state(SHIFT_L)[0], self.x_state(ord("x"))[0]
        # Held: the X server repeats the B into xev's window; the silent
        # viewer-to-be has acknowledged, as a viewer that is there does.
        self.assertTrue(both_read(lambda: presses() >= 3 and silent.acks_sent > 0, 30.0), events.text()[-2000:])
        self.assertEqual(held(), ((True, xfixture.X.Button1Mask), True, True))
        self.assertEqual(len(self.host.latest().rows), 2)

        # The silent viewer's machine sleeps: nothing from it from here on,
        # its connection open. The other one reads on.
        silent_since = time.monotonic()
        self.assertTrue(staying.read_until(lambda: held() == ((False, 0), False, True), 60.0), held())
        print("\nsilent viewer: b, Shift and the button let go of %.2f s after its last read, %d B typed"
              % (time.monotonic() - silent_since, presses()), file=sys.stderr)
        self.assertEqual(len(self.host.latest().rows), 2)
        self.assertEqual([kind for kind, _ in events.events() if kind.startswith("Button")],
                         ["ButtonPress", "ButtonRelease"])
        self.assertEqual([kind for kind, detail in events.events() if detail in ("b", "B")][-1], "KeyRelease")
        typed = presses()
        staying.read_until(lambda: False, 0.6)
        self.assertEqual(presses(), typed)
        self.assertTrue(self.x_state(ord("x"))[0])

        self.send_input(staying, qvpinput.keyboard(ord("x"), False))
        self.assertTrue(staying.read_until(lambda: not self.x_state(ord("x"))[0], 30.0))
        staying.end(channels=(INPUT,))
        silent.close()
        self.host.rows(0)

    def test_13_two_viewers_leave_the_mode_the_display_had(self):
        original = self.original_mode
        small, medium = (self.small_mode,) + SMALL, (self.medium_mode,) + MEDIUM
        chosen = (self.chosen_mode,) + CHOSEN
        cases = [
            # (which closes first, a mode the person chooses between the
            # two viewers' changes, one the person chooses before the last
            # close, the display's mode once the first has closed, and at
            # the end)
            ("the first", None, None, medium, original),
            ("the second", None, None, medium, original),
            ("the first", None, small, medium, small),
            # The person's choice between the changes is the mode to put
            # back: the first viewer's change is gone with it.
            ("the first", chosen, None, medium, chosen),
            ("the second", chosen, None, chosen, chosen),
        ]
        for first_closes, between, before_last, after_first, expected in cases:
            with self.subTest(first_closes=first_closes, between=between, before_last=before_last):
                try:
                    one = self.mode_session((), SMALL)
                    if between:
                        self.choose(one, between)
                    two = self.mode_session((), MEDIUM, shown=between[0] if between else self.small_mode)
                    earlier, later = (one, two) if first_closes == "the first" else (two, one)
                    self.close_video(earlier)
                    self.assertTrue(wait_for(lambda: self.painter.mode() == after_first), self.painter.mode())
                    if before_last:
                        self.choose(later, before_last)
                    self.close_video(later)
                    self.assertTrue(wait_for(lambda: self.painter.mode() == expected), self.painter.mode())
                    self.assertEqual(self.painter.root_size(), expected[1:])
                    one.end(channels=())
                    self.finish(two, channels=())
                finally:
                    self.close_viewers()
                    if self.painter.mode() != original:
                        self.painter.set_mode(*original)

    def choose(self, viewer, mode):
        """The person sets `mode` (id, width, height) with RandR while
        `viewer` watches; answers once the host has told the viewer of it
        (on a busy machine the X server's notice may come to the host later
        than the change is seen here)."""
        told = len(viewer.video_messages(VIDEO))
        self.painter.set_mode(*mode)
        self.assertTrue(wait_for(lambda: self.painter.mode() == mode), self.painter.mode())
        self.assertTrue(viewer.read_until(lambda: self.told_mode(viewer, told, mode[0]), 60.0),
                        "the viewer was not told of the mode the person chose")

    @staticmethod
    def rgba(image, x, y):
        """The cursor pixel's (r, g, b, a) whatever its format (2: B, G, R,
        A; 0: R, G, B, A)."""
        at = (y * image["width"] + x) * 4
        pixel = image["pixels"][at:at + 4]
        if image["format"] == 2:
            return (pixel[2], pixel[1], pixel[0], pixel[3])
        return tuple(pixel)


if __name__ == "__main__":
    unittest.main()
