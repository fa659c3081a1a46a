"""What a person's own X session does under a streaming viewer (zu-host
--desktop=x11 on an Xvfb of the run's own, with a PulseAudio daemon of the
run's own as the session's sound server), through the test gateway and the
relay; each case runs a host of its own:
1. the X server goes away (the person logs out): the viewer is sent the
   error that says why before its connection closes, the host says so in
   its log and on standard error, the gateway is told the host ends as a
   normal quit tells it, and the host ends with status 1;
2. the sound server is stopped and started again under a viewer hearing a
   tone: the viewer is told at once that the sound failed, the host does
   not log the failure slice after slice, and once the server is back a
   new sound channel hears the tone again (the host looks for the server
   every second);
3. the host is sent SIGTERM while a viewer holds b, Shift and the left
   button on the display: all three go up before the session's delayed
   stop, while the viewer's connection is still up (the X server shows
   nothing held, the key repeats no more into xev's window), the viewer is
   told why, and the host ends with status 0."""

import json
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import e2ecase  # noqa: E402
import e2ehost  # noqa: E402
import pulsefixture  # noqa: E402
import qvpinput  # noqa: E402
import qvpsession  # noqa: E402
import qvpsound  # noqa: E402
import qvpvideo  # noqa: E402
import realservers  # noqa: E402
import xfixture  # noqa: E402
from qvpviewer import ConnectionClosed  # noqa: E402

WIDTH, HEIGHT = 640, 480
VIDEO = e2ecase.VIDEO
SOUND, SOUND_AGAIN = 3, 5
TONE = 997  # Hz: a period off the 48 kHz sample grid (see qvpsound.tone_heard)
AMPLITUDE = 0.5
NO_USER_LOGGED_ON = -10119
SIGTERM = (-10135, "host terminated by SIGTERM")
SHIFT_L = 0xFFE1
# xev's window.
EVENTS_AT = (100, 100, 400, 300)


class SessionRun(unittest.TestCase):
    """An Xvfb, the tunnel service and the gateway; the host is started by
    each case (`start_host`) and stopped by the cleanup if still there."""

    def setUp(self):
        why = xfixture.available()
        if why:
            realservers.missing(why)
        if not e2ehost.host_program() or not e2ehost.ntool_program():
            realservers.missing("ZU_HOST or NTOOL is not set")
        self.work = tempfile.mkdtemp(prefix="zu-e2e-x11-session-")
        if not os.environ.get("ZU_KEEP_E2E"):
            self.addCleanup(shutil.rmtree, self.work, True)
        self.xserver = xfixture.XServer(self.work, WIDTH, HEIGHT)
        self.addCleanup(self.xserver.stop)
        self.tunnel = e2ehost.Tunnel(self.work)
        self.addCleanup(self.tunnel.stop)
        self.gateway = e2ehost.Gateway(self.work, self.tunnel)
        self.addCleanup(self.gateway.stop)
        self.viewers = []
        self.addCleanup(lambda: [viewer.close() for viewer in self.viewers])

    def start_host(self, sound_server):
        host = e2ehost.ZuHost(self.work, self.gateway, None, arguments=["--desktop=x11"],
                              environment={"DISPLAY": self.xserver.name, "PULSE_SERVER": sound_server})
        self.addCleanup(lambda: host.process.poll() is None and e2ehost.stop_process(host.process))
        ready = host.ready()
        return host, ready.computer_id, ready.code

    def session(self, computer_id, code):
        grant, path = e2ecase.qvprelay.connect(self.gateway.url, computer_id, "viewer-1")
        viewer = e2ecase.VideoViewer(sock=path.sock)
        self.viewers.append(viewer)
        viewer.grant = grant
        viewer.hello()
        self.assertEqual(viewer.authenticate(code)[0], 0)
        self.assertEqual(viewer.start_encryption(key=viewer.grant.key), 0)
        viewer.start_multichannel()
        return viewer

    def gateway_requests(self):
        """(name, parameters) of the requests the gateway had, in order."""
        with open(self.gateway.log) as log:
            records = [json.loads(line) for line in log if line.strip()]
        return [(record["name"], record.get("params")) for record in records]


class XDisplayLostTest(SessionRun):
    def stream(self, viewer):
        def start(info):
            return qvpvideo.start_video(info["main"], (0, 0, WIDTH, HEIGHT), (WIDTH, HEIGHT),
                                        codecs=(qvpvideo.CODEC_NVS,))
        return qvpsession.stream_video(viewer, VIDEO, start, 1.0, codecs=(qvpvideo.CODEC_NVS,))

    def test_the_x_server_going_away_ends_every_session_and_the_host(self):
        host, computer_id, code = self.start_host("unix:" + os.path.join(self.work, "nobody-listens"))
        viewer = self.session(computer_id, code)
        self.assertTrue(any(t == qvpvideo.FRAME_DATA for t, _ in self.stream(viewer)))
        host.rows(1)
        before = self.gateway_requests()

        # The person logs out: the X server ends under the viewer.
        lost_at = time.monotonic()
        self.xserver.process.send_signal(signal.SIGTERM)
        self.assertTrue(viewer.read_until(viewer.errors, 15.0), host.lines[-8:])
        expected = (NO_USER_LOGGED_ON, "the desktop was lost: the X display %s went away" % self.xserver.name)
        self.assertEqual(viewer.errors(), [expected])
        with self.assertRaises(ConnectionClosed):
            viewer.read_until(lambda: False, 15.0)
        self.assertTrue(e2ehost.wait_for(lambda: host.process.poll() is not None, 30.0), host.lines[-8:])
        self.assertEqual(host.close(), 1)
        self.assertLess(time.monotonic() - lost_at, 30.0)

        text = host.text()
        self.assertIn("lost the X display %s: nothing of it is shared any more" % self.xserver.name, text)
        self.assertIn("ending the host: the desktop was lost", text)
        with open(host.errors, errors="replace") as errors:
            stderr = errors.read()
        self.assertIn("zu-host: lost the X display %s (the person logged out, or its server ended)"
                      % self.xserver.name, stderr)
        # Xlib's own handler, which ends the process, never ran.
        self.assertNotIn("X connection to", stderr)
        # The gateway was told the viewer's session ended, as after a quit.
        after = self.gateway_requests()[len(before):]
        self.assertIn("connection_state", [name for name, _ in after], after)
        self.assertEqual([params for name, params in after if name == "connection_state"][-1],
                         {"connections": []})



class SoundServerRestartTest(SessionRun):
    def setUp(self):
        super().setUp()
        why = pulsefixture.available()
        if why:
            realservers.missing(why)

    def heard_tone(self, samples):
        """Whether the Opus samples decode to the tone at its level."""
        import numpy
        pcm = qvpsound.decode_ogg_opus([sample.data for sample in samples], self.work)
        middle = pcm[int(48000 * 0.2):len(pcm) - int(48000 * 0.1)].astype(numpy.float64)
        for number in range(2):
            signal_ = middle[:, number]
            heard, windows = qvpsound.tone_heard(signal_, 48000, TONE)
            self.assertTrue(heard, "channel %d: %s" % (number, windows))
            rms = numpy.sqrt(numpy.mean(signal_ ** 2)) / 32768
            self.assertAlmostEqual(rms, AMPLITUDE / numpy.sqrt(2), delta=0.05, msg="channel %d" % number)

    def test_the_sound_comes_back_when_the_server_does(self):
        pulse = pulsefixture.PulseServer(self.work)
        servers = [pulse]
        self.addCleanup(lambda: [server.stop() for server in servers])
        host, computer_id, code = self.start_host(pulse.server)
        pulse.play_tone(TONE, AMPLITUDE, 60.0)
        viewer = self.session(computer_id, code)
        self.assertEqual(e2ecase.open_channel(viewer, SOUND, "SOUND", 10.0), 0)
        sound = e2ecase.OpusSound(viewer, SOUND)
        self.assertTrue(sound.receive(1.0, 30.0))
        self.heard_tone(sound.samples)
        self.assertEqual(sound.errors(), [])

        # The sound server ends under the viewer: told at once.
        pulse.stop()
        self.assertTrue(viewer.read_until(sound.errors, 10.0))
        [error] = sound.errors()
        self.assertEqual(qvpsound.field(error, 2), "Audio processing error")
        # Away for two seconds, which the host does not log slice by slice.
        viewer.read_until(lambda: False, 1.0)
        viewer.close_channel(SOUND)
        viewer.read_until(lambda: False, 1.0)
        failures = host.text().count("render err")

        # Started again where it was: the viewer opens a new channel, as
        # often as it is told the sound cannot be had yet (the host looks
        # for the server every second), and hears the tone. The waits are
        # hang bounds: the server's and the player's start take up to a
        # minute on a busy machine, and the host's part as long again.
        pulse = pulsefixture.PulseServer(self.work)
        servers.append(pulse)
        pulse.play_tone(TONE, AMPLITUDE, 200.0)
        again, channel = None, SOUND_AGAIN
        deadline = time.monotonic() + 120.0
        while again is None and time.monotonic() < deadline:
            self.assertEqual(e2ecase.open_channel(viewer, channel, "SOUND", 30.0), 0)
            try:
                again = e2ecase.OpusSound(viewer, channel, 30.0)
            except e2ecase.OpusSound.NoSound:
                viewer.close_channel(channel)
                channel += 1
                viewer.read_until(lambda: False, 0.5)
        self.assertIsNotNone(again, "no sound channel could be had again")
        self.assertTrue(again.receive(1.0, 60.0), "%d samples" % len(again.samples))
        self.assertEqual(again.errors(), [])
        self.heard_tone(again.samples)
        self.assertLessEqual(failures, 2, "the failed capture was logged %d times" % failures)
        viewer.end(channels=(channel,))
        host.rows(0)
        self.assertEqual(host.close(), 0)


class HeldAtTheEndTest(SessionRun):
    def test_sigterm_lets_go_of_what_a_viewer_holds_before_it_is_told_why(self):
        painter = xfixture.Painter(self.xserver.name)
        self.addCleanup(painter.close)
        events = xfixture.EventLog(self.work, self.xserver.name, *EVENTS_AT)
        self.addCleanup(events.stop)
        host, computer_id, code = self.start_host("unix:" + os.path.join(self.work, "nobody-listens"))
        viewer = self.session(computer_id, code)
        self.assertEqual(e2ecase.open_channel(viewer, e2ecase.INPUT, "INPUT", 10.0), 0)
        display = painter.output()

        def send(message):
            viewer.send_data(e2ecase.INPUT, e2ecase.qvpchannels.frame_message(message))
        send(qvpinput.set_display(display))
        send(qvpinput.mouse(300, 250, buttons=1))
        send(qvpinput.keyboard(SHIFT_L, True))
        send(qvpinput.keyboard(ord("b"), True))

        def held():
            keys = painter.display.query_keymap()

            def down(keysym):
                keycode = painter.display.keysym_to_keycode(keysym)
                return bool(keys[keycode // 8] & (1 << (keycode % 8)))
            buttons = painter.root.query_pointer().mask & xfixture.X.Button1Mask
            return down(ord("b")), down(SHIFT_L), bool(buttons)

        def presses():
            return len([1 for kind, detail in events.events() if (kind, detail) == ("KeyPress", "B")])
        self.assertTrue(viewer.read_until(lambda: presses() >= 3, 30.0), events.text()[-2000:])
        self.assertEqual(held(), (True, True, True))
        host.rows(1)

        host.process.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        # Let go of while the session is still up: the viewer's connection
        # stays open (a close fails the read), and the host has not begun
        # the session's delayed stop.
        self.assertTrue(viewer.read_until(lambda: held() == (False, False, False), 30.0), held())
        self.assertNotIn("delayed stopping", host.text())
        print("\nSIGTERM: b, Shift and the button let go of %.2f s after the signal" % (time.monotonic() - signalled),
              file=sys.stderr)
        self.assertEqual([kind for kind, _ in events.events() if kind.startswith("Button")],
                         ["ButtonPress", "ButtonRelease"])
        typed = presses()
        self.assertTrue(viewer.read_until(viewer.errors, 30.0))
        self.assertEqual(viewer.errors(), [SIGTERM])
        with self.assertRaises(ConnectionClosed):
            viewer.read_until(lambda: False, 30.0)
        self.assertEqual(presses(), typed)
        self.assertEqual(held(), (False, False, False))
        self.assertEqual(host.close(), 0)
        # The stop it had not begun came after.
        self.assertIn("delayed stopping", host.text())


if __name__ == "__main__":
    unittest.main()
