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

plain: the host's plain lines on standard input; each passes, and the
connection lines follow the status line ("[ui] status | ...") when it
shows a new id or code. tty: the host's full-screen output, whose every
screen starts with the status line; every screen passes unchanged, and
once the host has been quiet for a moment the lines that say what is
shared (--shared, which the screens' clear would take away) and the
connection lines are written below the screen (the next screen's clear
takes them away, and they follow it again). none: the host's plain lines,
of which only the connection lines are shown (the windows are not), with
the host's other output. In every mode, once the host's output has ended,
a last line says that the host has ended: a viewer command shown before no
longer connects.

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
import shlex
import signal
import sys

# A generated code: two characters of the code alphabet, four digits.
GENERATED = re.compile(r"^[1-9A-HJ-NP-Za-ikmnp-z]{2}[0-9]{4}$")
# The host's status line: what its main window's three rows show.
STATUS_LINE = r"Computer ID: (\S+) \| Access code: (\S+) \| Status: ([^\n]*)"
# The states in which a viewer can reach the host.
REACHABLE = ("Ready for connection", "A remote user is connected.")
PLAIN = re.compile(r"^\[ui\] status \| " + STATUS_LINE + "$")
# The first line of a full screen, whole.
SCREEN = re.compile(STATUS_LINE + "\n")
CLEAR = "\x1b[H\x1b[2J"
PLACEHOLDER = "CUSTOM-CODE"
ENDED = "The host has ended: the viewer command shown above no longer connects."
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


def block(lines, end):
    return end + end.join("    " + line for line in lines) + end + end


def write_bytes(data):
    while data:
        data = data[os.write(1, data):]


def write(text):
    write_bytes(text.encode())


def reachable(found):
    """The id and the code of a status line while the host can be reached,
    else None."""
    return found.groups()[:2] if found and found.group(3).strip() in REACHABLE else None


def run_lines(arguments, hide_windows):
    """Returns whether the last thing written was the connection lines."""
    shown = None
    last_was_block = False
    for raw in iter(sys.stdin.buffer.readline, b""):
        line = raw.decode("utf-8", "replace").rstrip("\n")
        if not (hide_windows and line.startswith("[ui] ")):
            write(line + "\n")
            last_was_block = False
        found = PLAIN.match(line)
        if not found:
            continue
        now = reachable(found)
        if now and now != shown:
            write(block(connection_lines(now[0], now[1], arguments), "\n"))
            last_was_block = True
        shown = now
    write(("\n" if not last_was_block else "") + ENDED + "\n")


def run_screens(arguments):
    decoder = codecs.getincrementaldecoder("utf-8")("replace")
    screen = ""
    current = None
    # The host wrote since the lines were last written under its output.
    pending = False
    while True:
        ready, _, _ = select.select([0], [], [], QUIET_SECONDS if pending else None)
        if not ready:
            lines = list(arguments.shared)
            if current:
                lines += connection_lines(current[0], current[1], arguments)
            if lines:
                write(block(lines, "\r\n"))
            pending = False
            continue
        data = os.read(0, 65536)
        if not data:
            break
        write_bytes(data)
        screen += decoder.decode(data)
        start = screen.rfind(CLEAR)
        if start >= 0:
            screen = screen[start:]
        screen = screen[-MOST_SCREEN:]
        if screen.startswith(CLEAR):
            found = SCREEN.match(screen[len(CLEAR):].replace("\r", ""))
            if found:
                current = reachable(found)
        pending = True
    # Under the host's last screen: no command for a host that has gone.
    write("\r\n" + ENDED + "\r\n")


def main(argv):
    parser = argparse.ArgumentParser(description="Shows the host's output and how to connect to it.")
    parser.add_argument("--ui", choices=("plain", "tty", "none"), required=True)
    parser.add_argument("--gateway", required=True, help="the gateway the host registers with")
    parser.add_argument("--viewer", required=True, help="the test viewer's path")
    parser.add_argument("--python", default="/usr/bin/python3", help="the interpreter that runs the viewer")
    parser.add_argument("--shared", action="append", default=[],
                        help="a line that says what is shared, kept under the full screen")
    arguments = parser.parse_args(argv)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        if arguments.ui == "tty":
            run_screens(arguments)
        else:
            run_lines(arguments, arguments.ui == "none")
    except BrokenPipeError:
        # The terminal went away: the host's output is still read to its end.
        for _ in iter(lambda: os.read(0, 65536), b""):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
