#!/usr/bin/python3
"""A test viewer of the remote-access protocol, written from the protocol's
description alone so that it shares no code and no reading with the host.

It connects over TCP, speaks the channel-zero commands in both framings
(legacy: u16 code, u16 body length, little-endian; varint: zig-zag varint
length, then the zig-zag varint code and the body) and runs the hello, after
which a client above version 1.2 uses the varint framing in both directions.

Run by hand:

    /usr/bin/python3 tests/viewer/qvpviewer.py HOST:PORT [--code CODE] [--steps LIST]

prints one JSON line per message received. LIST is a comma-separated list of
steps (see STEPS below); the default is "hello,read".
"""

import argparse
import json
import socket
import struct
import sys
import time

# Channel-zero command codes (C: viewer to host, S: host to viewer).
COMMANDS = {
    0: "ClientHello",
    1: "ServerHello",
    2: "StartRelay",
    3: "RelayStarted",
    6: "StartEncryption",
    7: "EncryptionStarted",
    8: "StartVirtualDispatcher",
    9: "VirtualDispatcherStarted",
    10: "StartMultichannel",
    11: "Intents",
    12: "AuthMethods",
    13: "AuthMethodRequest",
    14: "DHParameters",
    15: "DHResponse",
    16: "AuthResult",
    17: "DHResponse2",
    18: "StartEncryptionInPlace",
    19: "EncryptionStartedInPlace",
    40: "ClientInfo",
    41: "ServerInfo",
    42: "SessionListRequest",
    43: "SessionList",
    44: "SelectSession",
    45: "SelectSessionResult",
    50: "OpenChannel",
    51: "OpenChannelResult",
    52: "CloseChannel",
    53: "Disconnect",
    60: "NetworkInfo",
    61: "Pong",
    62: "Ping",
    63: "NotifyRecording",
    64: "NotifyObserveMode",
    101: "Error",
}
CODES = {name: code for code, name in COMMANDS.items()}

VIEWER_VERSION = "QVP001.004.000"
MAX_VARINT_BYTES = 10
# The most the viewer buffers for one channel-zero message.
MAX_MESSAGE = 16 << 20


class ProtocolError(Exception):
    """The host sent bytes that are not the protocol."""


class ConnectionClosed(Exception):
    """The host closed the connection."""


def encode_varint(value):
    """The zig-zag varint of a signed 64-bit value."""
    if not -(1 << 63) <= value < (1 << 63):
        raise ValueError("varint out of range: %d" % value)
    n = ((value << 1) ^ (value >> 63)) & 0xFFFFFFFFFFFFFFFF
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def decode_varint(data, offset=0):
    """(value, next offset) of the zig-zag varint at `offset`."""
    n = 0
    for i in range(MAX_VARINT_BYTES):
        if offset + i >= len(data):
            raise ProtocolError("varint ends early")
        byte = data[offset + i]
        n |= (byte & 0x7F) << (7 * i)
        if not byte & 0x80:
            n &= 0xFFFFFFFFFFFFFFFF
            return (n >> 1) ^ -(n & 1), offset + i + 1
    raise ProtocolError("bad varint")


def encode_string(text):
    """A varint byte count and the UTF-8 bytes; None is the count 0."""
    if text is None:
        return encode_varint(0)
    raw = text.encode("utf-8")
    return encode_varint(len(raw)) + raw


def decode_string(data, offset=0):
    """(text or None, next offset)."""
    count, offset = decode_varint(data, offset)
    if count <= 0:
        return None, offset
    if offset + count > len(data):
        raise ProtocolError("string ends early")
    return data[offset:offset + count].decode("utf-8"), offset + count


def version_bytes(major, minor, patch):
    """The 15-byte version string: "QVP%03d.%03d.%03d" and a zero byte."""
    return ("QVP%03d.%03d.%03d" % (major, minor, patch)).encode("ascii") + b"\0"


def parse_version(body):
    """(major, minor, patch) of a hello body."""
    if len(body) != 15 or body[:3] != b"QVP" or body[14] != 0:
        raise ProtocolError("bad version string %r" % body)
    text = body[3:14].decode("ascii")
    parts = text.split(".")
    if len(parts) != 3 or not all(len(p) == 3 and p.isdigit() for p in parts):
        raise ProtocolError("bad version string %r" % body)
    return tuple(int(p) for p in parts)


def version_tuple(text):
    """(major, minor, patch) of "QVP001.004.000"."""
    return parse_version(text.encode("ascii") + b"\0")


def above(version, major, minor):
    return version[0] > major or (version[0] == major and version[1] > minor)


def frame_legacy(code, body):
    if not 0 <= code <= 0xFFFF or len(body) > 0xFFFF:
        raise ValueError("does not fit the legacy framing")
    return struct.pack("<HH", code, len(body)) + body


def frame_varint(code, body):
    inner = encode_varint(code) + body
    return encode_varint(len(inner)) + inner


def describe(code, body):
    """The message as a dictionary for the JSON output."""
    message = {"code": code, "name": COMMANDS.get(code, "unknown")}
    try:
        if code in (CODES["ServerHello"], CODES["ClientHello"]):
            message["version"] = "%d.%d.%d" % parse_version(body)
        elif code == CODES["Error"]:
            error, offset = decode_varint(body)
            text, _ = decode_string(body, offset)
            message["error"] = error
            message["text"] = text
        elif code == CODES["Disconnect"]:
            message["reason"], _ = decode_varint(body)
        elif code not in (CODES["Ping"], CODES["Pong"]):
            message["body"] = body.hex()
    except (ProtocolError, UnicodeDecodeError) as failure:
        message["body"] = body.hex()
        message["malformed"] = str(failure)
    return message


class Viewer:
    """One connection to a host, in the raw phase (channel-zero commands are
    the whole stream)."""

    def __init__(self, host, port, timeout=5.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.settimeout(timeout)
        self.varint_framing = False
        self.server_version = None
        self._buffer = bytearray()

    def close(self):
        self.sock.close()

    # The stream.

    def send_raw(self, data):
        self.sock.sendall(data)

    def _fill(self, count):
        """Reads until the buffer holds `count` bytes."""
        while len(self._buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionClosed()
            self._buffer += chunk

    def _take(self, count):
        self._fill(count)
        data = bytes(self._buffer[:count])
        del self._buffer[:count]
        return data

    # Channel-zero commands.

    def frame(self, code, body=b""):
        return frame_varint(code, body) if self.varint_framing else frame_legacy(code, body)

    def send_command(self, code, body=b""):
        self.send_raw(self.frame(code, body))

    def read_command(self):
        """(code, body) of the next command in the current framing."""
        if not self.varint_framing:
            code, length = struct.unpack("<HH", self._take(4))
            return code, self._take(length)
        # The length byte by byte, at most ten of them.
        raw = bytearray()
        while True:
            raw += self._take(1)
            if not raw[-1] & 0x80:
                break
            if len(raw) >= MAX_VARINT_BYTES:
                raise ProtocolError("bad varint")
        length, _ = decode_varint(raw)
        if length < 1 or length > MAX_MESSAGE:
            raise ProtocolError("message length %d" % length)
        inner = self._take(length)
        code, offset = decode_varint(inner)
        return code & 0xFFFF, inner[offset:]

    def expect(self, code):
        """The body of the next command, which must be `code`."""
        got, body = self.read_command()
        if got != code:
            raise ProtocolError("expected %s, got %s %r" % (COMMANDS.get(code), COMMANDS.get(got, got), describe(got, body)))
        return body

    def is_closed(self, timeout=5.0):
        """Whether the host closes the connection within `timeout` (without
        sending anything more)."""
        self.sock.settimeout(timeout)
        try:
            return not self._buffer and self.sock.recv(1) == b""
        except socket.timeout:
            return False
        except ConnectionError:
            return True

    # Steps of a session.

    def hello(self, version=VIEWER_VERSION):
        """Sends the hello (in the framing in force: the first one is legacy),
        reads the host's, and switches to the varint framing above 1.2."""
        self.send_command(CODES["ClientHello"], version.encode("ascii") + b"\0")
        self.server_version = parse_version(self.expect(CODES["ServerHello"]))
        if above(version_tuple(version), 1, 2):
            self.varint_framing = True
        return self.server_version

    def ping(self):
        self.send_command(CODES["Ping"])

    def disconnect(self, reason=-10108):
        self.send_command(CODES["Disconnect"], encode_varint(reason))

    def read_error(self):
        """(code, text) of the next command, which must be an Error."""
        body = self.expect(CODES["Error"])
        code, offset = decode_varint(body)
        text, _ = decode_string(body, offset)
        return code, text


# The steps of --steps, each "name" or "name=argument".
STEPS = """
hello[=VERSION]     send the hello (default QVP001.004.000) and read the host's
ping                send Ping
pong                send Pong
disconnect[=REASON] send Disconnect (default -10108)
cmd=CODE[:HEX]      send a command with a body in hex
raw=HEX             send bytes as they are
read[=SECONDS]      print what arrives until the host is quiet that long (1 s)
"""


def print_message(code, body, out):
    out.write(json.dumps(describe(code, body)) + "\n")
    out.flush()


def read_until_quiet(viewer, seconds, out):
    viewer.sock.settimeout(seconds)
    try:
        while True:
            code, body = viewer.read_command()
            print_message(code, body, out)
    except socket.timeout:
        return True
    except ConnectionClosed:
        out.write(json.dumps({"closed": True}) + "\n")
        return False
    finally:
        viewer.sock.settimeout(5.0)


def run_steps(viewer, steps, out):
    for step in steps:
        name, _, argument = step.partition("=")
        if name == "hello":
            viewer.hello(argument or VIEWER_VERSION)
            print_message(CODES["ServerHello"], version_bytes(*viewer.server_version), out)
        elif name == "ping":
            viewer.ping()
        elif name == "pong":
            viewer.send_command(CODES["Pong"])
        elif name == "disconnect":
            viewer.disconnect(int(argument) if argument else -10108)
        elif name == "cmd":
            code, _, body = argument.partition(":")
            viewer.send_command(int(code), bytes.fromhex(body))
        elif name == "raw":
            viewer.send_raw(bytes.fromhex(argument))
        elif name == "read":
            if not read_until_quiet(viewer, float(argument) if argument else 1.0, out):
                return
        else:
            raise ValueError("unknown step %r" % step)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], epilog="steps:" + STEPS,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("address", help="HOST:PORT")
    parser.add_argument("--code", help="the access code, for the authentication steps")
    parser.add_argument("--steps", default="hello,read", help="comma-separated steps")
    arguments = parser.parse_args(argv)
    host, _, port = arguments.address.rpartition(":")
    viewer = Viewer(host or "127.0.0.1", int(port))
    try:
        run_steps(viewer, [s for s in arguments.steps.split(",") if s], sys.stdout)
    except ConnectionClosed:
        print(json.dumps({"closed": True}))
    except ProtocolError as failure:
        print(json.dumps({"error": str(failure)}))
        return 1
    finally:
        viewer.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
