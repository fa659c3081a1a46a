#!/usr/bin/python3
"""What scripts/run shows of the host: the host's output passes to the
terminal as it comes, and whenever the host's status line shows a new
computer id or access code while it can be reached (ready for connection,
or a viewer connected), how to connect is shown with them: the id, the code
and the command that runs the Python test viewer against the host through
the gateway. The status line is the host's own state, whichever window is
in front (the main window, Preferences, a dialog) or with the main window
closed; while the host cannot be reached, no command is shown.

    host_output.py --ui plain|tty|none --gateway URL --viewer PATH [--python PATH] [--shared LINE...]
        [-- HOST COMMAND (tty)]
    host_output.py --say LINE...

--say writes scripts/run's own lines as the host's plain lines are written.
On a terminal every line is broken at blanks to its width (columns
counted as the terminal counts them: a CJK character or an emoji takes
two), its rows after the first indented under it, the viewer command
between its words with " \\" at each row's end, so that it still runs when
copied; elsewhere (a pipe, a file) each line passes whole.

plain: the host's plain lines and its standard error on standard input;
each passes but the copies of its log lines (its log file keeps them), its
last word on standard error when its console said the same, and what only
repeats or passes: its status line ("[ui] status | ...") while the main
window's line says the same, the states it passes through before it is
first ready (or says why not), a window's line that shows nothing but its
name, and a row's "closed" after its window's. Its console's lines come
without their time stamp. What is shared (--shared) is said once the host
has taken its desktop (its refusals come first, and then nothing is said
of a desktop it refused), and the connection lines follow the status line
when it shows a new id or code, and again when the last viewer has gone
(the host ready for connection again), so that a person finds them at the
bottom of the terminal. none: the same, but of the host's windows only the
connection lines are shown, and a change to a state in which no viewer can
reach the host is said in words, once a change. tty (host_output.py ...
-- HOST COMMAND): the host is started on a terminal of its own, whose keys
still come from the person's terminal; it is as wide as the person's
terminal and as tall less the rows the lines under the screen take (what is
shared, and the connection lines; what is shared gives way first on a small
terminal), so that the host pages its windows in what is left and its status
line stays on top; each change of the person's terminal's size is passed on.
Every screen, whose first line is the status line, passes unchanged, and
once the host has been quiet for a moment the lines are written under it,
the text cursor going back to the host's prompt (the next screen's clear
takes them away, and they follow it again). The host's status is this
program's, or 128 and a signal's number when the host said it ended by it. In every mode, once the host's output has ended, a last line says
that the host has ended (and, when a viewer command was shown, that it no
longer connects); under the full screen the lines under it go first.

A generated code is put into the command. A custom code is never shown by
the host, so the command then holds CUSTOM-CODE in its place, with a word
on what to put there; with no code ("off") no command is shown, since a
viewer would only count failed attempts towards a ban.

Ctrl-C is meant for the host: this filter goes on until the host's output
ends, so the host never writes into a closed pipe.
"""

import argparse
import codecs
import os
import re
import select
import fcntl
import shlex
import signal
import struct
import subprocess
import sys
import termios
import tty
import unicodedata

# A generated code: two characters of the code alphabet, four digits.
GENERATED = re.compile(r"^[1-9A-HJ-NP-Za-ikmnp-z]{2}[0-9]{4}$")
# The host's status line: what its main window's three rows show.
STATUS_LINE = r"Computer ID: (\S+) \| Access code: (\S+) \| Status: ([^\n]*)"
# The main window's line, which shows the same state before its buttons.
MAIN_WINDOW = re.compile(r"^\[ui\] MainWindow \| Computer ID: \S+ \| Access code: \S+ \| Status: (.*?)(?: \| |$)")
# A window's or a row's line: its name, then what it shows.
WINDOW_LINE = re.compile(r"^\[ui\] (\S+)( row\d+)?( \| .*| closed)?$")
# The states in which a viewer can reach the host.
REACHABLE = ("Ready for connection", "A remote user is connected.")
PLAIN = re.compile(r"^\[ui\] status \| " + STATUS_LINE + "$")
# The first line of a full screen, whole; on a narrow terminal the host
# puts its state on a row of its own.
SCREEN = re.compile(STATUS_LINE.replace(r" \| Status: ", r" \|[ \n]Status: ") + "\n")
CLEAR = "\x1b[H\x1b[2J"
PLACEHOLDER = "CUSTOM-CODE"
ENDED = "The host has ended."
ENDED_AFTER_COMMAND = "The host has ended: the viewer command shown above no longer connects."
# Under the full screen the command has been taken away first.
ENDED_AFTER_COMMAND_GONE = "The host has ended: the viewer command shown until now no longer connects."
# A line of the host's log copied to its standard error ("[12:00:00.000]
# [7f00aa] text"): the log file keeps it; the terminal gets the host's
# state in words instead.
LOG_LINE = re.compile(r"^\[\d\d:\d\d:\d\d\.\d{3}\] (\[[0-9A-Fa-f]+\] )?")
# A line the host's console wrote among its plain lines ("12:00:00.000
# text"), and the host's last word on standard error ("zu-host: text"),
# which says again what its console said (a lost desktop, a signal).
CONSOLE_LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d{3} (.*)$")
LAST_WORD = "zu-host: "
# A line for the system's console ("2026-01-02 12:00:00.000 zu-host[42]
# text"): the host's own record of its start, nothing for the person.
SYSTEM_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [^ \[]+\[\d+\] ")
# The host's word that a signal ended it: this program's status is then
# 128 and the signal's number, as a shell's for a program a signal ended.
SIGNALLED = re.compile(r"ended by (SIGHUP|SIGTERM|signal (\d+)): every viewer was told why")
SIGNALS = {"SIGHUP": 1, "SIGTERM": 15}


def signal_status(text):
    """128 and the number of the signal `text` says ended the host, else 0."""
    found = None
    for found in SIGNALLED.finditer(text):
        pass
    if not found:
        return 0
    return 128 + (int(found.group(2)) if found.group(2) else SIGNALS[found.group(1)])


# Passing states: nothing to tell.
PASSING = ("Turned off", "Connecting...")
# How long the host is quiet before the lines go below its screen.
QUIET_SECONDS = 0.05
# The most of one screen kept to read the window from.
MOST_SCREEN = 1 << 16


def connection_lines(computer_id, code, arguments):
    """The lines that tell how to connect to the host."""
    command = [arguments.python, arguments.viewer, "--gateway", arguments.gateway, "--id", computer_id, "--code"]
    picture = ["--png", "zu-viewer.png"]
    if GENERATED.match(code):
        return ["Computer ID: %s    Access code: %s" % (computer_id, code),
                "Test viewer: " + shlex.join(command + [code] + picture)]
    if code == "off":
        return ["Computer ID: %s    Access code: off (no code: no viewer can connect)" % computer_id]
    return ["Computer ID: %s    Access code: %s (the custom code set in Preferences, which the host never shows)"
            % (computer_id, code),
            "Test viewer: " + shlex.join(command + [PLACEHOLDER] + picture),
            "             (put your custom access code in place of %s)" % PLACEHOLDER]


# Lines written under the host's own set apart from them.
INDENT = "    "


def block(lines, end):
    return end + end.join(INDENT + line for line in lines) + end + end


def write_bytes(data):
    while data:
        data = data[os.write(1, data):]


def write(text):
    write_bytes(text.encode())


def reachable(found):
    """The id and the code of a status line while the host can be reached,
    else None."""
    return found.groups()[:2] if found and found.group(3).strip() in REACHABLE else None


def unreachable_words(status, arguments):
    """The host's state, when viewers cannot reach it, in words."""
    if status == "No connection":
        return "The host cannot reach the gateway %s (status: No connection); it keeps trying." % arguments.gateway
    return "The host cannot be reached by viewers now (status: %s)." % status


def ended_line(command_shown):
    return ENDED_AFTER_COMMAND if command_shown else ENDED


def write_line(line, indent=""):
    """`line` to standard output; on a terminal, broken at blanks to its
    width as the full screen breaks its own lines (the terminal itself would
    break words), each row after the first indented under it."""
    size = terminal_size(1)
    write("\n".join(fit_rows(line, size[1] if size else 0, indent, indent + "    ")) + "\n")


def run_lines(arguments, hide_windows):
    """The host's plain lines and its standard error, the log's copies
    left out."""
    shown = None
    last_was_block = False
    command_shown = False
    said_state = None
    host_started = False
    said = set()
    ending = 0
    # The host has been ready or said why not: its states from then on are
    # news, the passing ones too.
    settled = False
    main_window_open = False
    status = None
    closed_windows = set()
    for raw in iter(sys.stdin.buffer.readline, b""):
        line = raw.decode("utf-8", "replace").rstrip("\n")
        ending = signal_status(line) or ending
        if LOG_LINE.match(line) or SYSTEM_LINE.match(line):
            continue
        console = CONSOLE_LINE.match(line)
        if console:
            said.add(console.group(1))
            # Its time stamp is the log's business, not the person's.
            line = console.group(1)
        elif line.startswith(LAST_WORD) and line[len(LAST_WORD):] in said:
            # Said once is enough.
            continue
        if not host_started and line.startswith("[ui] status | "):
            # The host took its desktop and runs (its refusals, and a
            # second instance's alert, come before any state): what is
            # shared is said now, not for a host that does not share.
            host_started = True
            for shared in arguments.shared:
                write_line(shared)
        found = PLAIN.match(line)
        if not (hide_windows and line.startswith("[ui] ")) and window_line_shown(line, found, settled,
                                                                                   main_window_open, closed_windows):
            write_line(line)
            last_was_block = False
        window = WINDOW_LINE.match(line)
        if window and not window.group(2):
            if window.group(1) == "MainWindow":
                main_window_open = window.group(3) != " closed"
            if window.group(3) == " closed":
                closed_windows.add(window.group(1))
            else:
                closed_windows.discard(window.group(1))
        if not found:
            continue
        now = reachable(found)
        earlier, status = status, found.group(3).strip()
        # Again when the last viewer has gone: the lines a person looks for
        # are at the bottom again.
        back = now and status == REACHABLE[0] and earlier == REACHABLE[1]
        if now and (now != shown or back):
            lines = connection_lines(now[0], now[1], arguments)
            write("\n")
            for connection in lines:
                write_line(connection, INDENT)
            write("\n")
            last_was_block = True
            command_shown = command_shown or any(l.startswith("Test viewer:") for l in lines)
        shown = now
        settled = settled or status not in PASSING
        # Without windows nothing else says why no command shows: one line
        # a change of state.
        if hide_windows and not now and status not in PASSING and status != said_state:
            write_line(unreachable_words(status, arguments))
            last_was_block = False
        if now or status not in PASSING:
            said_state = None if now else status
    write("\n" if not last_was_block else "")
    write_line(ended_line(command_shown))
    return ending


def window_line_shown(line, status, settled, main_window_open, closed_windows):
    """Whether a plain line of the host says something the person has not
    been told: not the status line while the main window's line says the
    same, nor the states the host passes through before it is first ready
    (or says why not), nor a window's line with nothing but its name, nor a
    row's "closed" after its window's."""
    if status:
        return not main_window_open and (settled or status.group(3).strip() not in PASSING)
    main = MAIN_WINDOW.match(line)
    if main:
        return settled or main.group(1).strip() not in PASSING
    window = WINDOW_LINE.match(line)
    if not window:
        return True
    if not window.group(3):
        return False
    return not (window.group(2) and window.group(3) == " closed" and window.group(1) in closed_windows)


def terminal_size(fd):
    """(rows, columns) of the terminal at `fd`, or None."""
    try:
        rows, columns, _, _ = struct.unpack("HHHH", fcntl.ioctl(fd, termios.TIOCGWINSZ, bytes(8)))
    except OSError:
        return None
    return (rows, columns) if rows and columns else None


# A row of a line broken to fit starts under the line's text.
CONTINUED = INDENT + "    "
VIEWER_PREFIX = "Test viewer: "


def character_columns(character):
    """The columns a terminal gives `character`: two for a wide one (CJK,
    most emoji), none for a combining mark or a format character."""
    if unicodedata.combining(character) or unicodedata.category(character) in ("Mn", "Me", "Cf"):
        return 0
    return 2 if unicodedata.east_asian_width(character) in ("W", "F") else 1


def text_columns(text):
    """The columns `text` takes on a terminal."""
    return sum(character_columns(character) for character in text)


def cut_at(text, columns):
    """The longest start of `text` no wider than `columns` (at least one
    character), and the rest."""
    used = 0
    for at, character in enumerate(text):
        used += character_columns(character)
        if used > columns and at > 0:
            return text[:at], text[at:]
    return text, ""


def fit_rows(line, columns, indent=INDENT, continued=CONTINUED):
    """A line as rows no wider than `columns` (counted as the terminal
    counts them), `indent` before the first and `continued` before the
    others, broken at blanks (a word wider than a row is cut). The viewer
    command is broken between its words, each row but the last ended by
    " \\", so that it still runs as one command when copied."""
    if not columns or text_columns(indent + line) <= columns:
        return [indent + line]
    # Room for at least a character after either.
    indent = indent if text_columns(indent) < columns else ""
    continued = continued if text_columns(continued) < columns else ""
    if line.startswith(VIEWER_PREFIX):
        words = [shlex.quote(word) for word in shlex.split(line[len(VIEWER_PREFIX):])]
        words[0] = VIEWER_PREFIX + words[0]
        tail = " \\"
    else:
        words = line.split(" ")
        tail = ""
    rows = []
    row = indent
    for word in words:
        joined = row + word if row.strip() == "" else row + " " + word
        if row.strip() and text_columns(joined + tail) > columns:
            rows.append(row + tail)
            row = continued + word
        else:
            row = joined
        # A word wider than a row.
        while text_columns(row) > columns:
            head, rest = cut_at(row, columns)
            rows.append(head)
            row = continued + rest
    rows.append(row)
    return rows


class Screens:
    """The host's full screen in a terminal of its own, as tall as the
    person's terminal less the rows of the lines written under it: the host
    pages its windows to fit, and the lines never push its status line off
    the top. The person's terminal's size (and each change of it) is passed
    on; the host reads it before every screen it draws."""

    def __init__(self, arguments, master):
        self.arguments = arguments
        self.master = master
        self.current = None
        self.command_shown = False
        self.size = None
        self.host_rows = None
        self.host_size = None
        self.running = False
        self.resize()

    def lines(self):
        """The lines under the screen: fewer on a small terminal. What is
        shared once the host shows its state (not under a second
        instance's alert)."""
        lines = list(self.arguments.shared) if self.running else []
        if self.current:
            lines += connection_lines(self.current[0], self.current[1], self.arguments)
        if not self.size:
            return lines
        rows, columns = self.size
        room = rows - LEAST_HOST_ROWS
        # A blank row between the screen and the lines; what is shared gives
        # way first when the terminal is too small for all of them.
        shared = len(self.arguments.shared) if self.running else 0
        while lines and 1 + sum(len(fit_rows(line, columns)) for line in lines) > room:
            lines.pop(0 if shared else -1)
            shared = max(shared - 1, 0)
        return lines

    def resize(self):
        """The host's terminal: the person's less the lines' rows."""
        self.size = terminal_size(1)
        if not self.size:
            return
        rows, columns = self.size
        lines = self.lines()
        taken = 1 + sum(len(fit_rows(line, columns)) for line in lines) if lines else 0
        host_rows = max(rows - taken, 1)
        # Either changed: a terminal made only narrower is news to the host.
        if (host_rows, columns) != self.host_size:
            self.host_rows = host_rows
            self.host_size = (host_rows, columns)
            fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", host_rows, columns, 0, 0))

    def write_lines(self):
        """The lines under the host's screen; the text cursor goes back to
        where the host left it (its prompt)."""
        lines = self.lines()
        self.command_shown = self.command_shown or any(line.startswith("Test viewer:") for line in lines)
        if not lines:
            return
        if not self.size:
            write(block(lines, "\r\n"))
            return
        out = "\x1b7\x1b[%d;1H\x1b[J" % (self.host_rows + 1)
        for line in lines:
            for row in fit_rows(line, self.size[1]):
                out += "\r\n" + row
        write(out + "\x1b8")

    def ended(self):
        """Under the host's last screen: what was written there goes, and
        no command for a host that has gone."""
        if self.size and self.host_rows:
            write("\x1b[%d;1H\x1b[J" % (self.host_rows + 1))
        else:
            write("\r\n")
        write((ENDED_AFTER_COMMAND_GONE if self.command_shown else ENDED) + "\r\n")


# The host keeps at least this many rows when the terminal is small: the
# lines under it give way first.
LEAST_HOST_ROWS = 10


def run_screens(arguments, host_command):
    """The host started on a terminal of its own (its keys still come from
    the person's); its screens are passed on. Returns the host's status."""
    master, slave = os.openpty()
    tty.setraw(slave)
    # Its standard error passes too, but for the copies of its log lines
    # and its lines for the system's console.
    host = subprocess.Popen(host_command, stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    errors = host.stderr.fileno()
    os.set_blocking(errors, False)
    unfinished = b""
    # Ctrl-C and the other signals are the host's; this reads its output to
    # the end.
    for number in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        signal.signal(number, signal.SIG_IGN)
    wake_read, wake_write = os.pipe()
    os.set_blocking(wake_write, False)
    signal.set_wakeup_fd(wake_write)
    signal.signal(signal.SIGWINCH, lambda *_: None)
    screens = Screens(arguments, master)
    decoder = codecs.getincrementaldecoder("utf-8")("replace")
    screen = ""
    ending = 0
    # The host wrote since the lines were last written under its output.
    pending = False
    def pass_errors(data):
        """The host's standard error so far, by whole lines; the last
        unfinished one waits for its end (or the output's)."""
        nonlocal unfinished, ending
        lines = (unfinished + data).split(b"\n")
        unfinished = lines.pop() if data else b""
        for raw in lines:
            line = raw.decode("utf-8", "replace")
            ending = signal_status(line) or ending
            if raw and not LOG_LINE.match(line) and not SYSTEM_LINE.match(line):
                write_bytes(raw + b"\n")

    def read_errors():
        """Whatever the host wrote to standard error; False once it closed."""
        try:
            data = os.read(errors, 65536)
        except BlockingIOError:
            return True
        except OSError:
            data = b""
        pass_errors(data)
        return bool(data)

    watched = [master, wake_read, errors]
    try:
        while True:
            ready, _, _ = select.select(watched, [], [], QUIET_SECONDS if pending else None)
            if errors in ready and not read_errors():
                watched.remove(errors)
            if wake_read in ready:
                os.read(wake_read, 512)
                screens.resize()
                pending = True
            if master not in ready:
                if not ready:
                    screens.write_lines()
                    pending = False
                continue
            try:
                data = os.read(master, 65536)
            except OSError:
                # EIO: the host and what it started have closed the terminal.
                data = b""
            if not data:
                break
            write_bytes(data)
            text = decoder.decode(data)
            ending = signal_status(screen[-200:] + text) or ending
            screen += text
            start = screen.rfind(CLEAR)
            if start >= 0:
                screen = screen[start:]
            screen = screen[-MOST_SCREEN:]
            if screen.startswith(CLEAR):
                found = SCREEN.match(screen[len(CLEAR):].replace("\r", ""))
                if found and not screens.running:
                    screens.running = True
                    screens.resize()
                if found and reachable(found) != screens.current:
                    screens.current = reachable(found)
                    screens.resize()
            pending = True
        # The rest of its standard error (what it started may keep it
        # open: a second of quiet ends it), then the last line.
        while errors in watched and select.select([errors], [], [], 1.0)[0] and read_errors():
            pass
        pass_errors(b"")
        screens.ended()
    except OSError:
        # The person's terminal went away: the host's output is still read
        # to its end.
        # Its standard error too, lest the host wait on a full pipe.
        left = [master, errors]
        while master in left:
            for fd in select.select(left, [], [])[0]:
                try:
                    data = os.read(fd, 65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    left.remove(fd)
    status = host.wait()
    return status if status > 0 else 128 - status if status < 0 else ending


def main(argv):
    # scripts/run's own lines, broken as the host's are.
    if argv[:1] == ["--say"]:
        for line in argv[1:]:
            write_line(line)
        return 0
    parser = argparse.ArgumentParser(description="Shows the host's output and how to connect to it.")
    parser.add_argument("--ui", choices=("plain", "tty", "none"), required=True)
    parser.add_argument("--gateway", required=True, help="the gateway the host registers with")
    parser.add_argument("--viewer", required=True, help="the test viewer's path")
    parser.add_argument("--python", default="/usr/bin/python3", help="the interpreter that runs the viewer")
    parser.add_argument("--shared", action="append", default=[],
                        help="a line that says what is shared, kept under the full screen")
    parser.add_argument("host", nargs="*", help="tty: the host's command, after --")
    arguments = parser.parse_args(argv)
    if arguments.ui == "tty":
        if not arguments.host:
            parser.error("--ui tty needs the host's command after --")
        return run_screens(arguments, arguments.host)
    # Ctrl-C is the host's; a closed terminal (SIGHUP) or SIGTERM ends the
    # host, whose output is read to its end.
    for number in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        signal.signal(number, signal.SIG_IGN)
    try:
        return run_lines(arguments, arguments.ui == "none")
    except OSError:
        # The terminal went away (a closed pipe, or EIO from a terminal
        # hung up): the host's output is still read to its end.
        ending = 0
        for data in iter(lambda: os.read(0, 65536), b""):
            ending = signal_status(data.decode("utf-8", "replace")) or ending
        return ending


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
