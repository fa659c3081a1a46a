"""What the end-to-end benchmarks show on an X display, as the virtual Mac's
scenes show it on the virtual desktop: a program (python3-xlib) with a
window over the whole screen that either scrolls a notes pane (where the
virtual desktop's scrolling scene has its notes window) by 16 pixels 60
times a second, writing a line of text into the strip that comes in
("scroll"), or echoes each key typed into it as a block in the key's
colour, a backspace taking the last block away again ("editor"). It prints
"ready" once its window is up and runs until its standard input ends.

    DISPLAY=:N x_desktop.py scroll|editor WIDTH HEIGHT"""

import select
import sys
import time

from Xlib import X, XK, display as xdisplay

STRIP = 16
FPS = 60
BLOCK = (8, 16)


def colour(seed):
    seed = (seed * 2654435761 + 0x9E3779B9) & 0xFFFFFFFF
    return (seed >> 8) & 0xFFFFFF


def main(argv):
    mode, width, height = argv[0], int(argv[1]), int(argv[2])
    connection = xdisplay.Display()
    screen = connection.screen()
    window = screen.root.create_window(0, 0, width, height, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
                                       background_pixel=0x1E3A5F, override_redirect=True,
                                       event_mask=X.KeyPressMask | X.ExposureMask)
    gc = window.create_gc(foreground=0xFFFFFF, graphics_exposures=False)
    window.map()
    connection.sync()
    while True:
        event = connection.next_event()
        if event.type == X.Expose:
            break
    window.set_input_focus(X.RevertToParent, X.CurrentTime)
    connection.sync()
    print("ready", flush=True)

    # The panes of the virtual desktop's scenes: an editor and the notes.
    gc.change(foreground=0xFFFFFF)
    window.fill_rectangle(gc, width // 24, 25 + height // 16, width * 5 // 12, height * 4 // 9)
    notes = (width // 2, 25 + height // 10, width * 3 // 8, height * 5 // 9)
    window.fill_rectangle(gc, *notes)
    gc.change(font=connection.open_font("fixed"))
    words = ("alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel")
    connection.sync()

    frame = 0
    blocks = []
    next_frame = time.monotonic()
    while True:
        timeout = max(next_frame - time.monotonic(), 0) if mode == "scroll" else None
        ready, _, _ = select.select([connection.fileno(), sys.stdin], [], [], timeout)
        if sys.stdin in ready and not sys.stdin.readline():
            return 0
        while connection.pending_events():
            event = connection.next_event()
            if event.type != X.KeyPress or mode != "editor":
                continue
            keysym = connection.keycode_to_keysym(event.detail, 0)
            if keysym == XK.XK_BackSpace:
                if blocks:
                    x, y = blocks.pop()
                    gc.change(foreground=0x1E3A5F)
                    window.fill_rectangle(gc, x, y, *BLOCK)
            else:
                count = len(blocks)
                x, y = 40 + (count % 200) * BLOCK[0], 40 + (count // 200) * BLOCK[1]
                gc.change(foreground=colour(keysym) | 0x404040)
                window.fill_rectangle(gc, x, y, *BLOCK)
                blocks.append((x, y))
            connection.flush()
        if mode == "scroll" and time.monotonic() >= next_frame:
            x, y, w, h = notes
            window.copy_area(gc, window, x, y + STRIP, w, h - STRIP, x, y)
            gc.change(foreground=0xFFFFFF)
            window.fill_rectangle(gc, x, y + h - STRIP, w, STRIP)
            line = "%04d %s %s: the quick brown fox jumps over the lazy dog" % (
                frame, words[frame % 8], words[(frame * 3 + 1) % 8])
            gc.change(foreground=0x202020)
            window.draw_text(gc, x + 4, y + h - 4, line.encode())
            connection.flush()
            frame += 1
            next_frame += 1.0 / FPS


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
