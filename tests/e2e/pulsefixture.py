"""A PulseAudio daemon for end-to-end runs: user mode, no hardware, one
null sink as the default output, its socket, runtime and home folders in a
folder of the run's own; stopped by its process id. `play_tone` plays a
known sine through it with paplay, as a program of the person's session
plays its sound."""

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

    def play_tone(self, frequency, amplitude, seconds, rate=48000):
        """paplay of a 16-bit stereo WAV of the sine (`amplitude` of full
        scale), running until the tone ends or the daemon is stopped."""
        path = os.path.join(self.folder, "tone-%d.wav" % len(self.players))
        frames = int(seconds * rate)
        with wave.open(path, "wb") as out:
            out.setnchannels(2)
            out.setsampwidth(2)
            out.setframerate(rate)
            import numpy
            wave_ = numpy.round(amplitude * 32767 * numpy.sin(2 * math.pi * frequency * numpy.arange(frames) / rate))
            out.writeframes(numpy.repeat(wave_.astype("<i2"), 2).tobytes())
        player = subprocess.Popen(["paplay", path], stdout=self.output, stderr=subprocess.STDOUT,
                                  env=self.environment())
        self.players.append(player)
        return player

    def stop(self):
        for player in self.players:
            e2ehost.stop_process(player)
        e2ehost.stop_process(self.process)
        self.output.close()
