"""The full-screen renderer as a person at a terminal meets it.

Runs `ntool ui-demo --ui=tty` inside a pseudo-terminal, reads the screen
the way a person would (the numbered controls), types the number of the
copy button, then quits: the connections informer asks before
disconnecting, and the answer is typed as the number of its button.
"""

import os
import pty
import re
import select
import signal
import time
import unittest

NTOOL = os.environ.get("NTOOL", "ntool")
ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")


class Terminal:
    def __init__(self, *arguments):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execv(NTOOL, [NTOOL, "ui-demo", "--ui=tty", *arguments])
        self.seen = ""

    def read_until(self, needle, seconds=10.0, gone=False):
        deadline = time.monotonic() + seconds
        while (needle in self.screen()) if gone else (needle not in self.screen()):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("not on the screen: %r\n%s" % (needle, self.screen()))
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                data = b""
            if not data:
                raise AssertionError("the program ended before %r\n%s" % (needle, self.seen))
            self.seen += data.decode("utf-8", "replace")
        return self.screen()

    def screen(self):
        """The last full screen drawn, without ANSI sequences."""
        last = self.seen.rfind("\x1b[H\x1b[2J")
        text = self.seen[last:] if last >= 0 else self.seen
        return ANSI.sub("", text).replace("\r", "")

    def type(self, line):
        os.write(self.fd, (line + "\n").encode())

    def number_of(self, name):
        match = re.search(r"^\s*(\d+)\) " + re.escape(name) + r"(?![\w.])", self.screen(), re.M)
        if not match:
            raise AssertionError("no control %s on the screen\n%s" % (name, self.screen()))
        return match.group(1)

    def finish(self, seconds=10.0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                try:
                    while True:
                        ready, _, _ = select.select([self.fd], [], [], 0.1)
                        if not ready:
                            break
                        data = os.read(self.fd, 65536)
                        if not data:
                            break
                        self.seen += data.decode("utf-8", "replace")
                except OSError:
                    pass
                os.close(self.fd)
                return status
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                try:
                    self.seen += os.read(self.fd, 65536).decode("utf-8", "replace")
                except OSError:
                    pass
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)
        raise AssertionError("the program did not end\n" + self.seen)


class TerminalRendererTest(unittest.TestCase):
    def test_reads_fields_copies_and_quits(self):
        terminal = Terminal("--clients=1")
        screen = terminal.read_until("m_statusField")
        self.assertIn("m_cloudIDField: 123456789", screen)
        self.assertIn("m_accessCodeField: Kq4821", screen)
        self.assertIn("m_statusField: A remote user is connected.", screen)

        terminal.type(terminal.number_of("m_accessCodeCopyButton"))
        # Tab goes to the informer and back.
        terminal.type("\t")
        screen = terminal.read_until("[QVAConnectionsInformer]")
        self.assertIn("row1.m_nameLabel: Viewer 1", screen)
        self.assertNotIn("demo-token", screen)
        terminal.type("\t")
        terminal.read_until("[MainWindow]")

        terminal.type("nonsense")
        terminal.read_until("error: unknown input: nonsense")

        terminal.type("q")
        terminal.read_until("All active sessions will be disconnected. Do you want to continue?")
        terminal.type(terminal.number_of("<Cancel>"))
        screen = terminal.read_until("All active sessions", gone=True)
        self.assertIn("[MainWindow]", screen)

        terminal.type("q")
        terminal.read_until("All active sessions will be disconnected.")
        terminal.type(terminal.number_of("<Disconnect all>"))
        status = terminal.finish()
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status)
        self.assertIn("session action: demo-token-1 disconnect", terminal.seen)
        self.assertIn("pasteboard: Computer ID: 123456789, Access code: Kq4821", terminal.seen)

    def test_quits_at_once_without_connections(self):
        terminal = Terminal()
        screen = terminal.read_until("m_statusField: Ready for connection")
        self.assertIn("m_accessCodeField: Kq4821", screen)
        terminal.type("q")
        status = terminal.finish()
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status)


if __name__ == "__main__":
    unittest.main()
