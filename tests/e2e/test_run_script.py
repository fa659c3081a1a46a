"""scripts/run as a new user meets it: it starts the loopback test gateway,
the tunnel service and the host, and prints the computer id, the access
code and the command that runs the Python test viewer against that host.
The test runs the printed command (keeping the frames it receives) and
gets the picture; quitting the host stops everything the script started."""

import json
import os
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "viewer"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2ehost  # noqa: E402
import qvpsession  # noqa: E402
from qvpsession import numpy, psnr  # noqa: E402

WIDTH, HEIGHT = 1280, 720
SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.built = os.environ.get("ZU_BUILD_DIR")
        if not self.built or not e2ehost.ntool_program():
            self.skipTest("ZU_BUILD_DIR or NTOOL is not set")
        if numpy is None:
            self.skipTest("python3-numpy missing")
        self.work = tempfile.mkdtemp(prefix="zu-run-test-")
        self.home = e2ehost.Home(self.work)
        self.scenario = os.path.join(self.work, "scenario.json")
        with open(self.scenario, "w") as out:
            json.dump({"device": {"osVersion": "13.1.0"},
                       "displays": {"list": [{"id": 1, "width": WIDTH, "height": HEIGHT}], "scene": "typing"}}, out)
        self.lines = []
        self.condition = threading.Condition()
        # A session of its own: on failure the whole group is ended, and
        # the script's exit trap stops the gateway and the tunnel.
        self.script = subprocess.Popen(["bash", os.path.join(SOURCE, "scripts", "run"), "--built", self.built],
                                       cwd=SOURCE, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True, start_new_session=True,
                                       env=dict(self.home.env, ZU_VMAC_SCENARIO=self.scenario))
        self.addCleanup(self.stop_script)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.script.stdout:
            with self.condition:
                self.lines.append(line.rstrip("\n"))
                self.condition.notify_all()

    def line(self, prefix, seconds=60.0):
        """The text after `prefix` of the first output line that starts
        with it (leading blanks aside)."""
        def found():
            return next((l.strip()[len(prefix):] for l in self.lines if l.strip().startswith(prefix)), None)

        with self.condition:
            if not self.condition.wait_for(lambda: found() is not None or self.script.poll() is not None, seconds) \
                    or found() is None:
                raise AssertionError("no line %r in:\n%s" % (prefix, "\n".join(self.lines)))
            return found()

    def stop_script(self):
        if self.script.poll() is None:
            os.killpg(self.script.pid, signal.SIGTERM)
            try:
                self.script.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.script.pid, signal.SIGKILL)
                self.script.wait()
        self.script.stdin.close()
        self.script.stdout.close()
        subprocess.run(["rm", "-rf", self.work])

    def test_the_printed_viewer_command_gets_the_picture(self):
        gateway = self.line("test gateway:").split()[0]
        ids = self.line("Computer ID:").split()
        computer_id, code = ids[0], ids[-1]
        command = shlex.split(self.line("Test viewer:"))
        self.assertEqual(command[:2], ["/usr/bin/python3", os.path.join(SOURCE, "tests", "viewer", "qvprelay.py")])
        self.assertEqual(command[2:], ["--gateway", gateway, "--id", computer_id, "--code", code])

        out = os.path.join(self.work, "viewer.h264")
        done = subprocess.run(command + ["--seconds", "1", "--h264", out], capture_output=True, text=True,
                              timeout=120, cwd=self.work)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        steps = [json.loads(line) for line in done.stdout.splitlines()]
        self.assertEqual([step["step"] for step in steps], ["path", "hello", "auth", "encryption", "video"])
        self.assertEqual(steps[0]["host"], computer_id)
        video = steps[-1]
        self.assertEqual((video["width"], video["height"], video["errors"]), (WIDTH, HEIGHT, []))
        self.assertGreaterEqual(video["frames"], 1)
        self.assertNotIn(code, done.stdout)
        reference = qvpsession.reference_luma(e2ehost.ntool_program(), self.scenario, "typing", WIDTH, HEIGHT,
                                              self.work)
        picture = qvpsession.last_h264_picture(out, WIDTH, HEIGHT, self.work)
        self.assertGreaterEqual(psnr(picture, reference), 35.0)

        # Once the viewer has gone, quitting the host ends the script, and
        # what it started with it.
        ready = "[ui] MainWindow | Computer ID: %s | Access code: %s | Status: Ready for connection" % (computer_id,
                                                                                                      code)
        with self.condition:
            self.assertTrue(self.condition.wait_for(
                lambda: [l for l in self.lines if l.startswith("[ui] MainWindow")][-1] == ready, 30))
        self.script.stdin.write("quit\n")
        self.script.stdin.flush()
        self.assertEqual(self.script.wait(30), 0, "\n".join(self.lines))
        port = urllib.parse.urlsplit(gateway).port
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()


if __name__ == "__main__":
    unittest.main()
