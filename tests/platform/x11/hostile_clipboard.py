"""A broken or hostile X program on the clipboard, for the clipboard tests.

    hostile_clipboard.py unnamed-targets COUNT
        owns CLIPBOARD and lists UTF8_STRING, then COUNT atoms that name
        no atom, as its targets; its UTF8_STRING is "named".
    hostile_clipboard.py trickle SECONDS
        owns CLIPBOARD, lists UTF8_STRING, and answers it through INCR with
        one byte a piece, each SECONDS after the last was taken (0: as soon
        as it is taken), never ending.
    hostile_clipboard.py silent
        owns CLIPBOARD and answers nothing.
    hostile_clipboard.py greedy COUNT TARGET
        asks the clipboard's owner COUNT times for TARGET, each into a
        property of its own, and takes nothing of what comes.

Runs on $DISPLAY until it is stopped. Writes "ready" and a line feed to
its standard output once it owns the selection (or has asked COUNT
times); the greedy one then writes "answered N incremental M" each time
another answer comes."""

import select
import sys
import time

from Xlib import X, Xatom, display as xdisplay
from Xlib.protocol import event as xevent


def owner(connection):
    window = connection.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    clipboard = connection.intern_atom("CLIPBOARD")
    window.set_selection_owner(clipboard, X.CurrentTime)
    connection.sync()
    if connection.get_selection_owner(clipboard) != window:
        sys.exit("the clipboard could not be taken")
    return window, clipboard


def notify(connection, request, prop):
    answer = xevent.SelectionNotify(time=request.time, requestor=request.requestor, selection=request.selection,
                                    target=request.target, property=prop)
    request.requestor.send_event(answer)
    connection.flush()


def ready():
    sys.stdout.write("ready\n")
    sys.stdout.flush()


def wait(connection, seconds):
    """Waits up to `seconds` for the server to send something."""
    select.select([connection.fileno()], [], [], seconds)


def serve(connection, count, every):
    utf8 = connection.intern_atom("UTF8_STRING")
    targets = connection.intern_atom("TARGETS")
    incr = connection.intern_atom("INCR")
    _, clipboard = owner(connection)
    ready()
    # Piece times of the transfers under way, by requestor and property.
    transfers = {}
    while True:
        while connection.pending_events():
            event = connection.next_event()
            if event.type == X.SelectionRequest:
                prop = event.property or event.target
                if count is None:
                    continue  # silent
                if event.target == targets:
                    # Atoms past every atom the server hands out (it starts
                    # at a few hundred), below the 29 bits an atom has.
                    atoms = [utf8] + [0x1FFF0000 - i for i in range(count)]
                    # In parts a request can carry.
                    for at in range(0, len(atoms), 16384):
                        event.requestor.change_property(prop, Xatom.ATOM, 32, atoms[at:at + 16384],
                                                        X.PropModeAppend if at else X.PropModeReplace)
                    notify(connection, event, prop)
                elif event.target == utf8 and every is None:
                    event.requestor.change_property(prop, utf8, 8, b"named")
                    notify(connection, event, prop)
                elif event.target == utf8:
                    event.requestor.change_attributes(event_mask=X.PropertyChangeMask)
                    event.requestor.change_property(prop, incr, 32, [1 << 20])
                    notify(connection, event, prop)
                    transfers[(event.requestor.id, prop)] = [event.requestor, None]
                else:
                    notify(connection, event, X.NONE)
            elif event.type == X.PropertyNotify and event.state == X.PropertyDelete:
                key = (event.window.id, event.atom)
                if key in transfers:
                    transfers[key][1] = time.monotonic() + every
        now = time.monotonic()
        for (_, prop), transfer in list(transfers.items()):
            if transfer[1] is not None and now >= transfer[1]:
                transfer[0].change_property(prop, utf8, 8, b"x")
                transfer[1] = None
        connection.flush()
        due = [t[1] for t in transfers.values() if t[1] is not None]
        wait(connection, max(min(due) - now, 0) if due else 1.0)


def greedy(connection, count, target):
    window = connection.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    clipboard = connection.intern_atom("CLIPBOARD")
    wanted = connection.intern_atom(target)
    incr = connection.intern_atom("INCR")
    for i in range(count):
        window.convert_selection(clipboard, wanted, connection.intern_atom("GREEDY_%d" % i), X.CurrentTime)
    connection.sync()
    ready()
    answered = incremental = 0
    while True:
        while connection.pending_events():
            event = connection.next_event()
            if event.type != X.SelectionNotify:
                continue
            answered += 1
            if event.property != X.NONE:
                # Looked at, never deleted: no piece is taken.
                got = window.get_property(event.property, X.AnyPropertyType, 0, 1)
                if got is not None and got.property_type == incr:
                    incremental += 1
            sys.stdout.write("answered %d incremental %d\n" % (answered, incremental))
            sys.stdout.flush()
        wait(connection, 1.0)


def main():
    connection = xdisplay.Display()
    mode = sys.argv[1]
    if mode == "unnamed-targets":
        serve(connection, int(sys.argv[2]), None)
    elif mode == "trickle":
        serve(connection, 0, float(sys.argv[2]))
    elif mode == "silent":
        serve(connection, None, None)
    elif mode == "greedy":
        greedy(connection, int(sys.argv[2]), sys.argv[3])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
