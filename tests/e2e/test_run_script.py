"""scripts/run as a new user meets it: it starts the loopback test gateway,
the tunnel service and the host, and prints the computer id, the access
code and the command that runs the Python test viewer against that host.
The tests run the printed command as a person would and get the picture
(the last one also as the PNG the command names); a custom code set from
the plain lines is never put into the command; the person at the host ends
a session from the connections informer and the viewer tells why; the
full-screen and windowless runs show how to connect too, from the host's
own state whichever window is in front (a new code chosen in Preferences is
the one printed at once, and the printed command connects with it); an
address the host cannot hand to a browser is printed for the person to
open; quitting the host stops everything the script started, and so does
closing the terminal or kill -TERM with a viewer streaming (the viewer told
why, the lock free for the next run). A build folder is named from where
the caller stands."""

import fcntl
import itertools
import json
import os
import pty
import re
import select
import shlex
import signal
import socket
import subprocess
import sys
import struct
import tempfile
import termios
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "viewer"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2ecase  # noqa: E402
import e2ehost  # noqa: E402
import gnomefixture  # noqa: E402
import qvprelay  # noqa: E402
import qvpsession  # noqa: E402
import qvpvideo  # noqa: E402
import pulsefixture  # noqa: E402
import realservers  # noqa: E402
import xfixture  # noqa: E402
from qvpsession import numpy, psnr  # noqa: E402

WIDTH, HEIGHT = 1280, 720
SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
VIEWER = os.path.join(SOURCE, "tests", "viewer", "qvprelay.py")
CUSTOM_CODE = "Otter42"
# The sound's channel as the viewer opens it.
SOUND = 3
PLACEHOLDER = "CUSTOM-CODE"

try:
    from PIL import Image, ImageFont
except ImportError:  # pragma: no cover - the tests skip without it
    Image = ImageFont = None
try:
    import pyte
except ImportError:  # pragma: no cover - the full-screen tests fail without it
    pyte = None

# The virtual desktop's menu bar: its text at (16, 4) in 8x16 cells, ink
# 0x20 on paper 0xE8, in the monospaced Liberation face at 13 pixels.
MENU_TEXT = "Finder  File  Edit  View  Go  Window  Help"
MENU_INK, MENU_PAPER = 0x20, 0xE8
FONT_FILES = ["/usr/share/fonts/truetype/%s/LiberationMono-Regular.ttf" % folder
              for folder in ("liberation2", "liberation")]


def inked(coverage):
    """The part of a glyph's coverage that holds ink."""
    rows, columns = numpy.nonzero(coverage > 0)
    return coverage[rows.min():rows.max() + 1, columns.min():columns.max() + 1]


def ready_now(lines, ready):
    """Whether the host's last main-window line matches `ready`; not while
    none has come (the connection lines come before the first)."""
    windows = [line for line in lines if line.startswith("[ui] MainWindow")]
    return bool(windows) and bool(ready.match(windows[-1]))


class FullScreenRun:
    """scripts/run --ui=tty (or another `ui`) in a pseudo-terminal of `size`
    (rows, columns), read as a person reads it: what the terminal shows,
    through a terminal emulator (the host's screen and the lines the script
    writes under it), and where the text cursor stands."""

    def __init__(self, test, env, size=(50, 250), ui="tty"):
        test.assertIsNotNone(pyte, "python3-pyte is missing (scripts/deps.sh installs it)")
        self.test = test
        run = os.path.join(SOURCE, "scripts", "run")
        self.pid, self.fd = pty.fork()
        if self.pid == 0:  # pragma: no cover - the child
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", size[0], size[1], 0, 0))
            os.chdir(test.work)
            os.execve("/bin/bash", ["bash", run, "--built", os.path.relpath(test.built, test.work), "--ui=" + ui], env)
        self.seen = ""
        self.resized_at = 0
        self.terminal = pyte.Screen(size[1], size[0])
        self.stream = pyte.ByteStream(self.terminal)

    def read(self, data):
        self.seen += data.decode("utf-8", "replace")
        self.stream.feed(data)

    def rows(self):
        return [row.rstrip() for row in self.terminal.display]

    def viewer_command(self):
        """The command under the screen, its rows joined (each but the last
        ends with " \\", as a shell reads it), or None."""
        rows = self.rows()
        at = next((i for i, row in enumerate(rows) if row.startswith("    Test viewer: ")), None)
        if at is None:
            return None
        words = []
        for row in rows[at:]:
            words.append(row.strip())
            if not row.endswith(" \\"):
                break
            words[-1] = words[-1][:-2]
        return " ".join(words)[len("Test viewer: "):]

    def host_screen(self):
        """The rows of the host's last screen as it wrote them (up to the
        lines written under it)."""
        last = self.seen.rsplit("\x1b[H\x1b[2J", 1)[-1]
        return [row.rstrip("\r") for row in last.split("\x1b7", 1)[0].split("\n")]

    def screen(self):
        """What the terminal shows, each row ended by a line feed."""
        return "".join(row + "\n" for row in self.rows())

    def cursor(self):
        return self.terminal.cursor.y, self.terminal.cursor.x

    def resize(self, rows, columns):
        """The terminal made another size, as a person drags its window."""
        self.terminal.resize(rows, columns)
        # What was written before is no screen of the new size.
        self.resized_at = len(self.seen)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

    def until(self, shows, seconds=60):
        """The screen once `shows` holds for it."""
        deadline = time.monotonic() + seconds
        while not shows(self.screen()):
            left = deadline - time.monotonic()
            self.test.assertGreater(left, 0, self.screen())
            if select.select([self.fd], [], [], left)[0]:
                data = os.read(self.fd, 65536)
                self.test.assertTrue(data, self.screen())
                self.read(data)
        return self.screen()

    @staticmethod
    def connection(screen):
        """The id and the code of the lines written under the screen."""
        found = re.search(r"\n    Computer ID: (\S+)    Access code: (\S+)", screen.split("q: quit\n", 1)[-1])
        return found.groups() if found else (None, None)

    def number_of(self, shown):
        found = re.search(r"^\s*(\d+)\) " + re.escape(shown), self.screen(), re.M)
        self.test.assertIsNotNone(found, "no control %s on the screen\n%s" % (shown, self.screen()))
        return found.group(1)

    def type(self, line):
        os.write(self.fd, (line + "\n").encode())

    def press(self, keys):
        os.write(self.fd, keys.encode())

    def finish(self, seconds=30):
        """The script's exit status once it ended."""
        deadline = time.monotonic() + seconds
        while True:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                self.pid = None
                self.test.assertTrue(os.WIFEXITED(status), status)
                return os.WEXITSTATUS(status)
            self.test.assertLess(time.monotonic(), deadline, self.screen())
            if select.select([self.fd], [], [], 0.1)[0]:
                try:
                    self.read(os.read(self.fd, 65536))
                except OSError:
                    pass

    def folder(self):
        """The run's temporary folder, from the test gateway's line (which
        a narrow terminal shows on more than one row)."""
        found = lambda: re.search(r"\(requests in (/tmp/zu-run-\w+)/gateway\.jsonl\)", " ".join(self.seen.split()))
        self.until(lambda screen: found() is not None)
        return found().group(1)

    def hang_up(self):
        """The terminal closed, as a terminal window closes: the script's
        group gets SIGHUP twice in a row (the terminal's, then the shell's
        for its jobs), and the terminal is gone (writes to it fail)."""
        os.killpg(self.pid, signal.SIGHUP)
        os.killpg(self.pid, signal.SIGHUP)
        os.close(self.fd)
        self.fd = None

    def ended(self, seconds):
        """The script's wait status once it ended within `seconds`, else
        None (the script and its group are then killed)."""
        deadline = time.monotonic() + seconds
        while True:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                self.pid = None
                return status
            if time.monotonic() >= deadline:
                return None
            if self.fd is None:
                time.sleep(0.05)
            elif select.select([self.fd], [], [], 0.05)[0]:
                try:
                    self.read(os.read(self.fd, 65536))
                except OSError:
                    pass

    def close(self):
        if self.pid:
            try:
                os.killpg(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            if self.ended(30) is None:
                os.killpg(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                self.pid = None
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.built = os.environ.get("ZU_BUILD_DIR")
        if not self.built or not e2ehost.ntool_program():
            realservers.missing("ZU_BUILD_DIR or NTOOL is not set")
        if numpy is None or Image is None:
            realservers.missing("python3-numpy or python3-pil missing")
        self.work = tempfile.mkdtemp(prefix="zu-run-test-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.work])
        self.home = e2ehost.Home(self.work)
        self.scenario = os.path.join(self.work, "scenario.json")
        self.scene = "typing"
        with open(self.scenario, "w") as out:
            json.dump({"device": {"osVersion": "13.1.0"},
                       "displays": {"list": [{"id": 1, "width": WIDTH, "height": HEIGHT}], "scene": self.scene}},
                      out)
        self.lines = []
        self.condition = threading.Condition()
        self.script = None

    def start(self, *arguments, cwd=None, environment=None):
        """scripts/run --built (the build folder relative to `cwd`, where it
        runs) and `arguments`, its output read into `lines`; `environment`
        in place of the virtual Mac's scenario."""
        cwd = cwd or self.work
        built = os.path.relpath(self.built, cwd)
        # A session of its own: on failure the whole group is ended, and
        # the script's exit trap stops the gateway and the tunnel.
        self.script = subprocess.Popen(["bash", os.path.join(SOURCE, "scripts", "run"), "--built", built,
                                        *arguments], cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True, start_new_session=True,
                                       env=dict(self.home.env, **(environment or {"ZU_VMAC_SCENARIO": self.scenario})))
        # This script's own: a sub-case that failed leaves no script behind
        # for the next one (whose host would find this one's still running).
        self.addCleanup(self.stop_script, self.script)
        # Into this run's list: an earlier script's last lines stay out of it.
        threading.Thread(target=self.read, args=(self.script, self.lines), daemon=True).start()

    def read(self, script, lines):
        for line in script.stdout:
            with self.condition:
                lines.append(line.rstrip("\n"))
                self.condition.notify_all()
        with self.condition:
            self.condition.notify_all()

    def line(self, prefix, seconds=60.0, after=0):
        """The text after `prefix` of the first output line from index
        `after` on that starts with it (leading blanks aside)."""
        def found():
            return next((l.strip()[len(prefix):] for l in self.lines[after:] if l.strip().startswith(prefix)), None)

        with self.condition:
            if not self.condition.wait_for(lambda: found() is not None or self.script.poll() is not None, seconds) \
                    or found() is None:
                raise AssertionError("no line %r in:\n%s" % (prefix, "\n".join(self.lines)))
            return found()

    def wait_line(self, condition, seconds=30.0):
        with self.condition:
            if not self.condition.wait_for(lambda: any(condition(l) for l in self.lines), seconds):
                raise AssertionError("no such line in:\n%s" % "\n".join(self.lines))

    def command(self, line):
        self.script.stdin.write(line + "\n")
        self.script.stdin.flush()

    def stop_script(self, script=None):
        """Ends `script` (the last one started by default) and its group,
        if it still runs; again is harmless."""
        script = script or self.script
        if script.poll() is None:
            os.killpg(script.pid, signal.SIGTERM)
            try:
                script.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(script.pid, signal.SIGKILL)
                script.wait()
        script.stdin.close()
        script.stdout.close()

    def reference(self):
        return qvpsession.reference_luma(e2ehost.ntool_program(), self.scenario, self.scene, WIDTH, HEIGHT,
                                         self.work)

    def viewer_environment(self):
        """The printed viewer command's environment: its temporary folders
        (the stream it turns into the picture) in the test's folder, which
        the test removes, also after a viewer it had to kill."""
        return dict(os.environ, TMPDIR=self.work)

    def run_viewer(self, command, *extra, timeout=120):
        """The printed command run from the test's folder; its JSON steps."""
        done = subprocess.run(command + list(extra), capture_output=True, text=True, timeout=timeout, cwd=self.work,
                              env=self.viewer_environment())
        return done, [json.loads(line) for line in done.stdout.splitlines()]

    def check_picture(self, step):
        """The PNG a "picture" step names is the scene's picture."""
        self.assertEqual(step["png"], os.path.join(self.work, "zu-viewer.png"))
        with Image.open(step["png"]) as png:
            self.assertEqual((png.format, png.size), ("PNG", (WIDTH, HEIGHT)))
            # Pillow's grey is ffmpeg's (full-range BT.601 luma).
            luma = numpy.asarray(png.convert("L"), dtype=numpy.float64)
        self.assertGreaterEqual(psnr(luma, self.reference()), 35.0)

    def check_glyphs(self, luma):
        """The desktop's text is a font's letters: each glyph of the menu
        bar, as ink coverage, is the one Pillow draws from the same font
        file through FreeType (to a rounding step), not a pattern."""
        font_file = next((path for path in FONT_FILES if os.path.exists(path)), None)
        self.assertIsNotNone(font_file, "fonts-liberation2 is not installed")
        font = ImageFont.truetype(font_file, 13)
        for index, character in enumerate(MENU_TEXT):
            cell = luma[4:20, 16 + 8 * index:24 + 8 * index]
            coverage = numpy.clip(numpy.rint((MENU_PAPER - cell) * 255 / (MENU_PAPER - MENU_INK)), 0, 255)
            if character == " ":
                self.assertEqual(coverage.max(), 0)
                continue
            mask, _ = font.getmask2(character, mode="L")
            drawn = numpy.asarray(mask, dtype=numpy.float64).reshape(mask.size[1], mask.size[0])
            shown, expected = inked(coverage), inked(drawn)
            self.assertEqual(shown.shape, expected.shape, character)
            self.assertLessEqual(numpy.abs(shown - expected).max(), 4, character)

    def quit_when_ready(self, computer_id, shown_code):
        """Once the viewers have gone, quitting the host ends the script,
        and what it started with it."""
        ready = re.compile(r"^\[ui\] MainWindow \| Computer ID: %s \| Access code: %s \| "
                           r"Status: Ready for connection( \|.*)?$" % (computer_id, re.escape(shown_code)))
        with self.condition:
            self.assertTrue(self.condition.wait_for(lambda: ready_now(self.lines, ready), 30), "\n".join(self.lines))
        self.command("quit")
        self.assertEqual(self.script.wait(30), 0, "\n".join(self.lines))

    def test_the_printed_viewer_command_gets_the_picture(self):
        self.start()
        gateway = self.line("test gateway:").split()[0]
        ids = self.line("Computer ID:").split()
        computer_id, code = ids[0], ids[-1]
        command = shlex.split(self.line("Test viewer:"))
        self.assertEqual(command[:2], ["/usr/bin/python3", VIEWER])
        self.assertEqual(command[2:], ["--gateway", gateway, "--id", computer_id, "--code", code,
                                       "--png", "zu-viewer.png"])

        out = os.path.join(self.work, "viewer.h264")
        done, steps = self.run_viewer(command, "--seconds", "1", "--h264", out)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual([step["step"] for step in steps], ["path", "hello", "auth", "encryption", "video", "picture"])
        self.assertEqual(steps[0]["host"], computer_id)
        video = steps[4]
        self.assertEqual((video["width"], video["height"], video["errors"]), (WIDTH, HEIGHT, []))
        self.assertGreaterEqual(video["frames"], 1)
        self.assertNotIn(code, done.stdout)
        picture = qvpsession.last_h264_picture(out, WIDTH, HEIGHT, self.work)
        reference = self.reference()
        self.assertGreaterEqual(psnr(picture, reference), 35.0)
        self.check_glyphs(reference)
        self.check_picture(steps[5])

        self.quit_when_ready(computer_id, code)
        port = urllib.parse.urlsplit(gateway).port
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()

    def test_a_custom_code_then_the_person_at_the_host_disconnects(self):
        self.start()
        ids = self.line("Computer ID:").split()
        computer_id = ids[0]
        self.line("Test viewer:")
        # The person sets a custom code from the plain lines.
        for line in ("click MainWindow m_settingsButton",
                     "click SettingsEditor m_accessCodeCustomButton",
                     "type SettingsEditor m_accessCodeCustomField %s" % CUSTOM_CODE,
                     "return SettingsEditor m_accessCodeCustomField"):
            self.command(line)
        mark = len(self.lines)
        custom = self.line("Computer ID:", after=mark)
        self.assertIn("Access code: custom (", custom)
        command = shlex.split(self.line("Test viewer:", after=mark))
        self.assertEqual(command[2:], ["--gateway", command[3], "--id", computer_id, "--code", PLACEHOLDER,
                                       "--png", "zu-viewer.png"])
        self.line("(put your custom access code in place of %s)" % PLACEHOLDER, after=mark)
        self.assertNotIn(CUSTOM_CODE, "\n".join(self.lines))

        # The command with the code in its place; the person at the host
        # ends the session from the informer while the video runs.
        command[command.index(PLACEHOLDER)] = CUSTOM_CODE
        viewer = subprocess.Popen(command + ["--seconds", "120"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, cwd=self.work, env=self.viewer_environment())
        try:
            self.wait_line(lambda l: l.startswith("[ui] QVAConnectionsInformer row1 |"), 60)
            self.command("click QVAConnectionsInformer row1.disconnect")
            self.wait_line(lambda l: l.startswith("[ui] alert | Active connections |"))
            self.command("alert 1")
            out, errors = viewer.communicate(timeout=120)
        finally:
            if viewer.poll() is None:
                viewer.kill()
                viewer.wait()
        self.assertEqual(viewer.returncode, 1, out + errors)
        steps = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([step["step"] for step in steps],
                         ["path", "hello", "auth", "encryption", "video", "picture", "session"])
        self.assertEqual(steps[2]["result"], 0)
        self.assertEqual(steps[-1]["errors"], [[-10135, "user initiated disconnect"]])
        self.assertGreaterEqual(steps[4]["frames"], 1)
        self.check_picture(steps[5])
        self.assertNotIn(CUSTOM_CODE, out)
        self.quit_when_ready(computer_id, "custom")

    def test_without_windows_how_to_connect_shows(self):
        self.start("--ui=none")
        computer_id = self.line("Computer ID:").split()[0]
        command = shlex.split(self.line("Test viewer:"))
        self.assertEqual(command[4:6], ["--id", computer_id])
        self.assertEqual([l for l in self.lines if l.startswith("[ui] ")], [])
        # Ctrl-C is the host's: it quits, and the script with it.
        os.killpg(self.script.pid, signal.SIGINT)
        self.assertEqual(self.script.wait(30), 0, "\n".join(self.lines))
        self.assertEqual([l for l in self.lines if l.startswith("[ui] ")], [])

    def test_a_newcomers_terminal_keeps_how_to_connect_in_view(self):
        # The default plain lines on a terminal of 24 rows, as a newcomer
        # runs scripts/run: while a viewer works, the id, the code and the
        # viewer command stay on the screen; once it has gone they are
        # written again at the bottom. What comes is what a person reads:
        # no state the host only passes through before it is ready, no
        # status line beside the main window's saying the same, no window
        # line with nothing but a name, no time stamp on the host's words.
        run = FullScreenRun(self, dict(self.home.env, ZU_VMAC_SCENARIO=self.scenario), size=(24, 80), ui="plain")
        try:
            run.until(lambda screen: run.viewer_command() is not None)
            command = run.viewer_command()
            connection = re.search(r"^    Computer ID: \S+    Access code: \S+$", run.screen(), re.M).group(0)
            viewer = subprocess.Popen(shlex.split(command) + ["--seconds", "10"], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, cwd=self.work,
                                      env=self.viewer_environment())
            try:
                run.until(lambda screen: "[ui] QVAConnectionsInformer row1 |" in screen)
                # Looked at now and then while the viewer works.
                listed = time.monotonic()
                while time.monotonic() < listed + 9.0:
                    if select.select([run.fd], [], [], 0.2)[0]:
                        run.read(os.read(run.fd, 65536))
                    screen = run.screen()
                    self.assertIn(connection, screen,
                                  "%.1f s after the session was listed" % (time.monotonic() - listed))
                    self.assertEqual(run.viewer_command(), command, screen)
                out, errors = viewer.communicate(timeout=120)
            finally:
                if viewer.poll() is None:
                    viewer.kill()
                    viewer.wait()
            self.assertEqual(viewer.returncode, 0, out + errors)
            # The viewer gone, how to connect is at the bottom again.
            screen = run.until(lambda screen: screen.count(connection) and "[ui] QVAConnectionsInformer closed" in screen
                               and run.seen.count(connection) == 2)
            rows = [row for row in run.rows() if row]
            self.assertLessEqual(len(rows) - max(i for i, row in enumerate(rows) if row == connection), 9, screen)
            run.type("quit")
            self.assertEqual(run.finish(), 0)
            seen = [line.rstrip("\r") for line in run.seen.split("\n")]
            # The first state the main window's line shows (its rows joined).
            words = " ".join(run.seen.split())
            first = words[words.index("[ui] MainWindow |"):]
            self.assertTrue(first.split("Status: ", 1)[1].startswith("Ready for connection"), first[:200])
            self.assertEqual([line for line in seen if line.startswith("[ui] status |")
                              or line == "[ui] QVAConnectionsInformer"], [])
            self.assertEqual([line for line in seen if re.match(r"\d\d:\d\d:\d\d\.\d{3} ", line)], [])
            self.assertEqual(len([line for line in seen if line.startswith("[ui] QVAConnectionsInformer row1 |")]), 1)
        finally:
            run.close()

    def test_the_full_screen_shows_how_to_connect_under_the_window(self):
        run = FullScreenRun(self, dict(self.home.env, ZU_VMAC_SCENARIO=self.scenario))
        try:
            shown = run.until(lambda screen: "Test viewer:" in screen)
            window, below = shown.split("q: quit\n", 1)
            found = re.search(r"Computer ID: (\S+)\n +Access code: (\S+)\n", window)
            self.assertIsNotNone(found, shown)
            computer_id, code = found.groups()
            self.assertIn("    Computer ID: %s    Access code: %s\n" % (computer_id, code), below)
            self.assertIn(" --id %s --code %s --png zu-viewer.png\n" % (computer_id, code), below)
            # What is shared stays in view beside how to connect.
            self.assertIn("    desktop:        the virtual Mac of %s, chosen as ZU_VMAC_SCENARIO names a scenario\n"
                          % self.scenario, below)
            # Nothing misleading while the first window comes.
            self.assertNotIn("reopen brings the main window back", run.seen)
            # Nor the host's lines for the system's console.
            self.assertNotIn("UI starting...", run.seen)
            self.assertNotIn("UI init done.", run.seen)
            run.press("q")
            self.assertEqual(run.finish(), 0)
            # The last word is that the host has ended, and the viewer
            # command is not written again for a host that is gone.
            rows = [row for row in run.rows() if row]
            self.assertEqual(rows[-1], "The host has ended: the viewer command shown until now no longer connects.")
            self.assertNotIn("Test viewer:", run.screen())
        finally:
            run.close()

    def check_fits(self, run, rows, columns=80):
        """The status line on top, the window in the rows the script's
        lines leave it, every row of the host's within the width, the text
        cursor at the prompt; how to connect whole under it, each of its
        rows within the width. A window paged fills the rows the host was
        given to the blank row above the lines."""
        # Once the lines under the screen are whole: the script's last
        # write puts the text cursor back.
        run.until(lambda screen: run.seen.endswith("\x1b8"))
        shown = run.rows()
        self.assertRegex(shown[0], r"^Computer ID: \S+ \| Access code: \S+ \|( Status: |$)", "\n".join(shown))
        self.assertRegex("\n".join(shown[:3]), r"\| ?\n?Status: (Ready for connection|A remote user is connected\.)\n")
        written = run.host_screen()
        self.assertEqual([row for row in written if len(row) > columns], [], "\n".join(written))
        prompt = max(i for i, row in enumerate(shown) if row.startswith(">"))
        self.assertEqual(run.cursor(), (prompt, len(shown[prompt]) + (1 if shown[prompt] == ">" else 0)),
                         "\n".join(shown))
        below = shown[prompt + 1:]
        first = next(i for i, row in enumerate(below) if row)
        if "-- lines " in run.screen():
            self.assertEqual(first, 1, "\n".join(shown))
        # The lines down to the terminal's last row, each row of them
        # broken by the script (a row the terminal wrapped starts at its
        # left edge).
        under = below[first:]
        self.assertEqual([row for row in under if not row.startswith("    ")], [], "\n".join(shown))
        self.assertIn("desktop: the virtual Mac of %s, chosen as" % self.scenario, " ".join(" ".join(under).split()))
        self.assertRegex(run.viewer_command() or "", r"^/usr/bin/python3 \S+ --gateway \S+ --id \S+ --code \S+ --png "
                                                     r"zu-viewer\.png$")

    @staticmethod
    def fitted(run, columns):
        """Whether the host drew its last screen for `columns` and the
        lines under it are there."""
        written = run.host_screen()
        return ("\x1b[H\x1b[2J" in run.seen[run.resized_at:] and len(written) > 3 and all(len(row) <= columns for row in written)
                and "Test viewer:" in run.screen() and run.rows()[0].startswith("Computer ID:")
                and run.rows()[-1].startswith("    "))

    def test_the_full_screen_fits_every_size_and_state(self):
        # (rows, columns, what is in front, a viewer connected): the window,
        # help and the quit question, the terminal made narrower alone
        # among the changes.
        cases = [
            (24, 80, "window", False), (24, 80, "help", False),
            (24, 76, "window", False), (24, 76, "help", False),
            (40, 120, "help", False),
            (20, 80, "window", True), (20, 80, "quit", True), (20, 80, "help", True),
            (24, 76, "quit", True), (30, 100, "quit", True),
        ]
        run = FullScreenRun(self, dict(self.home.env, ZU_VMAC_SCENARIO=self.scenario), size=(24, 80))
        viewer = None
        try:
            run.until(lambda screen: "Test viewer:" in screen and "Status: Ready for connection" in screen)
            for rows, columns, front, connected in cases:
                with self.subTest(rows=rows, columns=columns, front=front, connected=connected):
                    if connected and not viewer:
                        command = shlex.split(run.viewer_command())
                        viewer = subprocess.Popen(command + ["--seconds", "120"], stdout=subprocess.DEVNULL,
                                                  stderr=subprocess.DEVNULL, cwd=self.work,
                                                  env=self.viewer_environment())
                        run.until(lambda screen: "A remote user is connected." in screen
                                  and "[QVAConnectionsInformer]" in screen)
                    if (rows, columns) != (run.terminal.lines, run.terminal.columns):
                        run.resize(rows, columns)
                    if front == "help":
                        run.type("help")
                        run.until(lambda screen: ("commands (N:" in screen or "-- lines 1-" in screen)
                                  and self.fitted(run, columns))
                    elif front == "quit":
                        run.press("q")
                        run.until(lambda screen: "!! " in screen and self.fitted(run, columns))
                        # A typed answer shows at the prompt.
                        run.press("3")
                        run.until(lambda screen: "\n> 3\n" in screen and self.fitted(run, columns))
                    else:
                        run.press("\x1b")
                        run.until(lambda screen: "!! " not in screen and "commands (N:" not in screen
                                  and self.fitted(run, columns))
                    self.check_fits(run, rows, columns)
                    if front == "quit":
                        self.assertIn("<Cancel>", run.screen())
                        # The typed number taken back, then the question.
                        run.press("\x1b")
                        run.until(lambda screen: "\n>\n" in screen)
                        run.press("\x1b")
                        run.until(lambda screen: "!! " not in screen)
        finally:
            if viewer:
                viewer.kill()
                viewer.wait()
            run.press("q")
            run.close()

    def test_the_full_screen_fits_a_terminal_of_80_by_24_and_its_changes(self):
        # Help, the Network pane and the quit question are taller than what
        # 24 rows leave beside the lines written under the screen: the host
        # pages them in the rows it is given, the status line stays on top.
        run = FullScreenRun(self, dict(self.home.env, ZU_VMAC_SCENARIO=self.scenario), size=(24, 80))
        viewer = None
        try:
            run.until(lambda screen: "Test viewer:" in screen and "Status: Ready for connection" in screen)
            self.check_fits(run, 24)
            run.type("help")
            run.until(lambda screen: "commands (N:" in screen and "Test viewer:" in screen)
            self.check_fits(run, 24)
            self.assertIn("-- lines 1-", run.screen())
            run.type(run.number_of("<Preferences>"))
            run.until(lambda screen: "[SettingsEditor]" in screen)
            run.type("choose 1 Network")
            run.until(lambda screen: ") Access code / {Network}" in screen and "Test viewer:" in screen)
            self.check_fits(run, 24)

            # The quit question, with a viewer connected.
            command = shlex.split(run.viewer_command())
            viewer = subprocess.Popen(command + ["--seconds", "60"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, cwd=self.work,
                                      env=self.viewer_environment())
            # (The status line is a column wider than the terminal here.)
            run.until(lambda screen: "Status: A remote user is" in screen and "[QVAConnectionsInformer]" in screen
                      and "Test viewer:" in screen)
            self.check_fits(run, 24)
            run.press("q")
            run.until(lambda screen: "!! " in screen and "Test viewer:" in screen)
            self.check_fits(run, 24)
            run.press("\x1b")
            run.until(lambda screen: "!! " not in screen and "Test viewer:" in screen)
            viewer.kill()
            viewer.wait()
            viewer = None

            # The terminal made larger, then smaller: the host is told, and
            # uses the room it is given (at 40 rows, help shows more lines).
            pages = {}
            for rows, columns in ((40, 120), (20, 80)):
                run.resize(rows, columns)
                run.until(lambda screen: self.fitted(run, columns) and "Status: Ready for connection" in screen)
                run.type("help")
                run.until(lambda screen: ("commands (N:" in screen or "-- lines 1-" in screen)
                          and self.fitted(run, columns))
                self.check_fits(run, rows, columns)
                pages[rows] = int(re.search(r"-- lines 1-(\d+) of", run.screen()).group(1))
            self.assertGreaterEqual(pages[40], pages[20] + 20, pages)
            run.press("q")
            self.assertEqual(run.finish(), 0)
            shown = [row for row in run.rows() if row]
            self.assertEqual(shown[-1], "The host has ended: the viewer command shown until now no longer connects.")
            self.assertNotIn("Test viewer:", run.screen())
        finally:
            if viewer:
                viewer.kill()
                viewer.wait()
            run.close()

    def test_the_quit_question_keeps_the_prompt_under_a_note_or_an_error(self):
        # On an X display that names no session bus, a viewer brings the
        # note that the screen may blank; Ctrl-C's question then shows
        # beside it, or beside an error line, in the rows a small terminal
        # leaves the host: the prompt stays, and what is typed shows there.
        server, _ = self.x_display()
        env = dict(self.home.env, DISPLAY=server.name, DBUS_SESSION_BUS_ADDRESS="")
        run = FullScreenRun(self, env, size=(20, 80))
        try:
            self.streaming_viewer(run, run.folder())

            def asked(rows, columns, beside):
                run.press("\x03")
                run.until(lambda screen: "!! Active connections" in screen and run.seen.endswith("\x1b8")
                          and self.fitted(run, columns))
                shown = run.rows()
                self.assertTrue(shown[0].startswith("Computer ID:"), "\n".join(shown))
                self.assertIn(beside, " ".join(run.host_screen()))
                prompts = [i for i, row in enumerate(shown) if row.startswith(">")]
                self.assertTrue(prompts, "no prompt:\n" + "\n".join(shown))
                self.assertEqual(run.cursor(), (prompts[-1], 2), "\n".join(shown))
                self.assertIn("<Cancel>", run.screen())
                # The host's rows within the width, as the terminal counts.
                self.assertEqual([row for row in run.host_screen() if len(row) > columns], [])
                run.press("3")
                run.until(lambda screen: "\n> 3\n" in screen and run.seen.endswith("\x1b8"))
                run.press("\x1b")
                run.until(lambda screen: "\n>\n" in screen)
                run.press("\x1b")
                run.until(lambda screen: "!! " not in screen and run.seen.endswith("\x1b8"))

            with self.subTest(beside="a note", size=(20, 80)):
                run.until(lambda screen: "note: The screen may blank or lock" in screen)
                asked(20, 80, "note: The screen may blank")
            for rows, columns in ((20, 80), (24, 60)):
                with self.subTest(beside="an error", size=(rows, columns)):
                    if (rows, columns) != (run.terminal.lines, run.terminal.columns):
                        run.resize(rows, columns)
                        run.until(lambda screen: self.fitted(run, columns))
                    run.type("bogus")
                    run.until(lambda screen: "error: unknown input: bogus" in screen and run.seen.endswith("\x1b8"))
                    asked(rows, columns, "error: unknown input: bogus")
            run.press("q")
            run.until(lambda screen: "!! " in screen)
            run.type(run.number_of("<Disconnect all>"))
            self.assertEqual(run.finish(60), 0)
        finally:
            run.close()

    def test_the_full_screen_follows_the_host_whichever_window_is_in_front(self):
        # The microphone denied: the permissions dialog opens first and
        # takes the focus. No desktop opener works here: a stand-in in
        # front of the PATH fails as xdg-open does without a desktop, and
        # notes what it was given.
        with open(self.scenario, "w") as out:
            json.dump({"device": {"osVersion": "13.1.0"}, "permissions": {"microphone": False},
                       "displays": {"list": [{"id": 1, "width": WIDTH, "height": HEIGHT}], "scene": self.scene}},
                      out)
        opener_folder = os.path.join(self.work, "opener")
        os.mkdir(opener_folder)
        opened = os.path.join(self.work, "opened.txt")
        with open(os.path.join(opener_folder, "xdg-open"), "w") as out:
            out.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> %s\nexit 3\n" % shlex.quote(opened))
        os.chmod(os.path.join(opener_folder, "xdg-open"), 0o755)
        env = dict(self.home.env, ZU_VMAC_SCENARIO=self.scenario,
                   PATH=opener_folder + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        run = FullScreenRun(self, env)
        try:
            # How to connect shows under the permissions dialog at once.
            shown = run.until(lambda screen: "[PermissionsDialog]" in screen and "Test viewer:" in screen)
            computer_id, code = run.connection(shown)
            status = "Computer ID: %s | Access code: %s | Status: Ready for connection\n" % (computer_id, code)
            self.assertTrue(shown.startswith(status), shown)
            # Its help link cannot reach a browser here: the address is
            # printed instead.
            run.type(run.number_of("Learn more about the required system permissions"))
            run.until(lambda screen: "note: Open https://www.zu.invalid/help/permissions in a browser\n" in screen)

            # Preferences over it; a new code lifetime makes a new code,
            # which is the one printed at once, under Preferences.
            run.type("w")
            run.until(lambda screen: "[MainWindow]" in screen)
            run.type(run.number_of("<Preferences>"))
            run.until(lambda screen: "[SettingsEditor]" in screen)
            run.type("choose %s 1 week" % run.number_of("Expiration time: {"))
            shown = run.until(lambda screen: "[SettingsEditor]" in screen and "Test viewer:" in screen
                              and run.connection(screen)[1] != code)
            new_id, new_code = run.connection(shown)
            self.assertEqual(new_id, computer_id)
            self.assertTrue(shown.startswith("Computer ID: %s | Access code: %s | " % (computer_id, new_code)), shown)
            command = shlex.split(re.search(r"Test viewer: (.*)\n", shown).group(1))
            self.assertEqual(command[command.index("--code") + 1], new_code)
            before_viewer = len(run.seen)
            done, steps = self.run_viewer(command, "--seconds", "1")
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertEqual(steps[2]["step"], "auth")
            self.assertEqual(steps[2]["result"], 0)
            # The controls are numbered anew when the viewer's end is taken:
            # a number read before then can name another control (under
            # ThreadSanitizer the host took the end after the next line
            # was read, which then named no control). The screen said "Ready"
            # before the viewer came as well: the end is taken once it says
            # so after it said the viewer was connected (for the viewer's
            # whole second; under ThreadSanitizer the host showed the
            # connection only after the viewer had ended).
            run.until(lambda screen: "Status: A remote user is connected" in run.seen[before_viewer:]
                      and "Status: Ready for connection" in screen)

            # A custom code: the command holds the placeholder.
            run.type(run.number_of("( ) Custom access code"))
            run.until(lambda screen: ") (o) Custom access code" in screen)
            field = run.number_of("[]")
            run.type("%s=%s" % (field, CUSTOM_CODE))
            run.type("return %s" % field)
            shown = run.until(lambda screen: "Access code: custom (" in screen and "Test viewer:" in screen)
            self.assertIn(" --code %s --png zu-viewer.png\n" % PLACEHOLDER, shown)
            self.assertNotIn(CUSTOM_CODE, run.seen)

            # Closed, Preferences leaves the main window; its Help cannot
            # reach a browser here: the address is printed instead.
            run.type("w")
            run.until(lambda screen: "[SettingsEditor]" not in screen and "[MainWindow]" in screen)
            run.type(run.number_of("<Help>"))
            run.until(lambda screen: "note: Open https://www.zu.invalid/help in a browser\n" in screen)
            with open(opened) as given:
                self.assertEqual(given.read(), "https://www.zu.invalid/help/permissions\nhttps://www.zu.invalid/help\n")
            run.type("q")
            self.assertEqual(run.finish(), 0)
        finally:
            run.close()

    def x_display(self):
        """An Xvfb of the test's own showing the painter's picture."""
        why = xfixture.available()
        if why:
            realservers.missing(why)
        server = xfixture.XServer(self.work, WIDTH, HEIGHT)
        self.addCleanup(server.stop)
        painter = xfixture.Painter(server.name)
        self.addCleanup(painter.close)
        painter.pattern(WIDTH, HEIGHT)
        return server, painter

    def test_on_an_x_display_that_display_is_shared(self):
        # An X session that names no session bus: while a viewer watches,
        # the person is told once at the terminal that the screen may still
        # blank or lock, however many viewers come.
        server, painter = self.x_display()
        self.start(environment={"DISPLAY": server.name, "DBUS_SESSION_BUS_ADDRESS": ""})
        self.assertTrue(self.line("desktop:").strip().startswith("the X display %s," % server.name))
        ids = self.line("Computer ID:").split()
        command = shlex.split(self.line("Test viewer:"))
        out = os.path.join(self.work, "viewer.h264")
        done, steps = self.run_viewer(command, "--seconds", "1", "--h264", out)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual((steps[4]["width"], steps[4]["height"], steps[4]["errors"]), (WIDTH, HEIGHT, []))
        picture = qvpsession.last_h264_picture(out, WIDTH, HEIGHT, self.work)
        self.assertGreaterEqual(psnr(picture, painter.luma(WIDTH, HEIGHT)), 35.0)
        notice = ("The screen may blank or lock while a viewer watches: this X session names no session bus "
                  "(DBUS_SESSION_BUS_ADDRESS), so a desktop that times idleness itself cannot be asked to keep it "
                  "awake")
        self.wait_line(lambda l: l.endswith(notice))
        done, _ = self.run_viewer(command, "--seconds", "1")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.quit_when_ready(ids[0], ids[-1])
        told = [l for l in self.lines if "blank or lock" in l]
        self.assertEqual(len(told), 1, "\n".join(self.lines))
        # As the person reads it: the time stamp is the log's.
        self.assertEqual(told[0], notice)

    def test_on_an_x_display_a_bus_to_be_started_is_not_started(self):
        # An X session whose bus address asks for a bus to be started
        # (autolaunch:): GIO would start dbus-launch and a dbus-daemon
        # through the X display, which outlive the host. While a viewer
        # watches, the person is told that the bus cannot be asked, and no
        # bus runs for the display, then or after the host.
        server, _ = self.x_display()
        self.addCleanup(realservers.stop_message_buses, server.name)
        self.start(environment={"DISPLAY": server.name, "DBUS_SESSION_BUS_ADDRESS": "autolaunch:"})
        ids = self.line("Computer ID:").split()
        command = shlex.split(self.line("Test viewer:"))
        done, _ = self.run_viewer(command, "--seconds", "1")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        notice = ("The screen may blank or lock while a viewer watches: this X session names no bus of its own "
                  "(DBUS_SESSION_BUS_ADDRESS asks for one to be started), so a desktop that times idleness itself "
                  "cannot be asked to keep it awake")
        self.wait_line(lambda l: l.endswith(notice))
        self.assertEqual(realservers.message_buses(server.name), [])
        self.quit_when_ready(ids[0], ids[-1])
        self.assertEqual(realservers.message_buses(server.name), [])

    def test_on_an_x_display_the_sound_shared_is_said(self):
        why = pulsefixture.available()
        if why:
            realservers.missing(why)
        server, _ = self.x_display()
        pulse = pulsefixture.PulseServer(self.work)
        self.addCleanup(pulse.stop)
        cases = [
            ("a sound server", pulse.server,
             "what %s plays (its monitor, %s.monitor), from pulseaudio" % (pulsefixture.SINK, pulsefixture.SINK)),
            ("none", "unix:" + os.path.join(self.work, "nobody-listens"),
             "none: no sound server answers (PulseAudio, or PipeWire's); viewers are told there is no sound"),
        ]
        for name, address, said in cases:
            with self.subTest(name=name):
                self.lines = []
                self.start(environment={"DISPLAY": server.name, "PULSE_SERVER": address})
                try:
                    self.assertEqual(self.line("sound:").strip(), said)
                    ids = self.line("Computer ID:").split()
                    self.quit_when_ready(ids[0], ids[-1])
                finally:
                    self.stop_script()

    def test_on_an_x_display_the_virtual_desktop_is_shared_when_asked_for(self):
        server, _ = self.x_display()
        self.start("--desktop=virtual", environment={"DISPLAY": server.name})
        self.assertTrue(self.line("desktop:").strip().startswith("the virtual Mac types"))
        ids = self.line("Computer ID:").split()
        self.quit_when_ready(ids[0], ids[-1])

    def test_in_a_gnome_session_with_a_display_the_desktop_line_names_it(self):
        # XWayland's DISPLAY beside a Wayland session: GNOME's screen is
        # shared, and the terminal says what the DISPLAY is, as the log does.
        why = gnomefixture.available()
        if why:
            realservers.missing(why)
        gnome = gnomefixture.GnomeSession(self.work, 640, 480)
        self.addCleanup(gnome.stop)
        self.start(environment=dict(gnome.host_environment(), DISPLAY=":93"))
        said = " ".join(self.line("desktop:").split())
        self.assertTrue(said.startswith("the GNOME session on Wayland (%s), every monitor as you see it, through "
                                        "mutter's remote desktop, chosen as XDG_SESSION_TYPE is wayland (DISPLAY :93 "
                                        "is set too: an X display, perhaps its XWayland, which would hold only the "
                                        "programs that run under it; --desktop=x11 shares that)"
                                        % gnome.environment["WAYLAND_DISPLAY"]), said)
        ids = self.line("Computer ID:").split()
        self.quit_when_ready(ids[0], ids[-1])

    def run_script(self, *arguments):
        """scripts/run --built BUILD ARGUMENTS run to its end."""
        return subprocess.run(["bash", os.path.join(SOURCE, "scripts", "run"), "--built", self.built, *arguments],
                              cwd=self.work, capture_output=True, text=True, timeout=60,
                              env=dict(self.home.env, ZU_VMAC_SCENARIO=self.scenario))

    def stored_gateway(self):
        done = subprocess.run([e2ehost.ntool_program(), "prefs-dump"], env=self.home.env, capture_output=True,
                              text=True, timeout=30, check=True)
        return json.loads(done.stdout).get("kQVAgentSettingGSURL1New")

    def test_a_bad_option_is_named_before_anything_starts(self):
        usage = ("usage: scripts/run [--gateway URL] [--built DIR] [--ui=plain|tty|none] [--desktop=NAME] "
                 "[HOST OPTIONS...]")
        cases = [
            (["--desktop=foo"], "unknown desktop foo: choose gnome, x11 or virtual"),
            (["--ui=bogus"], "unknown ui bogus: choose plain, tty or none"),
            (["--gateway"], "--gateway needs a URL"),
            (["--frobnicate"], "unknown option --frobnicate"),
            (["--dc", "EU", "stray"], "unexpected argument stray"),
            (["--gateway", "not a url"], "--gateway not a url is no gateway address: it holds blanks or control "
                                         "characters"),
            (["--gateway", "gateway.example"], "--gateway gateway.example is no gateway address: it needs http:// "
                                               "or https:// and a host, as in https://gateway.example/"),
            (["--gateway=ftp://gateway.example/"], "--gateway ftp://gateway.example/ is no gateway address: it "
                                                   "needs http:// or https:// and a host, as in "
                                                   "https://gateway.example/"),
            (["--gateway", "https://gateway.example:99999/"], "--gateway https://gateway.example:99999/ is no "
                                                              "gateway address: its port is not from 1 to 65535"),
            (["--gateway", "http://:8080/"], "--gateway http://:8080/ is no gateway address: it has no host"),
        ]
        for arguments, said in cases:
            with self.subTest(arguments=arguments):
                done = self.run_script(*arguments)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertEqual(done.stderr.splitlines(),
                                 ["scripts/run: " + said, usage, "(scripts/run --help says what each option does)"])
                # Nothing was started or written: no gateway, no store.
                self.assertEqual(done.stdout, "")
                self.assertIsNone(self.stored_gateway())
                self.assertFalse(os.listdir(self.home.env["XDG_CONFIG_HOME"]))

    def test_help_says_what_each_option_does(self):
        done = self.run_script("--help")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        for option in ("--gateway URL", "--built DIR", "--ui=NAME", "--desktop=NAME", "-h, --help"):
            self.assertRegex(done.stdout, r"(?m)^  " + re.escape(option) + r" +\S", option)
        # And the host's own, with its desktops, from the host itself.
        self.assertIn("The host's own options (%s/app/zu-host --help):" % self.built, done.stdout)
        self.assertRegex(done.stdout, r"(?m)^ +x11: the X display")
        self.assertRegex(done.stdout, r"(?m)^ +--dc NAME +\S")
        # The default desktop as the host chooses it, GNOME's in a Wayland
        # session among them.
        said = " ".join(done.stdout.split("--desktop=NAME", 1)[1].split("-h, --help", 1)[0].split())
        self.assertIn("default, as the host chooses: the virtual Mac's desktop when ZU_VMAC_SCENARIO is set, else "
                      "the GNOME session in a Wayland session (XDG_SESSION_TYPE=wayland), else the X display when "
                      "DISPLAY is set, else the virtual Mac's desktop", said)

    def test_the_stored_gateway_is_the_runs_only(self):
        # Whatever the store held before comes back when the run ends: a
        # gateway chosen before, or none.
        for before in ("https://gateway.example/", None):
            with self.subTest(before=before):
                self.home = e2ehost.Home(tempfile.mkdtemp(dir=self.work))
                if before:
                    self.home.prefs_set("kQVAgentSettingGSURL1New", before)
                self.lines = []
                self.start("--ui=none")
                try:
                    self.line("Computer ID:")
                    during = self.stored_gateway()
                    self.assertRegex(during, r"^http://127\.0\.0\.1:\d+/$")
                    os.killpg(self.script.pid, signal.SIGINT)
                    self.assertEqual(self.script.wait(30), 0, "\n".join(self.lines))
                    self.assertEqual(self.lines[-1], "The host has ended: the viewer command shown above no longer "
                                                     "connects.")
                    after = self.stored_gateway()
                    if before:
                        self.assertEqual(after, before)
                    else:
                        self.assertNotEqual(after, during)
                finally:
                    self.stop_script()

    def run_folder(self):
        """The run's temporary folder, from the test gateway's line."""
        found = re.search(r"\(requests in (/tmp/zu-run-\w+)/gateway\.jsonl\)", self.line("test gateway:"))
        self.assertIsNotNone(found, "\n".join(self.lines))
        return found.group(1)

    @staticmethod
    def running_from(folder):
        """The processes whose command line names `folder`."""
        found = []
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                    if (folder + "/").encode() in cmdline.read():
                        found.append(int(entry))
            except (OSError, ValueError):
                continue
        return found

    def assert_nothing_left(self, folder, before):
        """Nothing of the run is left: no process from its folder, no
        folder, the store's gateway back to `before`."""
        deadline = time.monotonic() + 10
        while self.running_from(folder) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = self.running_from(folder)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        self.assertEqual(left, [], "still running from %s" % folder)
        self.assertFalse(os.path.exists(folder))
        self.assertEqual(self.stored_gateway(), before)

    def test_plain_lines_break_at_blanks_in_a_terminal(self):
        # At 80 columns the host's plain lines, what is shared and how to
        # connect are broken at blanks by the script (the terminal would
        # break words), each row within the width; the viewer command still
        # runs as one command when copied.
        run = FullScreenRun(self, dict(self.home.env, ZU_VMAC_SCENARIO=self.scenario), size=(24, 80), ui="plain")
        try:
            run.until(lambda screen: run.viewer_command() is not None and "[ui] MainWindow" in run.seen)
            written = [line.rstrip("\r") for line in run.seen.split("\n")]
            self.assertEqual([line for line in written if len(line) > 80], [], "\n".join(written))
            # A row that goes on a line starts under its text, and the words
            # are the line's, in order.
            at = next(i for i, line in enumerate(written) if line.startswith("desktop:"))
            rows = [written[at]] + list(itertools.takewhile(lambda row: row.startswith("    "), written[at + 1:]))
            self.assertGreater(len(rows), 1, "\n".join(written))
            self.assertEqual(" ".join(" ".join(rows).split()),
                             "desktop: the virtual Mac of %s, chosen as ZU_VMAC_SCENARIO names a scenario"
                             % self.scenario)
            windows = [line for line in written if line.startswith("[ui] MainWindow")]
            self.assertTrue(windows, "\n".join(written))
            command = shlex.split(run.viewer_command())
            self.assertEqual(command[:2], ["/usr/bin/python3", VIEWER])
            self.assertEqual([command[2], command[4], command[6], command[8:]],
                             ["--gateway", "--id", "--code", ["--png", "zu-viewer.png"]])
            run.type("quit")
            self.assertEqual(run.finish(60), 0)
        finally:
            run.close()

    def test_the_terminal_closed_the_tmux_way_leaves_nothing(self):
        # The terminal goes (writes to it fail from then on) and the script
        # gets SIGHUP twice in a row: the terminal's, then the shell's for
        # its jobs. The cleanup runs to its end all the same.
        before = "https://gateway.example/"
        self.home.prefs_set("kQVAgentSettingGSURL1New", before)
        for round in range(2):
            with self.subTest(round=round):
                pid, fd = pty.fork()
                if pid == 0:  # pragma: no cover - the child
                    os.chdir(self.work)
                    os.execve("/bin/bash", ["bash", os.path.join(SOURCE, "scripts", "run"), "--built",
                                            self.built, "--ui=tty"], dict(self.home.env, ZU_VMAC_SCENARIO=self.scenario))
                seen = ""
                try:
                    deadline = time.monotonic() + 60
                    while "Test viewer:" not in seen:
                        left = deadline - time.monotonic()
                        self.assertGreater(left, 0, seen[-3000:])
                        if select.select([fd], [], [], left)[0]:
                            data = os.read(fd, 65536)
                            self.assertTrue(data, seen[-3000:])
                            seen += data.decode("utf-8", "replace")
                    folder = re.search(r"\(requests in (/tmp/zu-run-\w+)/gateway\.jsonl\)", seen).group(1)
                    self.assertTrue(self.running_from(folder))
                    os.killpg(pid, signal.SIGHUP)
                    os.killpg(pid, signal.SIGHUP)
                    os.close(fd)
                    fd = None
                    _, status = os.waitpid(pid, 0)
                    pid = None
                    self.assert_nothing_left(folder, before)
                    # Ended as the signal asked, once it had cleaned up.
                    self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 129, status)
                finally:
                    if pid:
                        os.killpg(pid, signal.SIGKILL)
                        os.waitpid(pid, 0)
                    if fd is not None:
                        os.close(fd)

    def streaming_viewer(self, run, folder):
        """The viewer command the run shows, run for two minutes; its
        process, once the host has told the run's gateway of its session
        and the video has had a moment to start."""
        run.until(lambda screen: run.viewer_command() is not None)
        viewer = subprocess.Popen(shlex.split(run.viewer_command()) + ["--seconds", "120"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, cwd=self.work,
                                  env=self.viewer_environment())
        self.addCleanup(e2ehost.stop_process, viewer)

        def told_of_a_session():
            try:
                with open(os.path.join(folder, "gateway.jsonl")) as read:
                    requests = [json.loads(line) for line in read if line.endswith("\n")]
            except OSError:
                return False
            return any(r.get("name") == "connection_state" and (r.get("params") or {}).get("connections")
                       for r in requests)
        deadline = time.monotonic() + 60
        while not told_of_a_session():
            if viewer.poll() is not None or time.monotonic() > deadline:
                viewer.kill()
                self.fail("the viewer has no session: %r\n%s" % (viewer.communicate(), run.screen()))
            time.sleep(0.1)
        time.sleep(0.5)
        return viewer

    def told(self, viewer):
        """The errors the host sent the viewer before it ended (it saves its
        last picture first: a hang bound)."""
        out, errors = viewer.communicate(timeout=180)
        steps = [json.loads(line) for line in out.splitlines()]
        self.assertTrue(steps, errors)
        return steps[-1].get("errors"), out + errors

    def assert_run_ended(self, folder, before, host):
        """Nothing of the run is left, its host ended too, and the next run
        may go: the lock is free and the run's record gone."""
        self.assert_nothing_left(folder, before)
        try:
            with open("/proc/%d/stat" % host) as stat:
                state = stat.read().rsplit(") ", 1)[1][0]
        except OSError:
            state = None
        self.assertIn(state, (None, "Z"), "the host still runs")
        runs = os.path.join(self.home.env["XDG_STATE_HOME"], "zu-run")
        self.assertFalse(os.path.exists(os.path.join(runs, "run")))
        with open(os.path.join(runs, "lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def end_runs_with_a_viewer(self, ui, rounds, end, status, reason):
        """`rounds` runs of scripts/run --ui=UI in a terminal, each with a
        viewer streaming through its gateway and relay, each ended by
        `end(run)`: the script ends with `status`, the viewer was sent
        `reason` before its connection closed, nothing of the run is left
        and the next run finds nothing to put back."""
        before = "https://gateway.example/"
        self.home.prefs_set("kQVAgentSettingGSURL1New", before)
        # The script's own scenario: the virtual Mac types, frames keep coming.
        env = self.home.env
        for round in range(rounds):
            with self.subTest(ui=ui, round=round):
                run = FullScreenRun(self, env, ui=ui)
                try:
                    folder = run.folder()
                    viewer = self.streaming_viewer(run, folder)
                    self.assertNotIn("cut off", run.seen)
                    with open(os.path.join(folder, "host.pid")) as read:
                        host = int(read.read())
                    end(run)
                    ended = run.ended(60)
                    self.assertIsNotNone(ended, "the script still runs 60 s after it was told to end:\n"
                                         + run.seen[-3000:])
                    self.assertTrue(os.WIFEXITED(ended) and os.WEXITSTATUS(ended) == status, ended)
                    errors, said = self.told(viewer)
                    self.assertEqual(errors, [[-10135, reason]], said)
                    self.assert_run_ended(folder, before, host)
                finally:
                    run.close()

    def closes(self):
        """How many times each mode's terminal is closed: ZU_RUN_CLOSES, or
        3 (under the sanitizers a round took 15 s on a quiet machine and up
        to 50 s on a busy one: 20 would not fit an entry's 300 s)."""
        return int(os.environ.get("ZU_RUN_CLOSES", "3"))

    def test_the_terminal_closed_with_a_viewer_leaves_nothing_plain(self):
        self.end_runs_with_a_viewer("plain", self.closes(), FullScreenRun.hang_up, 128 + signal.SIGHUP,
                                    "host terminated by SIGHUP")

    def test_the_terminal_closed_with_a_viewer_leaves_nothing_full_screen(self):
        self.end_runs_with_a_viewer("tty", self.closes(), FullScreenRun.hang_up, 128 + signal.SIGHUP,
                                    "host terminated by SIGHUP")

    def test_the_terminal_closed_with_a_viewer_leaves_nothing_without_windows(self):
        self.end_runs_with_a_viewer("none", self.closes(), FullScreenRun.hang_up, 128 + signal.SIGHUP,
                                    "host terminated by SIGHUP")

    def test_term_to_the_script_with_a_viewer_ends_the_run_without_a_question(self):
        # kill -TERM from another terminal (a logout, a shutdown): the host
        # ends as a TERM to it does, nobody being there to answer a
        # question, and the viewer is told the signal.
        def terminate(run):
            os.kill(run.pid, signal.SIGTERM)
        for ui in ("plain", "tty", "none"):
            self.end_runs_with_a_viewer(ui, 1, terminate, 128 + signal.SIGTERM, "host terminated by SIGTERM")

    def test_a_viewer_that_left_is_not_waited_for_at_the_end(self):
        # A viewer of the sound alone whose connection breaks: the host
        # keeps its session for a reconnect and tells the gateway of it as
        # inactive. Ctrl-C then ends the host, which first tells the gateway
        # that no session is left, rather than wait in vain for the gateway
        # to be told so (10 s).
        with open(self.scenario, "w") as out:
            json.dump({"device": {"osVersion": "13.1.0"},
                       "displays": {"list": [{"id": 1, "width": WIDTH, "height": HEIGHT}], "scene": self.scene},
                       "audio": {"source": {"kind": "sine", "frequency": 997, "amplitude": 0.5}}}, out)
        self.start("--ui=none")
        folder = self.run_folder()
        command = shlex.split(self.line("Test viewer:"))
        gateway, computer_id, code = (command[command.index(option) + 1] for option in ("--gateway", "--id", "--code"))
        grant, path = qvprelay.connect(gateway, computer_id)
        viewer = qvpvideo.VideoViewer(sock=path.sock)
        try:
            viewer.hello()
            self.assertEqual(viewer.authenticate(code)[0], 0)
            self.assertEqual(viewer.start_encryption(key=grant.key), 0)
            viewer.start_multichannel()
            self.assertEqual(e2ecase.open_channel(viewer, SOUND, "SOUND"), 0)
            self.assertTrue(e2ecase.OpusSound(viewer, SOUND).receive(1.0, 30.0))
        finally:
            # Gone without a word: the connection breaks.
            viewer.close()

        def reported():
            """The sessions of each "connection_state" the gateway took."""
            with open(os.path.join(folder, "gateway.jsonl")) as read:
                requests = [json.loads(line) for line in read if line.endswith("\n")]
            return [r["params"]["connections"] for r in requests if r.get("name") == "connection_state"]
        deadline = time.monotonic() + 30
        while not any(s and not any(c.get("isActive") for c in s) for s in reported()):
            self.assertLess(time.monotonic(), deadline, reported())
            time.sleep(0.1)
        os.killpg(self.script.pid, signal.SIGINT)
        # Its last word to the gateway, before the host has ended and the
        # script has taken the gateway away with the run's folder: no
        # session is left.
        last = None
        while self.script.poll() is None:
            try:
                last = reported()[-1]
            except OSError:
                break
            if last == []:
                break
            time.sleep(0.05)
        self.assertEqual(last, [])
        self.assertEqual(self.script.wait(60), 0, "\n".join(self.lines))
        with open(self.home.log, errors="replace") as read:
            self.assertNotIn("the gateway was not told the sessions ended", read.read())

    def test_a_run_cut_off_is_put_back_at_the_next_start(self):
        # Cut off at once (SIGKILL): its gateway and tunnel service run on
        # in sessions of their own, its folder stays and the store holds its
        # gateway. The next run puts them back before it starts its own.
        before = "https://gateway.example/"
        self.home.prefs_set("kQVAgentSettingGSURL1New", before)
        self.start("--ui=none")
        folder = self.run_folder()
        cut_off = self.line("test gateway:").split()[0]
        self.line("Computer ID:")
        os.killpg(self.script.pid, signal.SIGKILL)
        self.script.wait(30)
        self.assertEqual(self.stored_gateway(), cut_off)
        self.assertTrue(self.running_from(folder))
        try:
            # The next in plain lines, the default.
            self.lines = []
            self.start()
            self.assertEqual(self.line("scripts/run: an earlier run was cut off"),
                             " before it cleaned up: the stored gateway is %s again, as before it" % before)
            self.line("Computer ID:")
            # Said in words only, once: the plain lines keep it where it was
            # said (the full screen keeps it under the screen instead).
            self.assertEqual([l for l in self.lines if l.startswith("scripts/run: line ")], [], "\n".join(self.lines))
            self.assertEqual(len([l for l in self.lines if "an earlier run was cut off" in l]), 1,
                             "\n".join(self.lines))
            self.assertEqual(self.running_from(folder), [])
            self.assertFalse(os.path.exists(folder))
            os.killpg(self.script.pid, signal.SIGINT)
            self.assertEqual(self.script.wait(30), 0, "\n".join(self.lines))
            self.assertEqual(self.stored_gateway(), before)
        finally:
            for pid in self.running_from(folder):
                os.kill(pid, signal.SIGKILL)

    def test_a_second_run_changes_nothing_and_term_ends_the_first(self):
        # A second run while one goes says so and changes nothing; the
        # first, told to end by kill -TERM to the script alone, ends its
        # host as Ctrl-C does and puts everything back.
        before = "https://gateway.example/"
        self.home.prefs_set("kQVAgentSettingGSURL1New", before)
        self.start("--ui=none")
        first = self.script
        folder = self.run_folder()
        gateway = self.line("test gateway:").split()[0]
        self.line("Test viewer:")
        second = self.run_script("--ui=none")
        self.assertEqual(second.returncode, 1, second.stdout + second.stderr)
        self.assertEqual(second.stdout, "")
        self.assertEqual(second.stderr, "scripts/run: another run is going (process %d): end it first (quit its host, "
                                        "or Ctrl-C or kill -TERM it); nothing was started or changed\n" % first.pid)
        self.assertEqual(self.stored_gateway(), gateway)
        self.assertTrue(self.running_from(folder))
        os.kill(first.pid, signal.SIGTERM)
        self.assertEqual(first.wait(30), 128 + signal.SIGTERM, "\n".join(self.lines))
        self.assert_nothing_left(folder, before)
        self.assertEqual(self.host_pid(), None)
        # The next run goes, with nothing to put back.
        self.lines = []
        self.start("--ui=none")
        self.line("Test viewer:")
        self.assertEqual([l for l in self.lines if "cut off" in l], [])
        os.killpg(self.script.pid, signal.SIGINT)
        self.assertEqual(self.script.wait(30), 0, "\n".join(self.lines))
        self.assertEqual(self.stored_gateway(), before)

    def test_a_second_instance_of_the_host_is_not_said_to_share(self):
        # A host of the same account already runs (started without the
        # script): the script's host only asks to be quit, and nothing is
        # said of a desktop it does not share.
        first = subprocess.Popen([os.path.join(self.built, "app", "zu-host"), "--ui=plain"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 env=dict(self.home.env, ZU_VMAC_SCENARIO=self.scenario))
        try:
            for line in first.stdout:
                if line.startswith("[ui] status | "):
                    break
            self.start("--ui=plain")
            self.wait_line(lambda l: "is already started" in l)
            self.command("alert 1")
            self.assertEqual(self.script.wait(30), 1, "\n".join(self.lines))
            self.assertEqual([l for l in self.lines if l.startswith("desktop:")], [], "\n".join(self.lines))
        finally:
            try:
                first.communicate("quit\n", timeout=30)
            finally:
                if first.poll() is None:
                    first.kill()
                    first.wait()

    def host_pid(self):
        """The host the script started (in the script's process group)."""
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                    words = cmdline.read().split(b"\0")
                if words[0].endswith(b"/app/zu-host") and os.getpgid(int(entry)) == self.script.pid:
                    return int(entry)
            except (OSError, ValueError):
                continue
        return None

    def test_the_terminal_is_told_what_is_so_once(self):
        # What the person reads of the run, to its last line: nothing said
        # of a desktop the host refuses, no raw log text, the state said in
        # words once a change, the end said as it was.
        log = os.path.join(self.home.env["XDG_STATE_HOME"], os.environ.get("ZU_APP_IDENTIFIER", "org.zu.host"),
                           "agentQC.log")

        def logged(text):
            try:
                with open(log, errors="replace") as read:
                    return read.read().count(text)
            except OSError:
                return 0

        nobody = socket.socket()
        nobody.bind(("127.0.0.1", 0))
        closed_port = nobody.getsockname()[1]
        nobody.close()
        bus = "unix:path=" + os.path.join(self.work, "no-bus")
        cases = [
            # A Wayland session without a session bus: the host refuses it.
            ("a refused desktop", ["--desktop=gnome"],
             {"XDG_SESSION_TYPE": "wayland", "DBUS_SESSION_BUS_ADDRESS": bus, "WAYLAND_DISPLAY": "no-wayland"},
             None, 1, "The host has ended."),
            # A gateway nobody answers: the host tries again and again.
            ("a gateway nobody answers", ["--ui=none", "--gateway", "http://127.0.0.1:%d/" % closed_port], None,
             lambda: logged("didFailHTTPWithError") >= 2, 0, "The host has ended."),
            # A signal to the host alone.
            ("a signal", ["--ui=none"], None, lambda: any(l.strip().startswith("Test viewer:") for l in list(self.lines)),
             128 + signal.SIGTERM, "The host has ended: the viewer command shown above no longer connects."),
        ]
        why = xfixture.available()
        if why:
            realservers.missing(why)
        # The X display goes away under the host (the person logs out).
        server = xfixture.XServer(self.work, WIDTH, HEIGHT)
        self.addCleanup(server.stop)
        # GNOME asked for on a real X display: x11 shares that display whole.
        cases.append(("a refused desktop on an X display", ["--desktop=gnome"],
                      {"XDG_SESSION_TYPE": "x11", "DISPLAY": server.name, "DBUS_SESSION_BUS_ADDRESS": bus}, None, 1,
                      "The host has ended."))
        cases.append(("a lost desktop", [], {"DISPLAY": server.name},
                      lambda: any(l.strip().startswith("Test viewer:") for l in list(self.lines)), 1,
                      "The host has ended: the viewer command shown above no longer connects."))
        for name, arguments, environment, until, status, last in cases:
            with self.subTest(name=name):
                self.home = e2ehost.Home(tempfile.mkdtemp(dir=self.work))
                log = os.path.join(self.home.env["XDG_STATE_HOME"],
                                   os.environ.get("ZU_APP_IDENTIFIER", "org.zu.host"), "agentQC.log")
                self.lines = []
                self.start(*arguments, environment=dict(environment or {"ZU_VMAC_SCENARIO": self.scenario}))
                try:
                    if until:
                        deadline = time.monotonic() + 60
                        while not until():
                            self.assertLess(time.monotonic(), deadline, "\n".join(self.lines))
                            time.sleep(0.1)
                        if name == "a signal":
                            os.kill(self.host_pid(), signal.SIGTERM)
                        elif name == "a lost desktop":
                            server.stop()
                        else:
                            os.killpg(self.script.pid, signal.SIGINT)
                    self.assertEqual(self.script.wait(60), status, "\n".join(self.lines))
                finally:
                    self.stop_script()
                with self.condition:
                    self.condition.wait_for(lambda: self.lines and self.lines[-1] == last, 10)
                said = "\n".join(self.lines)
                self.assertEqual(self.lines[-1], last, said)
                self.assertEqual([l for l in self.lines if re.match(r"\[\d\d:\d\d:\d\d\.\d{3}\] \[", l)], [])
                # Nor the host's lines for the system's console.
                self.assertEqual([l for l in self.lines if re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ", l)], [],
                                 said)
                if name.startswith("a refused desktop"):
                    # Outside a Wayland session none is spoken of.
                    self.assertIn("zu-host: cannot share a GNOME session's screen: " if name.endswith("X display") else
                                  "zu-host: cannot share this Wayland session's screen: ", said)
                    self.assertNotIn("compositor", said)
                    if name.endswith("X display"):
                        self.assertNotIn("Wayland", said)
                    self.assertNotIn("desktop:", said)
                    self.assertNotIn("sound:", said)
                    other = ("zu-host: --desktop=x11 shares the X display %s" % server.name
                             if name.endswith("on an X display") else
                             "zu-host: --desktop=x11 shares only the programs that run under XWayland (DISPLAY), "
                             "not the screen")
                    self.assertEqual([l for l in self.lines if l.startswith("zu-host: --desktop=x11")], [other], said)
                elif name == "a gateway nobody answers":
                    self.assertIn("desktop:        the virtual Mac of %s, chosen as ZU_VMAC_SCENARIO names a scenario"
                                  % self.scenario, self.lines)
                    # The host chose, as the script says, and its log says why.
                    self.assertEqual(logged("desktop chosen: the virtual desktop: ZU_VMAC_SCENARIO names a scenario"),
                                     1)
                    self.assertEqual([l for l in self.lines if "cannot reach" in l],
                                     ["The host cannot reach the gateway http://127.0.0.1:%d/ (status: No connection);"
                                      " it keeps trying." % closed_port])
                else:
                    # Once at the terminal; the log keeps its own lines.
                    what = ("ended by SIGTERM: every viewer was told why" if name == "a signal" else
                            "lost the X display %s (the person logged out, or its server ended): every session "
                            "ended" % server.name)
                    self.assertEqual(len([l for l in self.lines if l.endswith(what)]), 1, said)
                    self.assertEqual(len([l for l in self.lines if "lost the X display" in l or "SIGTERM" in l]), 1,
                                     said)

    def test_a_build_folder_is_named_from_where_the_caller_stands(self):
        run = os.path.join(SOURCE, "scripts", "run")
        os.mkdir(os.path.join(self.work, "empty"))
        for folder, message in (("no-such-build", "no such folder"),
                                ("empty", "app/zu-host is missing (cmake --build %s/empty --target zu-host ntool)"
                                 % self.work)):
            done = subprocess.run(["bash", run, "--built", folder], cwd=self.work, capture_output=True, text=True,
                                  timeout=60, env=self.home.env)
            self.assertEqual(done.returncode, 2)
            self.assertEqual(done.stderr, "scripts/run: --built %s/%s: %s\n" % (self.work, folder, message))


if __name__ == "__main__":
    unittest.main()
