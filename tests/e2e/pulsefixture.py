"""A PulseAudio daemon for end-to-end runs: user mode, no hardware, one
null sink as the default output, its socket, runtime and home folders in a
folder of the run's own; stopped by its process id. `play_tone` plays a
known sine through it with paplay, as a program of the person's session
plays its sound. `OutputChanges` changes a session's default output and
removes the sink it captured while a viewer listens (PulseAudio's or
PipeWire's PulseAudio server alike)."""

import math
import os
import shutil
import subprocess
import time
import wave

import e2ehost
import realservers

SINK = "zu_e2e"


def available():
    """Why a sound run cannot happen here (None when it can)."""
    for tool in ("pulseaudio", "paplay", "opusdec"):
        if not shutil.which(tool):
            return tool + " missing"
    return None


def write_tone(path, frequency, amplitude, seconds, rate=48000):
    """A 16-bit stereo WAV of the sine at `amplitude` of full scale."""
    import numpy
    frames = int(seconds * rate)
    with wave.open(path, "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(rate)
        wave_ = numpy.round(amplitude * 32767 * numpy.sin(2 * math.pi * frequency * numpy.arange(frames) / rate))
        out.writeframes(numpy.repeat(wave_.astype("<i2"), 2).tobytes())


def tone_levels(pcm, frequencies, rate=48000):
    """How far each frequency stands above the spectrum's median in the
    left channel of decoded sound, in dB (its strongest bin within 5 Hz)."""
    import numpy
    signal = pcm[:, 0].astype(numpy.float64)
    spectrum = numpy.abs(numpy.fft.rfft(signal * numpy.hanning(len(signal))))
    bins = numpy.fft.rfftfreq(len(signal), 1 / rate)
    floor = max(float(numpy.median(spectrum)), 1e-9)
    levels = {}
    for frequency in frequencies:
        near = spectrum[(bins > frequency - 5) & (bins < frequency + 5)]
        levels[frequency] = round(20 * math.log10(max(float(near.max()), 1e-9) / floor), 1)
    return levels


class OutputChanges:
    """A sound server of the person's session (`environment` reaches it
    with pactl and paplay) with two null sinks of the test's own: `first`
    becomes the default output, then `second` (the person picks other
    speakers), then `second` goes (they are unplugged) and the server falls
    back to another sink of its choice. Each sink plays a tone of its own
    (`first` FIRST_TONE, `second` SECOND_TONE, any other OTHER_TONE), whose
    players the server may move along with the default output (PulseAudio
    moves those of the old default to the new one). `check` takes a
    listening viewer's sound through the three and checks what the end of
    each holds: FIRST_TONE and no SECOND_TONE at first, SECOND_TONE once
    `second` is the default, and once it has gone no SECOND_TONE (its player
    ends before it does) and the tone of `first`'s player, which is where
    the default output is on either server."""

    FIRST_TONE, SECOND_TONE, OTHER_TONE = 600, 1500, 900
    # A tone heard stands within this many dB of the strongest one (the
    # players' tones are equally loud); one not heard at least QUIET_DB
    # below it (what the codec leaves of a tone absent is 80 dB below).
    HEARD_DB, QUIET_DB = 20.0, 50.0

    def __init__(self, environment, directory, name):
        self.environment = environment
        self.directory = directory
        self.first, self.second = name + "_first", name + "_second"
        self.modules = []
        self.players = []
        self.output = open(os.path.join(directory, name + "-players.out"), "w")
        for sink in (self.first, self.second):
            self.modules.append(self.pactl("load-module", "module-null-sink", "sink_name=" + sink, "rate=48000",
                                           "sink_properties=device.description=" + sink).strip())
        sinks = [line.split("\t")[1] for line in self.pactl("list", "short", "sinks").splitlines() if "\t" in line]
        if self.first not in sinks or self.second not in sinks:
            raise AssertionError("the server lists the sinks %r" % sinks)
        self.second_player = None
        for sink in sinks:
            tone = {self.first: self.FIRST_TONE, self.second: self.SECOND_TONE}.get(sink, self.OTHER_TONE)
            path = os.path.join(directory, sink + ".wav")
            write_tone(path, tone, 0.25, 60.0)
            self.players.append(subprocess.Popen(["paplay", "--device=" + sink, path], stdout=self.output,
                                                 stderr=subprocess.STDOUT, env=environment))
            if sink == self.second:
                self.second_player = self.players[-1]
        self.pactl("set-default-sink", self.first)

    def remove_second(self):
        """Its player ends first: the server would move its stream to the
        sink it falls back to, and its tone would be heard there."""
        e2ehost.stop_process(self.second_player)
        self.pactl("unload-module", self.modules.pop())

    def pactl(self, *arguments):
        done = subprocess.run(["pactl"] + list(arguments), env=self.environment, capture_output=True, text=True,
                              timeout=30)
        if done.returncode != 0:
            raise AssertionError("pactl %s: %s" % (" ".join(arguments), done.stderr))
        return done.stdout

    def default_sink(self):
        return self.pactl("get-default-sink").strip()

    def check(self, case, sound, seconds=2.5):
        """The three stretches, `seconds` of the viewer's sound each (a
        changed output heard within the first second of its stretch), with
        no error and more than 50 samples each; answers the sample counts
        at each change."""
        changes = [None, lambda: self.pactl("set-default-sink", self.second), self.remove_second]
        bounds = []
        for number, change in enumerate(changes):
            if change:
                change()
            bounds.append(len(sound.samples))
            # The viewer's clock: the samples' time stamps.
            start = sound.samples[-1].time_stamp if sound.samples else None
            end = lambda: (sound.samples and start is not None
                           and sound.samples[-1].time_stamp - start >= seconds)
            if start is None:
                case.assertTrue(sound.receive(seconds, seconds + 30.0), "no sound")
            else:
                case.assertTrue(sound.receive_until(end, seconds + 30.0),
                                "the sound stopped after change %d (errors %r)" % (number, sound.errors()))
            case.assertEqual(sound.errors(), [])
        case.assertNotIn(self.default_sink(), ("", self.second))
        bounds.append(len(sound.samples))
        levels = []
        for number in range(3):
            stretch = sound.samples[bounds[number]:bounds[number + 1]]
            case.assertGreater(len(stretch), 50, bounds)
            levels.append(self.levels(stretch))
        heard, quiet = zip(*(self.heard_and_quiet(each) for each in levels))
        case.assertTrue(self.FIRST_TONE in heard[0] and self.SECOND_TONE in quiet[0], levels)
        case.assertIn(self.SECOND_TONE, heard[1], levels)
        case.assertTrue(self.FIRST_TONE in heard[2] and self.SECOND_TONE in quiet[2], levels)
        return bounds

    def levels(self, samples):
        """The level of each player's tone in the last 0.8 s of the
        viewer's Opus samples."""
        import qvpsound
        pcm = qvpsound.decode_ogg_opus([sample.data for sample in samples], self.directory)
        return tone_levels(pcm[-int(48000 * 0.8):], (self.FIRST_TONE, self.SECOND_TONE, self.OTHER_TONE))

    def heard_and_quiet(self, levels):
        """The tones heard and those not heard in `levels`."""
        strongest = max(levels.values())
        return ({tone for tone, level in levels.items() if level >= strongest - self.HEARD_DB},
                {tone for tone, level in levels.items() if level <= strongest - self.QUIET_DB})

    def name_unlisted_default(self):
        """PipeWire's session manager names, as the default output, a sink
        the server does not have: what its PulseAudio server answers
        between two defaults ("@DEFAULT_SINK@"), held until the person
        picks an output again."""
        done = subprocess.run(["pw-metadata", "-n", "default", "0", "default.audio.sink",
                               '{ "name": "%s_nowhere" }' % self.first, "Spa:String:JSON"],
                              env=self.environment, capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise AssertionError("pw-metadata: %s" % done.stderr)

    def stop(self):
        for player in self.players:
            e2ehost.stop_process(player)
        self.players = []
        for module in self.modules:
            subprocess.run(["pactl", "unload-module", module], env=self.environment, capture_output=True,
                           timeout=30)
        self.modules = []
        self.output.close()


class PulseServer:
    """pulseaudio -n with a null sink `SINK` at 48 kHz as the default;
    `server` is its address for clients (PULSE_SERVER)."""

    def __init__(self, directory):
        self.folder = os.path.join(directory, "pulse")
        for sub in ("runtime", "home", "config"):
            os.makedirs(os.path.join(self.folder, sub), mode=0o700, exist_ok=True)
        self.socket = os.path.join(self.folder, "native")
        self.server = "unix:" + self.socket
        config = os.path.join(self.folder, "zu.pa")
        with open(config, "w") as out:
            out.write("load-module module-native-protocol-unix auth-anonymous=1 socket=%s\n" % self.socket)
            out.write("load-module module-null-sink sink_name=%s rate=48000"
                      " sink_properties=device.description=ZuE2E\n" % SINK)
            out.write("set-default-sink %s\n" % SINK)
        self.output = open(os.path.join(directory, "pulseaudio.out"), "w")
        self.process = subprocess.Popen(["pulseaudio", "-n", "-F", config, "--daemonize=no", "--exit-idle-time=-1",
                                         "--disable-shm=yes", "--use-pid-file=no", "--log-target=stderr"],
                                        stdout=self.output, stderr=subprocess.STDOUT, env=self.environment())
        self.players = []
        deadline = time.monotonic() + realservers.PEER_START_SECONDS
        while not os.path.exists(self.socket) and self.process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        if not os.path.exists(self.socket):
            self.stop()
            raise AssertionError("pulseaudio did not come up")

    def environment(self):
        """What a client of this daemon runs with."""
        return dict(os.environ, HOME=os.path.join(self.folder, "home"),
                    XDG_RUNTIME_DIR=os.path.join(self.folder, "runtime"),
                    XDG_CONFIG_HOME=os.path.join(self.folder, "config"),
                    PULSE_RUNTIME_PATH=os.path.join(self.folder, "runtime"), PULSE_SERVER=self.server, DISPLAY="")

    def play_tone(self, frequency, amplitude, seconds, rate=48000, sink=None):
        """paplay of a 16-bit stereo WAV of the sine (`amplitude` of full
        scale) into the default sink or `sink`, running until the tone ends
        or the daemon is stopped."""
        path = os.path.join(self.folder, "tone-%d.wav" % len(self.players))
        write_tone(path, frequency, amplitude, seconds, rate)
        device = ["--device=" + sink] if sink else []
        player = subprocess.Popen(["paplay"] + device + [path], stdout=self.output, stderr=subprocess.STDOUT,
                                  env=self.environment())
        self.players.append(player)
        return player

    def stop(self):
        for player in self.players:
            e2ehost.stop_process(player)
        e2ehost.stop_process(self.process)
        self.output.close()
