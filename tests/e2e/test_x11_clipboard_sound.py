"""The clipboard and the sound of a person's own X session (zu-host
--desktop=x11 on an Xvfb of the run's own, with a PulseAudio daemon of the
run's own as the session's sound server), reached by the Python viewer
through the test gateway and the relay:
1. what xclip puts on the X CLIPBOARD (text, HTML, a PNG image large
   enough to come in pieces) is what the viewer reads through the
   clipboard channel, byte for byte;
2. what the viewer puts on the clipboard is what xclip reads from the X
   CLIPBOARD, byte for byte;
3. a tone paplay plays on the session's default output comes to the viewer
   as Opus that opusdec decodes to that tone, at its frequency and level;
4. without a sound server the sound channel offers nothing and the viewer
   is told the sound device cannot be used; the host goes on;
5. the sound goes on, with no error, while the person picks another
   default output and while the sink captured is removed: the viewer hears
   what the new default output plays each time."""

import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import e2ecase  # noqa: E402
import e2ehost  # noqa: E402
import pulsefixture  # noqa: E402
import qvpchannels  # noqa: E402
import qvpclipboard as cb  # noqa: E402
import qvpsound  # noqa: E402
import realservers  # noqa: E402
import xfixture  # noqa: E402

WIDTH, HEIGHT = 640, 480
CLIPBOARD, SOUND = 2, 3
TONE = 997  # Hz: a period off the 48 kHz sample grid (see qvpsound.tone_heard)
AMPLITUDE = 0.5
SOUND_SECONDS = 3.0


def wait_for(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def png_image():
    """A PNG of noise (360 KB): larger than the host's INCR chunk, so that
    the host hands it to xclip in pieces."""
    import numpy
    from PIL import Image
    pixels = numpy.random.default_rng(113).integers(0, 256, (300, 400, 3), dtype=numpy.uint8)
    out = io.BytesIO()
    Image.fromarray(pixels, "RGB").save(out, "PNG")
    return out.getvalue()


def clipboard_cases():
    """(name, X target, the viewer's type, bytes)."""
    return [
        ("text", "UTF8_STRING", cb.TEXT, "Zu copies \u00e9\u00e8 \u2713 across\n".encode()),
        ("html", "text/html", "public.html", b"<p>Zu <b>bold</b> &amp; <i>\xc3\xa9</i></p>"),
        ("png", "image/png", "public.png", png_image()),
    ]


class DesktopRun(e2ecase.HostRunCase):
    """An Xvfb, a sound server unless `with_sound` is false (then the host
    is pointed at a socket nobody listens on), and the host sharing them."""

    with_sound = True

    @classmethod
    def setUpClass(cls):
        why = xfixture.available() or pulsefixture.available()
        if why:
            realservers.missing(why)
        if not shutil.which("xclip"):
            realservers.missing("xclip missing")
        if not e2ehost.host_program() or not e2ehost.ntool_program():
            realservers.missing("ZU_HOST or NTOOL is not set")
        cls.ntool = e2ehost.ntool_program()
        cls.work = tempfile.mkdtemp(prefix="zu-e2e-x11-sound-")
        cls.secrets = []
        cls.started = []
        try:
            cls.xserver = xfixture.XServer(cls.work, WIDTH, HEIGHT)
            cls.started.append(cls.xserver)
            if cls.with_sound:
                cls.pulse = pulsefixture.PulseServer(cls.work)
                cls.started.append(cls.pulse)
                sound_server = cls.pulse.server
            else:
                sound_server = "unix:" + os.path.join(cls.work, "nobody-listens")
            cls.tunnel = e2ehost.Tunnel(cls.work)
            cls.started.append(cls.tunnel)
            cls.gateway = e2ehost.Gateway(cls.work, cls.tunnel)
            cls.started.append(cls.gateway)
            cls.host = e2ehost.ZuHost(cls.work, cls.gateway, None, arguments=["--desktop=x11"],
                                      environment={"DISPLAY": cls.xserver.name, "PULSE_SERVER": sound_server})
            ready = cls.host.ready()
        except BaseException:
            cls.stop_run()
            shutil.rmtree(cls.work, True)
            raise
        cls.computer_id = ready.computer_id
        cls.code = ready.code
        cls.secrets += [cls.code, e2ecase.access_code_hash(cls.code)]

    def session(self):
        viewer = self.connect()
        self.admit(viewer)
        return viewer


class DesktopClipboardAndSoundTest(DesktopRun):
    def xclip(self, *arguments, **options):
        environment = dict(os.environ, DISPLAY=self.xserver.name)
        return subprocess.run(["xclip", "-selection", "clipboard"] + list(arguments), env=environment,
                              capture_output=True, timeout=30, **options)

    def clipboard(self):
        viewer = self.session()
        self.open_channel(viewer, CLIPBOARD, "CLIPBOARD")
        channel = e2ecase.Channel(viewer, CLIPBOARD, cb.decode)
        channel.send(cb.client_caps({}))
        channel.expect(cb.SERVER_CAPS)
        return viewer, channel

    def test_1_what_x_programs_copy_the_viewer_reads(self):
        viewer, channel = self.clipboard()

        def boards():
            """The flavour counts of the boards the host has read, in order."""
            return re.findall(r"the clipboard holds (\d+) flavours", self.host.text())
        for transaction, (name, target, kind, contents) in enumerate(clipboard_cases(), 1):
            with self.subTest(name=name):
                seen = len(boards())
                source = os.path.join(self.work, "copied-" + name)
                with open(source, "wb") as out:
                    out.write(contents)
                # xclip in the foreground owns the clipboard until another
                # program takes it (the next case's xclip), or is stopped.
                owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", source],
                                         env=dict(os.environ, DISPLAY=self.xserver.name),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.addCleanup(e2ehost.stop_process, owner)
                self.assertTrue(wait_for(lambda: target.encode() in self.xclip("-o", "-t", "TARGETS").stdout))
                # The host reads the new owner's targets once XFixes tells it
                # of the owner; a request before that finds the board of the
                # last owner (or none) and is answered "read failed", as a
                # viewer's would be that asked before the change came.
                self.assertTrue(wait_for(lambda: any(int(count) > 0 for count in boards()[seen:])),
                                boards()[seen:])
                channel.send(cb.data_request(transaction, [kind]))
                data = channel.expect(cb.DATA)
                self.assertEqual(data["transaction"], transaction)
                got = dict(data["items"]).get(kind)
                self.assertIsNotNone(got, [k for k, _ in data["items"]])
                self.assertEqual(len(got), len(contents))
                self.assertEqual(got, contents)
                e2ehost.stop_process(owner)
        viewer.end(channels=(CLIPBOARD,))
        self.host.rows(0)

    def test_2_what_the_viewer_copies_x_programs_read(self):
        viewer, channel = self.clipboard()
        for transaction, (name, target, kind, contents) in enumerate(clipboard_cases(), 11):
            with self.subTest(name=name):
                channel.send(cb.data(transaction, [(kind, contents)]))
                self.assertEqual(channel.expect(cb.STATUS), {"transaction": transaction, "status": 0})
                self.assertTrue(wait_for(lambda: target.encode() in self.xclip("-o", "-t", "TARGETS").stdout))
                done = self.xclip("-o", "-t", target)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(len(done.stdout), len(contents))
                self.assertEqual(done.stdout, contents)
        viewer.end(channels=(CLIPBOARD,))
        self.host.rows(0)

    def test_3_the_viewer_hears_what_the_session_plays(self):
        import numpy
        player = self.pulse.play_tone(TONE, AMPLITUDE, 30.0)
        self.addCleanup(e2ehost.stop_process, player)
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
            signal = middle[:, number]
            heard, windows = qvpsound.tone_heard(signal, 48000, TONE)
            self.assertTrue(heard, "channel %d: %s" % (number, windows))
            spectrum = numpy.abs(numpy.fft.rfft(signal * numpy.hanning(len(signal))))
            peak = numpy.fft.rfftfreq(len(signal), 1 / 48000)[int(numpy.argmax(spectrum))]
            self.assertAlmostEqual(peak, TONE, delta=5.0, msg="channel %d" % number)
            # The sink plays at full volume: the level is the tone's.
            rms = numpy.sqrt(numpy.mean(signal ** 2)) / 32768
            self.assertAlmostEqual(rms, AMPLITUDE / numpy.sqrt(2), delta=0.05, msg="channel %d" % number)


    def test_5_the_sound_follows_the_default_output_and_outlives_its_removal(self):
        changes = pulsefixture.OutputChanges(self.pulse.environment(), self.work, "zu_follow")
        self.addCleanup(changes.stop)
        viewer = self.session()
        self.open_channel(viewer, SOUND, "SOUND")
        sound = e2ecase.OpusSound(viewer, SOUND)
        changes.check(self, sound)
        viewer.end(channels=(SOUND,))
        self.host.rows(0)


class DesktopWithoutSoundServerTest(DesktopRun):
    with_sound = False

    def test_4_no_sound_server_no_offer_and_the_device_error(self):
        viewer = self.session()
        self.open_channel(viewer, SOUND, "SOUND")
        channel = e2ecase.Channel(viewer, SOUND, lambda message: (None, qvpchannels.tag_decode(message)))
        channel.send(qvpsound.client_hello(2))

        def of_type(kind):
            return [m for _, m in channel.collect() if qvpchannels.message_type(m) == kind]
        self.assertTrue(viewer.read_until(lambda: of_type(qvpsound.ERROR), 30.0))
        [error] = of_type(qvpsound.ERROR)
        self.assertEqual((qvpsound.field(error, 1), qvpsound.field(error, 2)), (-1, "Failed to init sound device"))
        self.assertEqual(of_type(qvpsound.SERVER_FORMATS), [])
        viewer.end(channels=(SOUND,))
        self.host.rows(0)


if __name__ == "__main__":
    unittest.main()
