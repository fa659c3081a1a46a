"""An X display for end-to-end runs: Xvfb on a display number the server
picks free itself (-displayfd), stopped by its process id; a client of the
tests (python3-xlib) that draws known pictures, reads the screen back,
gives the output more modes and reads the mode it is in, and sets the
pointer's image; and xev (x11-utils) in a window of its own, as the
program that logs what input reaches it."""

import os
import re
import select
import shutil
import subprocess
import time

import e2ehost
import realservers

try:
    from Xlib import X, display as xdisplay
    from Xlib.ext import randr  # noqa: F401 - registers the requests
except ImportError:  # pragma: no cover - the tests skip without it
    xdisplay = None


def available():
    """Why an X run cannot happen here (None when it can)."""
    if xdisplay is None:
        return "python3-xlib missing"
    for tool in ("Xvfb", "xev"):
        if not shutil.which(tool):
            return tool + " missing"
    return None


class XServer:
    """Xvfb with one screen of `width` x `height` at 24 bits; `name` is its
    display (":N")."""

    def __init__(self, directory, width, height):
        read_end, write_end = os.pipe()
        self.output = open(os.path.join(directory, "xvfb.out"), "w")
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                         "%dx%dx24" % (width, height), "-nolisten", "tcp", "-noreset"],
                                        pass_fds=(write_end,), stdout=self.output, stderr=subprocess.STDOUT)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + realservers.PEER_START_SECONDS
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], max(deadline - time.monotonic(), 0))
            if not ready:
                break
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.endswith(b"\n"):
            self.stop()
            raise AssertionError("Xvfb did not come up")
        self.name = ":" + number.decode().strip()

    def stop(self):
        e2ehost.stop_process(self.process)
        self.output.close()


class Painter:
    """The tests' own X client. It stays connected for the run: the modes
    it gives the output live as long as it does."""

    def __init__(self, name):
        self.display = xdisplay.Display(name)
        self.screen = self.display.screen()
        self.root = self.screen.root
        self.gc = self.root.create_gc()

    def fill(self, x, y, width, height, rgb):
        self.gc.change(foreground=rgb)
        self.root.fill_rectangle(self.gc, x, y, width, height)
        self.display.sync()

    def pattern(self, width, height):
        """Four coloured quarters, a checkered band and a few bars: edges
        and flat areas, as a desktop has."""
        self.fill(0, 0, width // 2, height // 2, 0xC03030)
        self.fill(width // 2, 0, width - width // 2, height // 2, 0x30A040)
        self.fill(0, height // 2, width // 2, height - height // 2, 0x3040B0)
        self.fill(width // 2, height // 2, width - width // 2, height - height // 2, 0xE8E8E0)
        for x in range(0, width, 32):
            self.fill(x, height // 3, 16, 16, 0x000000 if (x // 32) % 2 else 0xFFFFFF)
        for i in range(8):
            self.fill(40 + 60 * i, 2 * height // 3, 20, 80, (i * 0x1F) << 16 | (255 - i * 0x1F) << 8 | 0x80)

    def screen_bgra(self, width, height):
        """The root window's pixels: width x height x 4 bytes, B, G, R, X."""
        image = self.root.get_image(0, 0, width, height, X.ZPixmap, 0xFFFFFFFF)
        return image.data

    def luma(self, width, height):
        """The screen's luma as ffmpeg converts it, for PSNR against a
        decoded picture."""
        import numpy
        path = "/dev/stdin"
        done = subprocess.run(["ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "bgr0", "-s",
                               "%dx%d" % (width, height), "-i", path, "-frames:v", "1", "-pix_fmt", "gray", "-f",
                               "rawvideo", "-"], input=self.screen_bgra(width, height), capture_output=True,
                              timeout=60)
        if done.returncode != 0:
            raise AssertionError(done.stderr.decode())
        return numpy.frombuffer(done.stdout, dtype=numpy.uint8).reshape(height, width).astype(numpy.float64)

    # Outputs and modes.

    def resources(self):
        return self.root.xrandr_get_screen_resources_current()

    def output(self):
        return self.resources().outputs[0]

    def add_mode(self, width, height, name):
        """A 60 Hz mode of this size, which the output offers from now on;
        its id."""
        h_total, v_total = width + 160, height + 30
        info = {"id": 0, "width": width, "height": height, "dot_clock": 60 * h_total * v_total,
                "h_sync_start": width + 16, "h_sync_end": width + 80, "h_total": h_total, "h_skew": 0,
                "v_sync_start": height + 3, "v_sync_end": height + 8, "v_total": v_total,
                "name_length": len(name), "flags": 0}
        mode = self.root.xrandr_create_mode(info, name).mode
        self.display.xrandr_add_output_mode(self.output(), mode)
        self.display.sync()
        return mode

    def crtc(self):
        resources = self.resources()
        info = self.display.xrandr_get_output_info(self.output(), resources.config_timestamp)
        return info.crtc, self.display.xrandr_get_crtc_info(info.crtc, resources.config_timestamp)

    def mode(self):
        """(mode id, width, height) the output's CRTC shows now."""
        _, crtc = self.crtc()
        return crtc.mode, crtc.width, crtc.height

    def root_size(self):
        geometry = self.root.get_geometry()
        return geometry.width, geometry.height

    def set_mode(self, mode, width, height):
        """Switches the output back as a person would (the screen follows)."""
        number, crtc = self.crtc()
        resources = self.resources()
        current = self.root_size()
        # The screen keeps its pixels' size.
        millimetres = (self.screen.width_in_mms / current[0], self.screen.height_in_mms / current[1])

        def resize(w, h):
            self.root.xrandr_set_screen_size(w, h, max(int(w * millimetres[0]), 1), max(int(h * millimetres[1]), 1))
        if width > current[0] or height > current[1]:
            resize(max(width, current[0]), max(height, current[1]))
        self.display.xrandr_set_crtc_config(number, resources.config_timestamp, 0, 0, mode, crtc.rotation,
                                            [self.output()])
        resize(width, height)
        self.display.sync()

    # The pointer.

    def set_cursor(self, left, right, hot_x, hot_y):
        """A 16 x 16 pointer on the root window: its left half `left`, its
        right half `right` ((r, g, b) of 16 bits each), its lower quarter
        transparent."""
        bitmap = self.root.create_pixmap(16, 16, 1)
        mask = self.root.create_pixmap(16, 16, 1)
        gc = bitmap.create_gc(foreground=0)
        bitmap.fill_rectangle(gc, 0, 0, 16, 16)
        mask.fill_rectangle(gc, 0, 0, 16, 16)
        gc.change(foreground=1)
        bitmap.fill_rectangle(gc, 0, 0, 8, 16)
        mask.fill_rectangle(gc, 0, 0, 16, 12)
        cursor = bitmap.create_cursor(mask, left, right, hot_x, hot_y)
        self.root.change_attributes(cursor=cursor)
        self.display.sync()

    def close(self):
        self.display.close()


class EventLog:
    """xev in a window at (`x`, `y`) of `width` x `height`, logging the
    keyboard and button events that reach it into a file of the run."""

    def __init__(self, directory, name, x, y, width, height):
        self.path = os.path.join(directory, "xev.out")
        self.output = open(self.path, "w")
        environment = dict(os.environ, DISPLAY=name)
        self.process = subprocess.Popen(["xev", "-geometry", "%dx%d+%d+%d" % (width, height, x, y),
                                         "-event", "keyboard", "-event", "button"],
                                        stdout=self.output, stderr=subprocess.STDOUT, env=environment)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and "inner window" not in self.text():
            time.sleep(0.02)

    def text(self):
        with open(self.path) as log:
            return log.read()

    def events(self):
        """(kind, detail) per event: ("ButtonPress", (button, x, y)) with the
        position in root pixels, ("KeyPress", keysym name), ..."""
        out = []
        for block in self.text().split("\n\n"):
            kind = block.split(" event", 1)[0].strip()
            if kind in ("ButtonPress", "ButtonRelease"):
                found = re.search(r"root:\((-?\d+),(-?\d+)\).*?button (\d+)", block, re.S)
                if found:
                    out.append((kind, (int(found.group(3)), int(found.group(1)), int(found.group(2)))))
            elif kind in ("KeyPress", "KeyRelease"):
                found = re.search(r"\(keysym 0x[0-9a-f]+, ([^)]+)\)", block)
                if found:
                    out.append((kind, found.group(1)))
        return out

    def stop(self):
        e2ehost.stop_process(self.process)
        self.output.close()
