"""The host in a GNOME session on Wayland (zu-host with no --desktop option
in a session of the run's own: a private session bus, PipeWire with
wireplumber and pipewire-pulse, a headless mutter), reached by the Python
viewer through the test gateway and the relay:
1. a key and a button a viewer holds when its input ends (the connection
   dropped, the channel closed) are let go of at once, while another
   viewer keeps the remote-desktop session open: a Wayland program (wev)
   sees them released;
2. the viewer's sound goes on, with no error, while the person picks
   another default output and while the sink captured is removed
   (PipeWire's PulseAudio server ends the capture each time, which may not
   move): the viewer hears what the new default output plays each time;
3. two viewers hold Control with a key each; one leaves (its connection
   dropped, its input channel closed): wev sees its key let go of alone,
   Control and the other's key staying down until the other leaves too;
4. a key and a button a viewer holds are let go of once it goes silent
   (its machine asleep: the socket left open, nothing read or written),
   while the host still lists it: wev sees them released, and the key
   another viewer holds stays pressed;
5. while the sound server names, as the default output, a sink it does
   not have (PipeWire's between two defaults), a listening viewer hears on
   what it heard, and a viewer asking for the sound then gets it (not "no
   sound device") and follows the output the server names next."""

import os
import re
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import e2ecase  # noqa: E402
import e2ehost  # noqa: E402
import gnomefixture  # noqa: E402
import pulsefixture  # noqa: E402
import qvpinput  # noqa: E402
import qvpsession  # noqa: E402
import qvpvideo  # noqa: E402
import realservers  # noqa: E402

WIDTH, HEIGHT = 1280, 720
VIDEO, INPUT = e2ecase.VIDEO, e2ecase.INPUT
CLIPBOARD, SOUND = 2, 3
# Linux's code of the left button, as wev names it.
BUTTON_LEFT = 272


def wait_for(condition, seconds=10.0, step=0.02):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def reading(viewers, condition, seconds):
    """The viewers read (and acknowledge), as viewers that are there do,
    until `condition()` holds; whether it came to hold."""
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        for viewer in viewers:
            viewer.read_once(0.02)
    return condition()


def key_states(events, name):
    """The states ("pressed", "released") of each event of the key whose
    keysym is `name`, in order, as wev logged them."""
    return re.findall(r"\] key: serial: \d+; time: \d+; key: \d+; state: \d \((\w+)\)\n\s+sym: " + re.escape(name)
                      + r"\s", events.text())


class GnomeInputAndSoundTest(e2ecase.HostRunCase):
    @classmethod
    def setUpClass(cls):
        why = gnomefixture.available()
        if why:
            realservers.missing(why)
        if not e2ehost.host_program() or not e2ehost.ntool_program():
            realservers.missing("ZU_HOST or NTOOL is not set")
        if qvpsession.numpy is None:
            realservers.missing("python3-numpy missing")
        cls.ntool = e2ehost.ntool_program()
        cls.work = tempfile.mkdtemp(prefix="zu-e2e-gnome-input-")
        cls.secrets = []
        cls.started = []
        try:
            cls.gnome = gnomefixture.GnomeSession(cls.work, WIDTH, HEIGHT)
            cls.started.append(cls.gnome)
            cls.tunnel = e2ehost.Tunnel(cls.work)
            cls.started.append(cls.tunnel)
            cls.gateway = e2ehost.Gateway(cls.work, cls.tunnel)
            cls.started.append(cls.gateway)
            cls.host = e2ehost.ZuHost(cls.work, cls.gateway, None, environment=cls.gnome.host_environment())
            ready = cls.host.ready()
        except BaseException:
            cls.stop_run()
            shutil.rmtree(cls.work, True)
            raise
        cls.computer_id = ready.computer_id
        cls.code = ready.code
        cls.secrets += [cls.code, e2ecase.access_code_hash(cls.code)]

    def session(self, machineuid):
        viewer = self.connect(machineuid)
        self.admit(viewer)
        return viewer

    def main_display(self, viewer):
        viewer.open_channel(VIDEO, "VIDEO")
        viewer.send_video(VIDEO, qvpvideo.client_hello())
        viewer.send_video(VIDEO, qvpvideo.client_info())
        infos = viewer.wait_video(VIDEO, qvpvideo.DISPLAY_INFO)
        self.assertTrue(infos)
        return qvpvideo.read_display_info(infos[0])["main"]

    def remote_desktop_open(self):
        text = self.host.text()
        return text.count("remote-desktop session opened") > text.count("remote-desktop session closed")

    def staying_with_wev(self, machineuid):
        """A viewer that holds the remote-desktop session open (its
        clipboard channel), and with it mutter's virtual keyboard and
        pointer, and wev started after them, which has both: the viewer,
        wev's log and a point inside wev's window."""
        staying = self.session(machineuid)
        self.open_channel(staying, CLIPBOARD, "CLIPBOARD")
        self.assertTrue(wait_for(self.remote_desktop_open, 30.0))
        events, inside = self.event_window()
        return staying, events, inside

    def event_window(self):
        """wev, started now, and a point inside its window."""
        before = self.gnome.screenshot(WIDTH, HEIGHT)
        events = gnomefixture.EventLog(self.gnome, self.work)
        self.addCleanup(events.stop)
        self.assertIn("xdg_toplevel", events.text())

        def window():
            changed = (self.gnome.screenshot(WIDTH, HEIGHT) != before).any(axis=2).nonzero()
            return changed if len(changed[0]) > 100 * 100 else None
        self.assertTrue(wait_for(window))
        rows, columns = window()
        return events, ((int(columns.min()) + int(columns.max())) // 2, (int(rows.min()) + int(rows.max())) // 2)

    def input_session(self, machineuid):
        """A viewer with the input channel open and the main display
        chosen (its video channel open for the display's number)."""
        viewer = self.session(machineuid)
        display = self.main_display(viewer)
        self.open_input(viewer)
        self.send_input(viewer, qvpinput.set_display(display))
        return viewer

    def test_1_what_a_leaving_viewer_holds_is_let_go_while_another_stays(self):
        staying, events, inside = self.staying_with_wev("viewer-staying")

        for round_number, ending in enumerate(("the connection drops", "the channel closes")):
            with self.subTest(ending=ending):
                viewer = self.input_session("viewer-leaving-%d" % round_number)
                self.send_input(viewer, qvpinput.mouse(inside[0], inside[1]))
                self.send_input(viewer, qvpinput.mouse(inside[0], inside[1], buttons=1))
                self.send_input(viewer, qvpinput.keyboard(ord("a"), True))
                held = (["pressed", "released"] * round_number + ["pressed"],
                        [(BUTTON_LEFT, "pressed"), (BUTTON_LEFT, "released")] * round_number
                        + [(BUTTON_LEFT, "pressed")])
                self.assertTrue(reading((viewer, staying),
                                        lambda: (key_states(events, "a"), events.buttons()) == held, 30.0),
                                events.text()[-2000:])
                if ending == "the connection drops":
                    viewer.close()
                else:
                    viewer.close_channel(INPUT)
                # At once: well inside the session's 10 s linger, which the
                # staying viewer's clipboard holds off anyway.
                let_go = (held[0] + ["released"], held[1] + [(BUTTON_LEFT, "released")])
                self.assertTrue(reading((staying,), lambda: (key_states(events, "a"), events.buttons()) == let_go,
                                        5.0), events.text()[-2000:])
                if ending == "the channel closes":
                    viewer.send_video(VIDEO, qvpvideo.stop_video())
                    viewer.end(channels=(VIDEO,))
                self.host.rows(1)
        staying.end(channels=(CLIPBOARD,))
        self.host.rows(0)

    def test_4_what_a_silent_viewer_holds_is_let_go_while_another_keeps_its_own(self):
        # As in the first case, the viewer that stays holds the
        # remote-desktop session open (its clipboard channel); wev, started
        # after it, has mutter's virtual keyboard and pointer.
        staying = self.session("viewer-staying")
        self.open_channel(staying, CLIPBOARD, "CLIPBOARD")
        self.assertTrue(reading((staying,), self.remote_desktop_open, 30.0))
        events, inside = self.event_window()
        silent = self.session("viewer-silent")
        display = self.main_display(silent)
        self.open_input(silent)
        self.send_input(silent, qvpinput.set_display(display))
        self.send_input(silent, qvpinput.mouse(inside[0], inside[1]))
        self.send_input(silent, qvpinput.mouse(inside[0], inside[1], buttons=1))
        self.send_input(silent, qvpinput.keyboard(ord("b"), True))
        before = events.buttons()
        self.assertTrue(reading((silent, staying), lambda: key_states(events, "b") == ["pressed"]
                                and events.buttons()[-1:] == [(BUTTON_LEFT, "pressed")], 30.0),
                        events.text()[-2000:])
        before = events.buttons()
        self.open_input(staying)
        self.send_input(staying, qvpinput.set_display(display))
        self.send_input(staying, qvpinput.keyboard(ord("x"), True))
        # Both held, and the silent viewer has acknowledged as a viewer that
        # is there does.
        self.assertTrue(reading((silent, staying), lambda: key_states(events, "x") == ["pressed"]
                                and silent.acks_sent > 0, 30.0), events.text()[-2000:])

        # The silent viewer's machine sleeps: nothing from it from here on,
        # its connection open. The other one reads on.
        self.assertTrue(reading((staying,), lambda: key_states(events, "b") == ["pressed", "released"]
                                and events.buttons()[len(before):] == [(BUTTON_LEFT, "released")], 60.0),
                        events.text()[-2000:])
        self.assertEqual(len(self.host.latest().rows), 2)
        self.assertEqual(key_states(events, "x"), ["pressed"])

        self.send_input(staying, qvpinput.keyboard(ord("x"), False))
        self.assertTrue(reading((staying,), lambda: key_states(events, "x") == ["pressed", "released"], 30.0))
        staying.end(channels=(CLIPBOARD, INPUT))
        silent.close()
        self.host.rows(0)

    def test_2_the_sound_follows_the_default_output_and_outlives_its_removal(self):
        changes = pulsefixture.OutputChanges(self.gnome.environment, self.work, "zu_follow")
        self.addCleanup(changes.stop)
        viewer = self.session("viewer-listening")
        self.open_channel(viewer, SOUND, "SOUND")
        sound = e2ecase.OpusSound(viewer, SOUND)
        changes.check(self, sound)
        viewer.end(channels=(SOUND,))
        self.host.rows(0)

    def test_3_what_another_viewer_holds_stays_down_when_one_leaves(self):
        # Each key's last state in wev: "pressed" while it is down.
        control_l = 0xFFE3
        staying, events, inside = self.staying_with_wev("viewer-holding")

        def last_states():
            return {name: (key_states(events, name) or [None])[-1] for name in ("Control_L", "a", "c")}
        staying_input = False
        for round_number, ending in enumerate(("the connection drops", "the channel closes")):
            with self.subTest(ending=ending):
                leaving = self.input_session("viewer-leaving-%d" % round_number)
                # A click in wev's window gives it the keyboard's focus.
                for buttons in (0, 1, 0):
                    self.send_input(leaving, qvpinput.mouse(inside[0], inside[1], buttons=buttons))
                if not staying_input:
                    self.open_input(staying)
                    staying_input = True
                for viewer, key in ((leaving, "a"), (staying, "c")):
                    self.send_input(viewer, qvpinput.keyboard(control_l, True))
                    self.send_input(viewer, qvpinput.keyboard(ord(key), True))
                held = {"Control_L": "pressed", "a": "pressed", "c": "pressed"}
                self.assertTrue(wait_for(lambda: last_states() == held, 30.0), events.text()[-2000:])
                if ending == "the connection drops":
                    leaving.close()
                else:
                    leaving.close_channel(INPUT)
                self.assertTrue(wait_for(lambda: last_states()["a"] == "released", 5.0), events.text()[-2000:])
                # A key the staying viewer types reaches wev after everything
                # the leaving one's release played.
                typed = len(key_states(events, "x"))
                for down in (True, False):
                    self.send_input(staying, qvpinput.keyboard(ord("x"), down))
                self.assertTrue(wait_for(lambda: len(key_states(events, "x")) >= typed + 2), events.text()[-2000:])
                self.assertEqual(last_states(), {"Control_L": "pressed", "a": "released", "c": "pressed"})
                # The staying viewer lets go of its own.
                for keysym in (ord("c"), control_l):
                    self.send_input(staying, qvpinput.keyboard(keysym, False))
                self.assertTrue(wait_for(lambda: set(last_states().values()) == {"released"}, 5.0),
                                events.text()[-2000:])
                if ending == "the channel closes":
                    leaving.send_video(VIDEO, qvpvideo.stop_video())
                    leaving.end(channels=(VIDEO,))
                self.host.rows(1)
        staying.end(channels=(CLIPBOARD, INPUT))
        self.host.rows(0)

    def test_5_the_sound_goes_on_while_the_server_names_no_default_it_has(self):
        changes = pulsefixture.OutputChanges(self.gnome.environment, self.work, "zu_between")
        self.addCleanup(changes.stop)
        changes.pactl("set-default-sink", changes.second)
        listening = self.session("viewer-listening")
        self.open_channel(listening, SOUND, "SOUND")
        sound = e2ecase.OpusSound(listening, SOUND)

        # The players move with the default output (as the person's
        # programs do), so both tones are heard until `second` goes.
        def hears(sound, tone, silent=None, seconds=2.5):
            """`tone` heard in the last of `seconds` more of sound, and
            `silent` not, with no error."""
            start = len(sound.samples)
            self.assertTrue(sound.receive_until(lambda: len(sound.samples) > start + 1 and sound.samples[-1].time_stamp
                                                - sound.samples[start].time_stamp >= seconds, seconds + 30.0),
                            "the sound stopped (errors %r)" % sound.errors())
            self.assertEqual(sound.errors(), [])
            levels = changes.levels(sound.samples[start:])
            heard, quiet = changes.heard_and_quiet(levels)
            self.assertIn(tone, heard, levels)
            if silent:
                self.assertIn(silent, quiet, levels)
        hears(sound, changes.SECOND_TONE)

        changes.name_unlisted_default()
        # pactl is a program started each time: asked twice a second.
        self.assertTrue(wait_for(lambda: changes.default_sink() not in (changes.first, changes.second), 30.0, 0.5),
                        changes.default_sink())
        noted = "names no output it lists as the default (@DEFAULT_SINK@); sharing %s meanwhile" % changes.second
        # Once the host has read it (and said what it shares meanwhile).
        reading((listening,), lambda: noted in self.host.text(), 30.0)
        hears(sound, changes.SECOND_TONE)
        listening.end(channels=(SOUND,))

        asking = self.session("viewer-asking")
        self.open_channel(asking, SOUND, "SOUND")
        sound = e2ecase.OpusSound(asking, SOUND)
        hears(sound, changes.SECOND_TONE)
        self.assertIn(changes.default_sink(), ("@DEFAULT_SINK@", changes.first + "_nowhere"))
        self.assertEqual(self.host.text().count(noted), 1)

        # `second` is unplugged: the server names `first` again, and what
        # the viewer hears comes from there, `second`'s player gone.
        changes.remove_second()
        self.assertTrue(wait_for(lambda: changes.default_sink() == changes.first, 30.0, 0.5), changes.default_sink())
        hears(sound, changes.FIRST_TONE, changes.SECOND_TONE)
        asking.end(channels=(SOUND,))
        self.host.rows(0)


if __name__ == "__main__":
    import unittest
    unittest.main()
