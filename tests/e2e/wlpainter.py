"""A Wayland program of the tests' own, speaking the wire protocol itself
(no toolkit is at hand): one full-screen window of shared-memory pixels,
which it draws as a desktop's programs do, and the keys that reach it.

    wlpainter.py pattern|editor|scroll|solid

in a Wayland session (WAYLAND_DISPLAY, XDG_RUNTIME_DIR). It prints "ready
WIDTH HEIGHT" once its first picture is on screen (the compositor has
asked for the next frame after it), then:
- pattern: four coloured quarters, a checkered band and a few bars (the X
  tests' picture); "fill X Y WIDTH HEIGHT RRGGBB" on its standard input
  fills a rectangle and answers "drawn" once it is on screen; "save PATH"
  writes the window's pixels (B, G, R, X a pixel, row after row) to the
  file and answers "saved";
- editor: each key pressed in it adds a block in the key's colour, a
  backspace takes the last one away again (x_desktop.py's editor);
- scroll: a pane scrolls 16 pixels up 60 times a second, a new strip of
  bars coming in at its foot (x_desktop.py's scrolling notes);
- solid: one colour and nothing else, a background of the tests' own (the
  compositor's own background may be drawn again a step of colour apart).
Each key that reaches it is printed as "key CODE" (the Linux key code).
It runs until its standard input ends or the compositor goes."""

import array
import mmap
import os
import select
import socket
import struct
import sys
import time

import numpy

STRIP = 16
FPS = 60
BLOCK = (8, 16)
BACKGROUND = 0x1E3A5F
BACKSPACE = 14

# wl_shm's format: 32-bit pixels of x, R, G, B (B first in memory).
XRGB8888 = 1


def colour(seed):
    seed = (seed * 2654435761 + 0x9E3779B9) & 0xFFFFFFFF
    return (seed >> 8) & 0xFFFFFF


def string_argument(text):
    data = text.encode() + b"\0"
    return struct.pack("=I", len(data)) + data + b"\0" * (-len(data) % 4)


class ProtocolError(Exception):
    pass


class Connection:
    """The client's end of the Wayland socket: requests out, events in and
    handed to the object's handler by (opcode, payload)."""

    def __init__(self):
        path = os.environ.get("WAYLAND_DISPLAY", "wayland-0")
        if not path.startswith("/"):
            path = os.path.join(os.environ["XDG_RUNTIME_DIR"], path)
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.connect(path)
        self.next_id = 2
        self.handlers = {1: self.display_event}
        self.received = b""
        self.fds = []

    def new_id(self, handler=None):
        number = self.next_id
        self.next_id += 1
        self.handlers[number] = handler or (lambda opcode, payload: None)
        return number

    def send(self, target, opcode, payload=b"", fds=()):
        message = struct.pack("=II", target, (8 + len(payload)) << 16 | opcode) + payload
        ancillary = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))] if fds else []
        self.socket.sendmsg([message], ancillary)

    def fileno(self):
        return self.socket.fileno()

    def read(self):
        """Reads what has come and dispatches every whole event."""
        data, ancillary, _, _ = self.socket.recvmsg(65536, socket.CMSG_SPACE(28 * 4))
        for level, kind, raw in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds = array.array("i")
                fds.frombytes(raw[:len(raw) - len(raw) % fds.itemsize])
                self.fds.extend(fds)
        if not data:
            raise EOFError("the compositor closed the connection")
        self.received += data
        while len(self.received) >= 8:
            target, word = struct.unpack_from("=II", self.received)
            size = word >> 16
            if size < 8:
                raise ProtocolError("an event of %d bytes" % size)
            if len(self.received) < size:
                break
            payload, self.received = self.received[8:size], self.received[size:]
            handler = self.handlers.get(target)
            if handler:
                handler(word & 0xFFFF, payload)

    def take_fd(self):
        return self.fds.pop(0)

    def roundtrip(self):
        done = []
        callback = self.new_id(lambda opcode, payload: done.append(True))
        self.send(1, 0, struct.pack("=I", callback))
        while not done:
            self.read()

    def display_event(self, opcode, payload):
        if opcode == 0:
            target, code = struct.unpack_from("=II", payload)
            length, = struct.unpack_from("=I", payload, 8)
            raise ProtocolError("object %d, error %d: %s" % (target, code, payload[12:12 + length - 1].decode()))


class Painter:
    def __init__(self, mode):
        self.mode = mode
        self.connection = Connection()
        self.globals = {}
        registry = self.connection.new_id(self.registry_event)
        self.connection.send(1, 1, struct.pack("=I", registry))
        self.connection.roundtrip()
        for needed in ("wl_compositor", "wl_shm", "xdg_wm_base", "wl_seat"):
            if needed not in self.globals:
                raise ProtocolError("the compositor offers no " + needed)

        def bind(interface, most, handler=None):
            name, version = self.globals[interface]
            number = self.connection.new_id(handler)
            self.connection.send(registry, 0, struct.pack("=I", name) + string_argument(interface)
                                 + struct.pack("=II", min(version, most), number))
            return number
        self.compositor = bind("wl_compositor", 4)
        self.shm = bind("wl_shm", 1)
        self.shell = bind("xdg_wm_base", 1, self.shell_event)
        self.seat = bind("wl_seat", 5, self.seat_event)
        self.keyboard = None
        self.keys = []

        self.surface = self.connection.new_id()
        self.connection.send(self.compositor, 0, struct.pack("=I", self.surface))
        self.xdg_surface = self.connection.new_id(self.xdg_surface_event)
        self.connection.send(self.shell, 2, struct.pack("=II", self.xdg_surface, self.surface))
        self.toplevel = self.connection.new_id(self.toplevel_event)
        self.connection.send(self.xdg_surface, 1, struct.pack("=I", self.toplevel))
        self.connection.send(self.toplevel, 2, string_argument("zu wlpainter " + mode))
        self.connection.send(self.toplevel, 3, string_argument("org.zu.wlpainter"))
        # Full screen: the compositor says the size in its configure.
        self.connection.send(self.toplevel, 11, struct.pack("=I", 0))
        self.connection.send(self.surface, 6)

        self.size = None
        self.proposed = (0, 0)
        self.configured = None
        self.pixels = None
        self.buffer = None
        self.frame_done = True
        self.closed = False
        while self.configured is None:
            self.connection.read()

    # Events.

    def registry_event(self, opcode, payload):
        if opcode == 0:
            name, length = struct.unpack_from("=II", payload)
            interface = payload[8:8 + length - 1].decode()
            version, = struct.unpack_from("=I", payload, 8 + length + (-length % 4))
            self.globals[interface] = (name, version)

    def shell_event(self, opcode, payload):
        if opcode == 0:
            self.connection.send(self.shell, 3, payload[:4])

    def xdg_surface_event(self, opcode, payload):
        if opcode == 0:
            serial, = struct.unpack_from("=I", payload)
            self.connection.send(self.xdg_surface, 4, struct.pack("=I", serial))
            self.configured = self.proposed

    def toplevel_event(self, opcode, payload):
        if opcode == 0:
            self.proposed = struct.unpack_from("=ii", payload)
        elif opcode == 1:
            self.closed = True

    def seat_event(self, opcode, payload):
        # As the toolkits do: a keyboard the seat no longer has is let go
        # (the compositor sends it nothing more), and the one the seat gets
        # again is taken.
        if opcode == 0:
            capabilities, = struct.unpack_from("=I", payload)
            if capabilities & 2 and self.keyboard is None:
                self.keyboard = self.connection.new_id(self.keyboard_event)
                self.connection.send(self.seat, 1, struct.pack("=I", self.keyboard))
            elif not capabilities & 2 and self.keyboard is not None:
                self.connection.send(self.keyboard, 0)
                self.keyboard = None

    def keyboard_event(self, opcode, payload):
        if opcode == 0:
            # The keymap comes as a file: not needed, Linux key codes are.
            os.close(self.connection.take_fd())
        elif opcode == 3:
            _, _, key, state = struct.unpack_from("=IIII", payload)
            if state == 1:
                self.keys.append(key)

    # Drawing.

    def make_buffer(self, width, height):
        stride = width * 4
        size = stride * height
        fd = os.memfd_create("wlpainter", os.MFD_CLOEXEC)
        os.ftruncate(fd, size)
        self.memory = mmap.mmap(fd, size)
        pool = self.connection.new_id()
        self.connection.send(self.shm, 0, struct.pack("=Ii", pool, size), fds=(fd,))
        os.close(fd)
        self.buffer = self.connection.new_id()
        self.connection.send(pool, 0, struct.pack("=IiiiiI", self.buffer, 0, width, height, stride, XRGB8888))
        self.connection.send(pool, 1)
        self.pixels = numpy.frombuffer(self.memory, dtype=numpy.uint32).reshape(height, width)
        self.size = (width, height)

    def fill(self, x, y, width, height, rgb):
        self.pixels[y:y + height, x:x + width] = 0xFF000000 | rgb

    def show(self, rects):
        """Puts the buffer on screen with `rects` damaged; the compositor's
        next frame request clears frame_done."""
        self.connection.send(self.surface, 1, struct.pack("=Iii", self.buffer, 0, 0))
        for x, y, width, height in rects:
            self.connection.send(self.surface, 2, struct.pack("=iiii", x, y, width, height))
        self.frame_done = False

        def done(opcode, payload):
            self.frame_done = True
        callback = self.connection.new_id(done)
        self.connection.send(self.surface, 3, struct.pack("=I", callback))
        self.connection.send(self.surface, 6)

    def wait_frame(self, seconds=10.0):
        deadline = time.monotonic() + seconds
        while not self.frame_done and time.monotonic() < deadline:
            ready, _, _ = select.select([self.connection], [], [], max(deadline - time.monotonic(), 0))
            if ready:
                self.connection.read()
        return self.frame_done

    def first_picture(self):
        width, height = self.configured
        if width <= 0 or height <= 0:
            width, height = 1280, 720
        self.make_buffer(width, height)
        self.fill(0, 0, width, height, BACKGROUND)
        if self.mode == "pattern":
            self.pattern(width, height)
        elif self.mode == "solid":
            pass
        else:
            # The panes of the editor and the notes.
            self.fill(width // 24, 25 + height // 16, width * 5 // 12, height * 4 // 9, 0xFFFFFF)
            self.notes = (width // 2, 25 + height // 10, width * 3 // 8, height * 5 // 9)
            self.fill(*self.notes, 0xFFFFFF)
        self.show([(0, 0, width, height)])
        if not self.wait_frame():
            raise ProtocolError("the compositor asked for no frame after the first picture")

    def pattern(self, width, height):
        self.fill(0, 0, width // 2, height // 2, 0xC03030)
        self.fill(width // 2, 0, width - width // 2, height // 2, 0x30A040)
        self.fill(0, height // 2, width // 2, height - height // 2, 0x3040B0)
        self.fill(width // 2, height // 2, width - width // 2, height - height // 2, 0xE8E8E0)
        for x in range(0, width, 32):
            self.fill(x, height // 3, 16, 16, 0x000000 if (x // 32) % 2 else 0xFFFFFF)
        for i in range(8):
            self.fill(40 + 60 * i, 2 * height // 3, 20, 80, (i * 0x1F) << 16 | (255 - i * 0x1F) << 8 | 0x80)

    def scroll(self, frame):
        x, y, width, height = self.notes
        self.pixels[y:y + height - STRIP, x:x + width] = self.pixels[y + STRIP:y + height, x:x + width].copy()
        self.fill(x, y + height - STRIP, width, STRIP, 0xFFFFFF)
        # A line of "text": short bars of the frame's own widths.
        left = x + 4
        for word in range(8):
            length = 12 + colour(frame * 8 + word) % 40
            self.fill(left, y + height - STRIP + 4, min(length, x + width - 4 - left), 8, 0x202020)
            left += length + 6
            if left >= x + width - 4:
                break
        return [self.notes]

    def typed(self, blocks):
        rects = []
        for key in self.keys:
            if key == BACKSPACE:
                if blocks:
                    bx, by = blocks.pop()
                    self.fill(bx, by, *BLOCK, BACKGROUND)
                    rects.append((bx, by) + BLOCK)
            else:
                count = len(blocks)
                bx, by = 40 + (count % 200) * BLOCK[0], 40 + (count // 200) * BLOCK[1]
                self.fill(bx, by, *BLOCK, colour(key) | 0x404040)
                blocks.append((bx, by))
                rects.append((bx, by) + BLOCK)
            print("key %d" % key, flush=True)
        self.keys = []
        return rects

    def run(self):
        self.first_picture()
        print("ready %d %d" % self.size, flush=True)
        blocks = []
        frame = 0
        next_frame = time.monotonic()
        pending = []
        lines = b""
        while not self.closed:
            timeout = max(next_frame - time.monotonic(), 0) if self.mode == "scroll" else None
            ready, _, _ = select.select([self.connection, sys.stdin], [], [], timeout)
            if self.connection in ready:
                self.connection.read()
            if sys.stdin in ready:
                chunk = os.read(sys.stdin.fileno(), 4096)
                if not chunk:
                    return 0
                lines += chunk
                while b"\n" in lines:
                    line, lines = lines.split(b"\n", 1)
                    words = line.decode().split()
                    if len(words) == 6 and words[0] == "fill":
                        x, y, width, height = (int(word) for word in words[1:5])
                        self.fill(x, y, width, height, int(words[5], 16))
                        self.show([(x, y, width, height)])
                        self.wait_frame()
                        print("drawn", flush=True)
                    elif len(words) == 2 and words[0] == "save":
                        with open(words[1], "wb") as out:
                            out.write(self.pixels.tobytes())
                        print("saved", flush=True)
            if self.mode == "editor":
                pending += self.typed(blocks)
            else:
                for key in self.keys:
                    print("key %d" % key, flush=True)
                self.keys = []
            if self.mode == "scroll" and time.monotonic() >= next_frame:
                pending += self.scroll(frame)
                frame += 1
                next_frame += 1.0 / FPS
            # One commit a frame the compositor asks for.
            if pending and self.frame_done:
                self.show(pending)
                pending = []
        return 0


def main(argv):
    if len(argv) != 1 or argv[0] not in ("pattern", "editor", "scroll", "solid"):
        sys.stderr.write(__doc__)
        return 2
    return Painter(argv[0]).run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
