"""The renderers as a person at a terminal meets them.

Runs `ntool ui-demo --ui=tty` inside a pseudo-terminal, reads the screen
the way a person would (the numbered controls, known by what they show),
types the number of the copy button, then quits: the connections informer
asks before disconnecting, and the answer is typed as the number of its
button. Then the settings window from the main window's Preferences, every
part of it from the keyboard: the code's lifetime, a custom code mistyped
and put right, the Network pane's proxy with its check and Apply, and the
gateway sheet. What the window applies the demo's agent tells on standard
error. Keys act as they are pressed (Tab, Escape); a window under a sheet
takes no input but the sheet's; windows close as their close button
closes them. The same settings through plain lines (`--ui=plain`) close
it.
"""

import fcntl
import hashlib
import os
import pty
import re
import select
import signal
import struct
import subprocess
import termios
import time
import unittest

NTOOL = os.environ.get("NTOOL", "ntool")
ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
# How long the program writes nothing before a screen counts as whole.
QUIET_SECONDS = 0.2
# A window opened afresh has a name of its own ("GSEditor#2" the second
# time): these find either.
GS_EDITOR = re.compile(r"\[GSEditor(?:#\d+)?\]")
SETTINGS_EDITOR = re.compile(r"\[SettingsEditor(?:#\d+)?\]")


class Terminal:
    def __init__(self, *arguments, size=None):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            if size:
                # The terminal's size, set before the program looks.
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", size[0], size[1], 0, 0))
            os.execv(NTOOL, [NTOOL, "ui-demo", "--ui=tty", *arguments])
        self.seen = ""

    def read_until(self, needle, seconds=10.0, gone=False):
        """The screen once it shows `needle` (a text or a compiled pattern),
        or once it no longer does, and the program has written nothing more
        for a moment (a screen may come in more than one read)."""
        def shows():
            screen = self.screen()
            found = bool(needle.search(screen)) if hasattr(needle, "search") else needle in screen
            return found != gone

        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if shows():
                left = min(left, QUIET_SECONDS)
            if left <= 0:
                if shows():
                    return self.screen()
                raise AssertionError("not on the screen: %r\n%s" % (needle, self.screen()))
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                if shows():
                    return self.screen()
                continue
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                data = b""
            if not data:
                if shows():
                    return self.screen()
                raise AssertionError("the program ended before %r\n%s" % (needle, self.seen))
            self.seen += data.decode("utf-8", "replace")

    def screen(self):
        """The last full screen drawn, without ANSI sequences."""
        last = self.seen.rfind("\x1b[H\x1b[2J")
        text = self.seen[last:] if last >= 0 else self.seen
        return ANSI.sub("", text).replace("\r", "")

    def type(self, line):
        os.write(self.fd, (line + "\n").encode())

    def press(self, keys):
        """Keys without Return: they act as they are pressed."""
        os.write(self.fd, keys.encode())

    def number_of(self, shown):
        """The number of the control whose line starts with `shown`."""
        match = re.search(r"^\s*(\d+)\) " + re.escape(shown), self.screen(), re.M)
        if not match:
            raise AssertionError("no control %s on the screen\n%s" % (shown, self.screen()))
        return match.group(1)

    def until_seen(self, needle, seconds=10.0):
        """Reads until `needle` is among everything the program wrote."""
        deadline = time.monotonic() + seconds
        while needle not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("not written: %r\n%s" % (needle, self.seen[-2000:]))
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    data = os.read(self.fd, 65536)
                except OSError:
                    data = b""
                if not data:
                    raise AssertionError("the program ended before %r\n%s" % (needle, self.seen[-2000:]))
                self.seen += data.decode("utf-8", "replace")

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


def code_fingerprint(code):
    """The first eight digits of the access code's hash, as the demo's agent
    tells a custom code (PBKDF2-HMAC-SHA256, salt "quivertoadsy", 5000
    rounds)."""
    return hashlib.pbkdf2_hmac("sha256", code.encode(), b"quivertoadsy", 5000, 32).hex()[:8]


def closed_port():
    """A loopback port nothing listens on (taken and let go at once)."""
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class TerminalRendererTest(unittest.TestCase):
    def test_reads_fields_copies_and_quits(self):
        terminal = Terminal("--clients=1")
        screen = terminal.read_until("Status:")
        self.assertIn("Computer ID: 123456789\n", screen)
        self.assertIn("Access code: Kq4821\n", screen)
        self.assertIn("Status: A remote user is connected.\n", screen)
        # Picture buttons by their accessibility description.
        self.assertIn(") <Preferences>\n", screen)
        self.assertIn(") <Copy>\n", screen)
        self.assertNotIn("m_settingsButton", screen)
        self.assertNotIn("m_accessCodeCopyButton", screen)

        terminal.type(terminal.number_of("<Copy>"))
        # The person sees that the copy worked.
        terminal.read_until("note: Computer ID and access code copied to the clipboard")
        # Tab goes to the informer and back.
        terminal.type("\t")
        screen = terminal.read_until("[QVAConnectionsInformer]")
        self.assertIn("  -- row 1 --\n     Viewer 1\n", screen)
        self.assertNotIn("demo-token", screen)
        terminal.type("\t")
        terminal.read_until("[MainWindow]")

        terminal.type("nonsense")
        terminal.read_until("error: unknown input: nonsense (help lists the commands)")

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
        screen = terminal.read_until("Status: Ready for connection")
        self.assertIn("Access code: Kq4821", screen)
        terminal.type("q")
        status = terminal.finish()
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status)


    def test_every_setting_from_the_keyboard(self):
        terminal = Terminal()
        terminal.read_until("Status: Ready for connection")
        terminal.type("help")
        screen = terminal.read_until("commands (N: a control's number on the screen):")
        for command in ("choose N ITEM", "clear N", "erase N [COUNT]", "return N", "escape [N]", "close", "N=TEXT",
                        "Tab", "Esc", "w"):
            self.assertIn("\n  " + command + " ", screen)
        terminal.type(terminal.number_of("<Preferences>"))
        # The new window takes the focus.
        screen = terminal.read_until("[SettingsEditor]")
        self.assertIn(") {Access code} / Network\n", screen)
        self.assertIn(") Mode: (o) Auto-generated code\n", screen)
        self.assertIn(") ( ) Custom access code\n", screen)

        # The lifetime of a generated code, chosen by its text.
        expiration = terminal.number_of("Expiration time: {")
        terminal.type("choose %s 1 week" % expiration)
        terminal.until_seen("settings applied: access code mode 0, expiration 604800, custom code none")
        terminal.read_until(") Expiration time: {1 week}")

        # A custom code, mistyped, put right and set with Return.
        terminal.type(terminal.number_of("( ) Custom access code"))
        screen = terminal.read_until(") (o) Custom access code")
        self.assertIn(") Expiration time: {1 week} (off)", screen)
        field = terminal.number_of("[] (at least four characters long)")
        terminal.type("%s=Tiger8X" % field)
        screen = terminal.read_until("[\u2022\u2022\u2022\u2022\u2022\u2022\u2022]")
        self.assertIn(") <Set>\n", screen)
        terminal.type("erase %s 2" % field)
        terminal.read_until("[\u2022\u2022\u2022\u2022\u2022]\n")
        terminal.type("%s=88" % field)
        terminal.read_until("[\u2022\u2022\u2022\u2022\u2022\u2022\u2022]\n")
        terminal.type("return %s" % field)
        terminal.until_seen("settings applied: access code mode 1, expiration -1, custom code %s"
                            % code_fingerprint("Tiger88"))
        self.assertNotIn(code_fingerprint("Tiger8X"), terminal.seen)
        screen = terminal.read_until(") <Set> (off)")
        # Emptied, the field leaves Set off; four characters turn it on.
        terminal.type("clear %s" % field)
        terminal.read_until("[] (at least four characters long)")
        terminal.type("%s=abc" % field)
        terminal.read_until("[\u2022\u2022\u2022]")
        self.assertIn(") <Set> (off)", terminal.screen())
        terminal.type("%s=d" % field)
        terminal.read_until(") <Set>\n")

        # The Network pane: a custom HTTPS proxy, checked, then applied.
        terminal.type("choose 1 Network")
        screen = terminal.read_until(") Access code / {Network}")
        self.assertIn(") Proxy: (o) macOS proxy settings\n", screen)
        self.assertIn(") <Check proxy> (off)\n", screen)
        self.assertIn("     Gateway: Morvane Cloud\n", screen)
        terminal.type(terminal.number_of("( ) Custom HTTPS proxy"))
        terminal.read_until(") (o) Custom HTTPS proxy")
        port = closed_port()
        terminal.type("%s=127.0.0.1" % terminal.number_of("Address: ["))
        terminal.type("%s=%dx" % (terminal.number_of("Port: ["), port))
        # The port field takes digits only.
        terminal.read_until("error: ")
        screen = terminal.read_until("Port: [%d]" % port)
        self.assertIn("refused some of the text", screen)
        terminal.type(terminal.number_of("<Check proxy>"))
        # Nothing listens there: the check ends with a message, not "Checking...".
        screen = terminal.read_until(re.compile(r"<Check proxy>\n     (?!Checking)\S"))
        terminal.type(terminal.number_of("<Apply>"))
        terminal.until_seen("proxy http 127.0.0.1:%d;" % port)
        terminal.read_until(") <Apply> (off)")

        # The gateway sheet takes the focus; a custom gateway, validated, OK.
        terminal.type(terminal.number_of("<Change>"))
        screen = terminal.read_until(GS_EDITOR)
        self.assertIn(") (o) Morvane Cloud\n", screen)
        terminal.type(terminal.number_of("( ) Custom"))
        terminal.read_until(") (o) Custom")
        terminal.type("%s=https://gateway.example/" % terminal.number_of("["))
        terminal.type(terminal.number_of("<Validate gateway>"))
        terminal.read_until("The gateway settings are valid.")
        terminal.type(terminal.number_of("<OK>"))
        terminal.until_seen("gateway https://gateway.example/\r")
        screen = terminal.read_until("Gateway: Custom")
        self.assertIn("[SettingsEditor]", screen)

        terminal.type("q")
        status = terminal.finish()
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status)


class WindowsAndKeysTest(unittest.TestCase):
    """Sheets, closing and the keys a person expects, on the full screen."""

    STATUS = "Computer ID: 123456789 | Access code: Kq4821 | Status: Ready for connection\n"

    def open_gateway_sheet(self, terminal):
        terminal.type(terminal.number_of("<Preferences>"))
        terminal.read_until(SETTINGS_EDITOR)
        terminal.type("choose 1 Network")
        terminal.read_until(") Access code / {Network}")
        terminal.type(terminal.number_of("<Change>"))
        return terminal.read_until(GS_EDITOR)

    def test_a_window_under_a_sheet_takes_no_input_but_the_sheets(self):
        terminal = Terminal()
        terminal.read_until("Status: Ready for connection")
        screen = self.open_gateway_sheet(terminal)
        # The host's state heads every screen, whichever window is in front.
        self.assertTrue(screen.startswith(self.STATUS), screen)
        # Tab acts at once: from the sheet round to the window under it.
        terminal.press("\t")
        terminal.read_until("[MainWindow] (1/3)")
        terminal.press("\t")
        screen = terminal.read_until("[SettingsEditor] (2/3)")
        self.assertIn("(its sheet GSEditor is up: only the sheet takes input)", screen)
        # Its controls are shown, and refused with the sheet named.
        terminal.type(terminal.number_of("<Change>"))
        terminal.read_until("error: SettingsEditor takes no input while its sheet GSEditor is up")
        terminal.type(terminal.number_of("( ) Custom HTTPS proxy"))
        screen = terminal.read_until("error: SettingsEditor takes no input while its sheet GSEditor is up")
        self.assertIn(") Proxy: (o) macOS proxy settings\n", screen)
        self.assertNotIn("proxy http", terminal.seen)

        # The sheet still answers to its own controller: Cancel ends it, and
        # Change opens a new one, which answers too.
        terminal.press("\t")
        terminal.read_until(re.compile(r"\[GSEditor(?:#\d+)?\] \(3/3\)"))
        terminal.type(terminal.number_of("<Cancel>"))
        screen = terminal.read_until(GS_EDITOR, gone=True)
        self.assertIn("[SettingsEditor] (2/2)", screen)
        self.assertNotIn("its sheet", screen)
        terminal.type(terminal.number_of("<Change>"))
        terminal.read_until(re.compile(r"\[GSEditor(?:#\d+)?\] \(3/3\)"))
        terminal.type(terminal.number_of("( ) Custom"))
        terminal.type("%s=https://other.example/" % terminal.number_of("["))
        terminal.type(terminal.number_of("<Validate gateway>"))
        terminal.read_until("The gateway settings are valid.")
        terminal.type(terminal.number_of("<OK>"))
        terminal.until_seen("gateway https://other.example/\r")
        terminal.read_until("Gateway: Custom")
        terminal.type("q")
        status = terminal.finish()
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status)

    def test_escape_cancels_and_leaves_fields(self):
        terminal = Terminal()
        terminal.read_until("Status: Ready for connection")
        # Nothing to cancel in the main window.
        terminal.press("\x1b")
        terminal.read_until("error: MainWindow has nothing to cancel")
        # A cursor key is no Escape; a typed line is taken back by Escape.
        terminal.press("\x1b[A12")
        terminal.read_until("\n> 12")
        terminal.press("\x1b")
        screen = terminal.read_until(re.compile(r"\n> $"))
        self.assertNotIn("error:", screen)

        self.open_gateway_sheet(terminal)
        terminal.type(terminal.number_of("( ) Custom"))
        terminal.read_until(") (o) Custom")
        # In a field of a sheet with a Cancel button, Escape cancels it.
        terminal.type("escape %s" % terminal.number_of("["))
        screen = terminal.read_until(GS_EDITOR, gone=True)
        self.assertRegex(screen, SETTINGS_EDITOR)
        # In a field of a window without one, it leaves the field.
        terminal.type(terminal.number_of("( ) Custom HTTPS proxy"))
        terminal.read_until(") (o) Custom HTTPS proxy")
        terminal.type("escape %s" % terminal.number_of("Address: ["))
        screen = terminal.read_until(SETTINGS_EDITOR)
        self.assertNotIn("error:", screen)
        # The Escape key in the sheet.
        terminal.type(terminal.number_of("<Change>"))
        terminal.read_until(GS_EDITOR)
        terminal.press("\x1b")
        terminal.read_until(GS_EDITOR, gone=True)
        terminal.type("q")
        status = terminal.finish()
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status)

    def test_q_and_w_act_as_they_are_pressed_on_an_empty_line(self):
        terminal = Terminal()
        terminal.read_until("Status: Ready for connection")
        terminal.type(terminal.number_of("<Preferences>"))
        terminal.read_until(SETTINGS_EDITOR)
        terminal.type("choose 1 Network")
        terminal.read_until(") Access code / {Network}")
        terminal.type(terminal.number_of("( ) Custom HTTPS proxy"))
        terminal.read_until(") (o) Custom HTTPS proxy")
        # After other characters q and w are text like any other.
        terminal.type("%s=www.quay.example" % terminal.number_of("Address: ["))
        terminal.read_until("Address: [www.quay.example]")
        self.assertRegex(terminal.screen(), SETTINGS_EDITOR)
        # Alone, w closes the window at once: no Return.
        terminal.press("w")
        screen = terminal.read_until(SETTINGS_EDITOR, gone=True)
        self.assertIn("[MainWindow]", screen)
        self.assertTrue(screen.endswith("> "), screen)
        # And q quits at once.
        terminal.press("q")
        status = terminal.finish()
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status)

    def test_a_small_terminal_keeps_the_status_line_on_top(self):
        # 80x24: help, or the settings window with it, would push the
        # status line off the top; they show a page at a time instead.
        terminal = Terminal(size=(24, 80))
        terminal.read_until("Status: Ready for connection")
        terminal.type(terminal.number_of("<Preferences>"))
        terminal.read_until(SETTINGS_EDITOR)
        terminal.type("help")
        def rows(screen):
            # What the screen takes on 80 columns, long lines wrapped.
            return sum(max(1, -(-len(line) // 80)) for line in screen.split("\n"))

        screen = terminal.read_until("-- lines 1-")
        self.assertLessEqual(rows(screen), 24, screen)
        self.assertTrue(screen.startswith(self.STATUS), screen)
        self.assertTrue(screen.split("\n")[-1].startswith("> "), screen)
        terminal.press("\x1b[6~")
        screen = terminal.read_until("PgUp back")
        self.assertTrue(screen.startswith(self.STATUS), screen)
        self.assertLessEqual(rows(screen), 24, screen)
        self.assertIn("  quit ", screen)
        terminal.press("q")
        status = terminal.finish()
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status)

    def test_a_terminal_that_changes_its_size_is_drawn_again(self):
        # Help, taller than 24 rows: smaller, it pages within the new size;
        # larger, it shows whole; larger still with the same text, drawn
        # again all the same (the terminal may have cut or wrapped what it
        # showed).
        terminal = Terminal(size=(24, 80))
        terminal.read_until("Status: Ready for connection")
        terminal.type("help")
        terminal.read_until("commands (N:")
        for rows, columns, paged in ((14, 80, True), (60, 120, False), (60, 100, False)):
            with self.subTest(size=(rows, columns)):
                drawn = terminal.seen.count("\x1b[H\x1b[2J")
                fcntl.ioctl(terminal.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
                deadline = time.monotonic() + 10
                while terminal.seen.count("\x1b[H\x1b[2J") == drawn:
                    self.assertLess(time.monotonic(), deadline, "not drawn again at %dx%d" % (rows, columns))
                    if select.select([terminal.fd], [], [], 0.1)[0]:
                        terminal.seen += os.read(terminal.fd, 65536).decode("utf-8", "replace")
                screen = terminal.read_until("commands (N:")
                self.assertTrue(screen.startswith(self.STATUS), screen)
                self.assertEqual("-- lines 1-" in screen, paged, screen)
                self.assertLessEqual(sum(max(1, -(-len(line) // columns)) for line in screen.split("\n")), rows,
                                     screen)
        terminal.press("q")
        status = terminal.finish()
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status)

    def test_close_reopen_and_the_informers_question(self):
        terminal = Terminal("--clients=1")
        terminal.read_until("Status: A remote user is connected.")
        terminal.type(terminal.number_of("<Preferences>"))
        terminal.read_until(SETTINGS_EDITOR)
        terminal.type("choose 1 Network")
        terminal.read_until(") Access code / {Network}")
        # Closed, Preferences leaves the Tab cycle; the next request makes
        # a fresh window, on its first pane.
        terminal.press("w\n")
        screen = terminal.read_until(SETTINGS_EDITOR, gone=True)
        self.assertRegex(screen, r"\[MainWindow\] \(2/2\)")
        terminal.type(terminal.number_of("<Preferences>"))
        screen = terminal.read_until(SETTINGS_EDITOR)
        self.assertIn(") {Access code} / Network\n", screen)
        terminal.type("close")
        terminal.read_until(SETTINGS_EDITOR, gone=True)

        # The informer lists a connection it can end: closing asks first.
        terminal.press("\t")
        terminal.read_until("[QVAConnectionsInformer]")
        terminal.press("w\n")
        terminal.read_until("All active sessions will be disconnected. Do you want to continue?")
        terminal.press("\x1b")
        screen = terminal.read_until("All active sessions", gone=True)
        self.assertIn("[QVAConnectionsInformer]", screen)
        # q while the question shows answers it (Cancel), no second one.
        terminal.type("w")
        terminal.read_until("All active sessions will be disconnected.")
        terminal.type("q")
        screen = terminal.read_until("All active sessions", gone=True)
        self.assertIn("[QVAConnectionsInformer]", screen)
        self.assertNotIn("session action", terminal.seen)
        terminal.type("w")
        terminal.read_until("All active sessions will be disconnected.")
        terminal.type(terminal.number_of("<Disconnect all>"))
        terminal.until_seen("session action: demo-token-1 disconnect")
        screen = terminal.read_until("[QVAConnectionsInformer]", gone=True)
        self.assertIn("Status: Ready for connection", screen)

        # The main window closed, nothing is left but the status line;
        # reopening brings the window back.
        terminal.type("w")
        screen = terminal.read_until("(no window; reopen brings the main window back)")
        self.assertTrue(screen.startswith(self.STATUS), screen)
        terminal.type("reopen")
        terminal.read_until("[MainWindow] (1/1)")
        terminal.type("q")
        status = terminal.finish()
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status)


class PlainLinesTest(unittest.TestCase):
    """The settings window through plain lines, as a script drives it."""

    def test_settings_by_name(self):
        lines = ["click MainWindow m_settingsButton",
                 "help SettingsEditor",
                 "choose SettingsEditor m_accessCodeExpirationSelector Never",
                 "click SettingsEditor m_accessCodeCustomButton",
                 "type SettingsEditor m_accessCodeCustomField Lion7Z",
                 "erase SettingsEditor m_accessCodeCustomField",
                 "type SettingsEditor m_accessCodeCustomField 9",
                 "click SettingsEditor m_accessCodeCustomSetButton",
                 "choose SettingsEditor m_toolbar Network",
                 "click SettingsEditor m_socksProxyButton",
                 "type SettingsEditor m_proxyAddressField socks.example",
                 "type SettingsEditor m_proxyPortField 1080",
                 "click SettingsEditor m_proxyApplyButton",
                 "click SettingsEditor m_gsSetButton",
                 "click GSEditor m_customButton",
                 "escape GSEditor m_gsURLField",
                 "quit"]
        done = subprocess.run([NTOOL, "ui-demo", "--ui=plain"], input="\n".join(lines) + "\n",
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        out = done.stdout
        self.assertIn("[ui] MainWindow | Computer ID: 123456789 | Access code: Kq4821 | Status: Ready for connection"
                      " | [Copy] | [Preferences] | [Help] (off)\n", out)
        self.assertIn("[ui]   m_accessCodeExpirationSelector: {6 hours} | choose: 1 hour, 6 hours, 1 day, 1 week, "
                      "Never\n", out)
        self.assertIn("| Expiration time: {Never} |", out)
        self.assertIn("settings applied: access code mode 0, expiration -1, custom code none", done.stderr)
        self.assertIn("custom code %s;" % code_fingerprint("Lion79"), done.stderr)
        self.assertIn("proxy custom socks.example:1080;", done.stderr)
        self.assertIn("[ui] GSEditor | Morvane Sundrell gateway | (o) Morvane Cloud | ( ) Custom |", out)
        self.assertIn("[ui] GSEditor closed\n", out)
        self.assertNotIn("[ui] error:", out)
        self.assertNotIn("Lion7", out + done.stderr)

    def test_sheets_closing_and_escape_by_name(self):
        lines = ["click MainWindow m_settingsButton",
                 "choose SettingsEditor m_toolbar Network",
                 "click SettingsEditor m_gsSetButton",
                 "click SettingsEditor m_gsSetButton",
                 "escape SettingsEditor m_proxyAddressField",
                 "help GSEditor",
                 "escape GSEditor",
                 "click SettingsEditor m_gsSetButton",
                 "click GSEditor#2 m_cancelButton",
                 "escape SettingsEditor",
                 "close SettingsEditor",
                 "close MainWindow",
                 "reopen",
                 "quit"]
        done = subprocess.run([NTOOL, "ui-demo", "--ui=plain"], input="\n".join(lines) + "\n",
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        out = done.stdout
        self.assertIn("[ui] status | Computer ID: 123456789 | Access code: Kq4821 | Status: Ready for connection\n",
                      out)
        self.assertIn("| Status: Ready for connection | [Copy] | [Preferences] | [Help] (off)\n", out)
        refused = "[ui] error: SettingsEditor takes no input while its sheet GSEditor is up\n"
        # The second Change and the field under the sheet are refused.
        self.assertEqual(out.count(refused), 2, out)
        self.assertIn("[ui]   m_gsURLField: (empty) (off) | type, clear, erase, return, escape\n", out)
        # Escape in the sheet and its Cancel both end it; the sheet came
        # twice, the second a window of its own name, and its buttons
        # answered each time.
        self.assertEqual(out.count("[ui] GSEditor closed\n"), 1, out)
        self.assertEqual(out.count("[ui] GSEditor#2 closed\n"), 1, out)
        self.assertIn("[ui] error: SettingsEditor has nothing to cancel\n", out)
        self.assertIn("[ui] SettingsEditor closed\n", out)
        self.assertEqual(out.count("[ui] MainWindow closed\n"), 1, out)
        self.assertGreater(out.rindex("[ui] MainWindow |"), out.index("[ui] MainWindow closed"))
        self.assertEqual(out.count("[ui] error:"), 3, out)


if __name__ == "__main__":
    unittest.main()
