"""A GNOME session on Wayland for end-to-end runs, as Debian's default
desktop runs it but with no screen: the tests' own session program
(zu_test_gnome_session, named by ZU_GNOME_SESSION: the C++ tests' session,
one code for both) starts a private session bus, PipeWire with wireplumber
and pipewire-pulse, and a headless mutter with one virtual monitor, each
by process id in a folder of its own, and stops them and removes the folder
when its standard input ends. It also reads the screen through a ScreenCast
session of its own, as another program of the session would.

With it: the tests' Wayland program (wlpainter.py), which shows a known
picture full screen and draws into it when told, and wev, which logs the
input that reaches its window."""

import os
import queue
import re
import shutil
import subprocess
import threading
import time

import e2ehost

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
TOOLS = ("dbus-daemon", "dbus-monitor", "gdbus", "pipewire", "wireplumber", "pipewire-pulse", "pw-dump", "pw-metadata", "mutter",
         "setpriv", "stdbuf", "wev", "wl-copy", "wl-paste", "paplay", "pactl", "opusdec", "ffmpeg")
# What the host takes from the session: its bus, runtime folder, PipeWire,
# sound server and session type (not its home or settings: the run's own).
HOST_VARIABLES = ("XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "PIPEWIRE_RUNTIME_DIR", "PULSE_SERVER",
                  "PULSE_RUNTIME_PATH", "XDG_SESSION_TYPE", "WAYLAND_DISPLAY", "GSETTINGS_BACKEND")


def program():
    return os.environ.get("ZU_GNOME_SESSION")


def available():
    """Why a GNOME run cannot happen here (None when it can)."""
    if not program():
        return "ZU_GNOME_SESSION is not set"
    for tool in TOOLS:
        if not shutil.which(tool):
            return tool + " missing"
    return None


class GnomeSession:
    """The session with one monitor of `width` x `height`; `environment` is
    what its programs run with, `mutter_pid` the compositor's id."""

    def __init__(self, directory, width, height):
        self.directory = directory
        self.errors = open(os.path.join(directory, "gnome-session.err"), "w")
        self.process = subprocess.Popen([program(), "%dx%d" % (width, height)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.errors, text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.environment = dict(os.environ)
        self.mutter_pid = None
        self.programs = []
        while True:
            line = self.line(60.0)
            if line is None or line.startswith("failed"):
                self.stop()
                raise AssertionError("the GNOME session did not come up: %s" % line)
            if line.startswith("environment "):
                name, _, value = line[len("environment "):].partition("=")
                self.environment[name] = value
            elif line.startswith("mutter "):
                self.mutter_pid = int(line.split()[1])
            elif line == "ready":
                break
        self.environment.pop("DISPLAY", None)

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self, seconds):
        try:
            return self.lines.get(timeout=seconds)
        except queue.Empty:
            return None

    def command(self, text, seconds=30.0):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        return self.line(seconds)

    def host_environment(self):
        return {name: self.environment[name] for name in HOST_VARIABLES}

    def screenshot(self, width, height):
        """The screen as mutter's ScreenCast gives it to another reader:
        height x width x 4 bytes, B, G, R, X."""
        import numpy
        path = os.path.join(self.directory, "screenshot.raw")
        answer = self.command("screenshot " + path)
        if answer != "screenshot %d %d" % (width, height):
            raise AssertionError("the screenshot: %r" % answer)
        with open(path, "rb") as taken:
            pixels = numpy.frombuffer(taken.read(), dtype=numpy.uint8).reshape(height, width, 4)
        os.unlink(path)
        return pixels

    def luma(self, width, height):
        """The screen's luma as ffmpeg converts it, for PSNR against a
        decoded picture."""
        return luma_of(self.screenshot(width, height).tobytes(), width, height)

    def start(self, arguments, output=None, stdin=subprocess.DEVNULL, text=False):
        """A program of the session, ended with SIGTERM should this process
        die first; stopped by its id at the latest when the session is."""
        process = subprocess.Popen(["setpriv", "--pdeathsig", "TERM", "--"] + list(arguments), env=self.environment,
                                   stdin=stdin, stdout=output or subprocess.DEVNULL, stderr=subprocess.STDOUT,
                                   text=text)
        self.programs.append(process)
        return process

    def run(self, arguments, seconds=10.0, **options):
        return subprocess.run(arguments, env=self.environment, capture_output=True, timeout=seconds, **options)

    def stop(self):
        for process in self.programs:
            e2ehost.stop_process(process)
            for pipe in (process.stdin, process.stdout):
                if pipe:
                    pipe.close()
        self.programs = []
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                e2ehost.stop_process(self.process)
        self.reader.join(timeout=5)
        self.process.stdout.close()
        self.errors.close()


def luma_of(pixels, width, height):
    """The luma of B, G, R, X pixels as ffmpeg converts them, for PSNR
    against a decoded picture."""
    import numpy
    done = subprocess.run(["ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "bgr0", "-s",
                           "%dx%d" % (width, height), "-i", "/dev/stdin", "-frames:v", "1", "-pix_fmt", "gray",
                           "-f", "rawvideo", "-"], input=pixels, capture_output=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(done.stderr.decode())
    return numpy.frombuffer(done.stdout, dtype=numpy.uint8).reshape(height, width).astype(numpy.float64)


class Painter:
    """wlpainter.py in `mode`, full screen; `size` is the window's."""

    def __init__(self, session, mode="pattern"):
        self.process = session.start([PYTHON, os.path.join(HERE, "wlpainter.py"), mode], stdin=subprocess.PIPE,
                                     output=subprocess.PIPE, text=True)
        self.output = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        line = self.line(60.0)
        if not line or not line.startswith("ready "):
            e2ehost.stop_process(self.process)
            raise AssertionError("wlpainter did not come up: %r" % line)
        self.size = tuple(int(word) for word in line.split()[1:])

    def _read(self):
        for line in self.process.stdout:
            self.output.put(line.rstrip("\n"))
        self.output.put(None)

    def line(self, seconds):
        try:
            return self.output.get(timeout=seconds)
        except queue.Empty:
            return None

    def fill(self, x, y, width, height, rgb):
        """Fills the rectangle and waits until it is on screen."""
        self.fill_in_steps([(x, y, width, height, rgb)])

    def fill_in_steps(self, fills):
        """Fills the rectangles (X, Y, WIDTH, HEIGHT, RGB), one a frame of
        the compositor's in a row, and waits until the last is on screen."""
        self.process.stdin.write("".join("fill %d %d %d %d %06x\n" % fill for fill in fills))
        self.process.stdin.flush()
        drawn = 0
        while drawn < len(fills):
            # A hang bound: mutter asks for the next frame in well under a
            # second.
            line = self.line(60.0)
            if line is None:
                raise AssertionError("wlpainter did not draw")
            drawn += line == "drawn"

    def luma(self, directory):
        """What the window shows, as `luma_of` makes it (the screen's when
        the window covers it): written by the program to a file in
        `directory`, removed once read."""
        path = os.path.join(directory, "painter.raw")
        self.process.stdin.write("save %s\n" % path)
        self.process.stdin.flush()
        line = self.line(60.0)
        if line != "saved":
            raise AssertionError("wlpainter did not save its pixels: %r" % line)
        try:
            with open(path, "rb") as saved:
                pixels = saved.read()
        finally:
            os.unlink(path)
        return luma_of(pixels, *self.size)

    def stop(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        e2ehost.stop_process(self.process)


class EventLog:
    """wev in a window of its own, logging what reaches it into a file."""

    def __init__(self, session, directory):
        self.path = os.path.join(directory, "wev.out")
        self.output = open(self.path, "w")
        self.process = session.start(["stdbuf", "-oL", "wev"], output=self.output)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and "xdg_toplevel" not in self.text():
            time.sleep(0.02)

    def text(self):
        with open(self.path, errors="replace") as log:
            return log.read()

    def keys(self):
        """The text each key pressed in the window gave, in order (the
        keysym's name where it gave none)."""
        out = []
        for found in re.finditer(r"\] key: serial: \d+; time: \d+; key: \d+; state: 1 \(pressed\)\n"
                                 r"\s+sym: (\S+)\s+\(\d+\), utf8: '([^']*)'", self.text()):
            out.append(found.group(2) or found.group(1))
        return out

    def buttons(self):
        """(button, state) of each pointer button event, in order."""
        return [(int(button), state) for button, state in
                re.findall(r"\] button: serial: \d+; time: \d+; button: (\d+) \(\w+\), state: \d \((\w+)\)",
                           self.text())]

    def stop(self):
        e2ehost.stop_process(self.process)
        self.output.close()
