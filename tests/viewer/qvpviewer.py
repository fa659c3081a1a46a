#!/usr/bin/python3
"""A test viewer of the remote-access protocol, written from the protocol's
description alone so that it shares no code and no reading with the host.

It connects over TCP, speaks the channel-zero commands in both framings
(legacy: u16 code, u16 body length, little-endian; varint: zig-zag varint
length, then the zig-zag varint code and the body) and runs the hello, after
which a client above version 1.2 uses the varint framing in both directions.

It then states its intent, picks an authentication method and answers the
Diffie-Hellman parameters (the 1024-bit group of RFC 2409, generator 2) in
either version: the credentials are encrypted with AES-128-ECB under the MD5
of the shared secret's bytes, written from the start of a 128-byte buffer
with the zero fill after them. It turns on the stream encryption (AES-128-CBC
records: a random first block, then records of a 16-bit big-endian length and
the data in 16-byte blocks, one chain per direction from a zero IV) and
exchanges the client and server information and the session commands.
DH and AES come from python3-cryptography.

Run by hand:

    /usr/bin/python3 tests/viewer/qvpviewer.py HOST:PORT [--code CODE] [--steps LIST]

prints one JSON line per message received. LIST is a comma-separated list of
steps (see STEPS below); the default is "hello,read".
"""

import argparse
import hashlib
import json
import os
import plistlib
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.asymmetric import dh
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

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


# The 1024-bit MODP group of RFC 2409 (the second Oakley group).
DH_PRIME = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF", 16)
DH_GENERATOR = 2
DH_LENGTH = 128
TOKEN_LENGTH = 64
MAX_RECORD = 32766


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


def encode_byte_list(data):
    return encode_varint(len(data)) + bytes(data)


def decode_byte_list(data, offset=0):
    count, offset = decode_varint(data, offset)
    if count < 0 or offset + count > len(data):
        raise ProtocolError("bad byte list")
    return data[offset:offset + count], offset + count


def decode_varint_list(data, offset=0):
    count, offset = decode_varint(data, offset)
    values = []
    for _ in range(max(count, 0)):
        value, offset = decode_varint(data, offset)
        values.append(value)
    return values, offset


def access_code_hash(code):
    """The access code's hash as the host keeps it: PBKDF2-HMAC-SHA256 over
    the UTF-8 code, salt "quivertoadsy", 5000 rounds, 32 bytes, in hex."""
    return hashlib.pbkdf2_hmac("sha256", code.encode("utf-8"), b"quivertoadsy", 5000, 32).hex()


def stream_key(shared):
    """The 16-byte key of a shared secret: MD5 of its bytes without leading
    zero bytes at the start of 128 bytes, the zero fill at the end."""
    raw = shared.lstrip(b"\0")
    return hashlib.md5(raw + b"\0" * (DH_LENGTH - len(raw))).digest()


class ClientDH:
    """The viewer's key pair for one exchange and the key it agrees on."""

    def __init__(self, host_public):
        numbers = dh.DHParameterNumbers(DH_PRIME, DH_GENERATOR)
        self.private = numbers.parameters().generate_private_key()
        y = self.private.public_key().public_numbers().y
        self.public_bytes = y.to_bytes(DH_LENGTH, "big")
        peer = dh.DHPublicNumbers(int.from_bytes(host_public, "big"), numbers).public_key()
        # The library pads the secret on the left; the protocol hashes it
        # from the start of the buffer.
        self.key = stream_key(self.private.exchange(peer))

    def encrypt(self, plain):
        encryptor = Cipher(algorithms.AES(self.key), modes.ECB()).encryptor()
        return encryptor.update(plain) + encryptor.finalize()


def token_block(token):
    """The second version's plaintext for a session token: an empty user
    name, then the token's bytes as the password, zero-padded to whole
    128-byte units."""
    plain = encode_varint(0) + encode_varint(len(token)) + token
    return plain + b"\0" * (-len(plain) % DH_LENGTH)


def parse_dh_parameters(body):
    """(generator, prime, host public key) of a DHParameters body."""
    if len(body) < 4:
        raise ProtocolError("short DH parameters")
    generator, length = struct.unpack("<HH", body[:4])
    if len(body) < 4 + 2 * length:
        raise ProtocolError("short DH parameters")
    return generator, body[4:4 + length], body[4 + length:4 + 2 * length]


def credential_block(user, password):
    """The second version's plaintext: each part as a varint length and its
    bytes, zero-padded to whole 128-byte units."""
    plain = bytearray()
    for part in (user, password):
        raw = part.encode("utf-8") if part else b""
        plain += encode_varint(len(raw)) + raw
    plain += b"\0" * (-len(plain) % DH_LENGTH)
    return bytes(plain)


def parse_auth_result(body):
    """(result, token or None, text or None)."""
    if len(body) < 5:
        raise ProtocolError("short auth result")
    result, has_token = struct.unpack("<iB", body[:5])
    offset = 5
    token = None
    if has_token:
        token = body[offset:offset + TOKEN_LENGTH]
        offset += TOKEN_LENGTH
    if offset >= len(body):
        raise ProtocolError("auth result without has-text")
    text = None
    if body[offset]:
        text, _ = decode_string(body, offset + 1)
    return result, token, text


def parse_server_info(body):
    name, offset = decode_string(body)
    version, offset = decode_string(body, offset)
    commands, offset = decode_varint_list(body, offset)
    flags, offset = decode_varint_list(body, offset)
    return {"os": name, "version": version, "commands": commands, "flags": flags}


class RecordWriter:
    """The sending half of the encrypted stream."""

    def __init__(self, key):
        self.encryptor = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16)).encryptor()
        self.first = True

    def seal(self, data):
        out = bytearray()
        if self.first:
            out += self.encryptor.update(os.urandom(16))
            self.first = False
        for start in range(0, len(data), MAX_RECORD):
            chunk = data[start:start + MAX_RECORD]
            plain = struct.pack(">H", len(chunk)) + chunk
            plain += os.urandom(-len(plain) % 16)
            out += self.encryptor.update(plain)
        return bytes(out)


class RecordReader:
    """The receiving half: ciphertext in, data bytes out."""

    def __init__(self, key):
        self.decryptor = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16)).decryptor()
        self.cipher = bytearray()
        self.plain = bytearray()
        self.skip_first = True

    def feed(self, data):
        self.cipher += data
        whole = len(self.cipher) - len(self.cipher) % 16
        self.plain += self.decryptor.update(bytes(self.cipher[:whole]))
        del self.cipher[:whole]
        out = bytearray()
        while True:
            if self.skip_first:
                if len(self.plain) < 16:
                    break
                del self.plain[:16]
                self.skip_first = False
                continue
            if len(self.plain) < 16:
                break
            length = struct.unpack(">H", self.plain[:2])[0]
            if length == 0:
                raise ProtocolError("empty record")
            size = 16 * ((length + 2 + 15) // 16)
            if len(self.plain) < size:
                break
            out += self.plain[2:2 + length]
            del self.plain[:size]
        return bytes(out)


def parse_relay_started(body):
    """(status, encrypted) of RelayStarted: int32 and uint8."""
    if len(body) < 5:
        raise ProtocolError("short RelayStarted")
    return struct.unpack("<iB", body[:5])


# Virtual-socket frames: type, connection id, payload length (5 bytes,
# little-endian), then the payload.
VFRAME_CONNECT = 0
VFRAME_ACCEPTED = 1
VFRAME_REJECTED = 2
VFRAME_DATA = 3
VFRAME_DISCONNECT = 4
VFRAME_ERROR = 5
VFRAME_MAX_PAYLOAD = 0xFFFF


def vframe(kind, ident, payload=b""):
    if len(payload) > VFRAME_MAX_PAYLOAD:
        raise ProtocolError("virtual frame payload %d" % len(payload))
    return struct.pack("<BHH", kind, ident, len(payload)) + payload


class VirtualDispatcher:
    """The viewer's side of the virtual connections over a viewer's stream:
    it numbers the connections it opens and reads frames as they are
    needed, keeping the bytes of every connection apart."""

    def __init__(self, viewer):
        self.viewer = viewer
        self.last_id = 0
        self.state = {}
        self.data = {}

    def _send(self, kind, ident, payload=b""):
        self.viewer.sock.sendall(vframe(kind, ident, payload))

    def _read_frame(self):
        kind, ident, length = struct.unpack("<BHH", self.viewer._take(5))
        payload = self.viewer._take(length)
        if kind == VFRAME_ACCEPTED:
            self.state[ident] = "connected"
        elif kind == VFRAME_REJECTED:
            self.state[ident] = "rejected"
        elif kind == VFRAME_DATA:
            if self.state.get(ident) != "connected":
                raise ProtocolError("data for connection %d in state %s" % (ident, self.state.get(ident)))
            self.data[ident] += payload
        elif kind == VFRAME_DISCONNECT:
            self.state[ident] = "closed"
        elif kind == VFRAME_ERROR:
            raise ProtocolError("error frame for connection %d" % ident)
        # Other types are skipped whole.

    def connect(self, port):
        """A new connection to the host's virtual `port`: its id once
        accepted; ProtocolError when rejected."""
        self.last_id = (self.last_id + 1) & 0xFFFF
        ident = self.last_id
        self.state[ident] = "connecting"
        self.data[ident] = bytearray()
        self._send(VFRAME_CONNECT, ident, struct.pack("<H", port))
        while self.state[ident] == "connecting":
            self._read_frame()
        if self.state[ident] != "connected":
            raise ProtocolError("connection to virtual port %d %s" % (port, self.state[ident]))
        return ident

    def send(self, ident, data):
        for start in range(0, len(data), VFRAME_MAX_PAYLOAD):
            self._send(VFRAME_DATA, ident, data[start:start + VFRAME_MAX_PAYLOAD])

    def receive(self, ident, count):
        """`count` bytes of connection `ident`."""
        while len(self.data[ident]) < count:
            if self.state[ident] != "connected":
                raise ConnectionClosed()
            self._read_frame()
        out = bytes(self.data[ident][:count])
        del self.data[ident][:count]
        return out

    def disconnect(self, ident):
        self._send(VFRAME_DISCONNECT, ident)
        self.state[ident] = "closed"

    def channel(self, ident, varint_framing=True):
        """Channel-zero commands over connection `ident`."""
        return VirtualChannel(self, ident, varint_framing)


class VirtualChannel:
    """The control channel carried by one virtual connection, in the framing
    it had on the raw stream."""

    def __init__(self, dispatcher, ident, varint_framing):
        self.dispatcher = dispatcher
        self.ident = ident
        self.varint_framing = varint_framing

    def frame(self, code, body=b""):
        return frame_varint(code, body) if self.varint_framing else frame_legacy(code, body)

    def send_command(self, code, body=b""):
        self.dispatcher.send(self.ident, self.frame(code, body))

    def _take(self, count):
        return self.dispatcher.receive(self.ident, count)

    def read_command(self):
        if not self.varint_framing:
            code, length = struct.unpack("<HH", self._take(4))
            return code, self._take(length)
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
        got, body = self.read_command()
        if got != code:
            raise ProtocolError("expected %s, got %s" % (COMMANDS.get(code), COMMANDS.get(got, got)))
        return body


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
    the whole stream): a TCP connection to `host` and `port`, or the stream
    `sock` that another path (the relay tunnel) has made."""

    def __init__(self, host=None, port=None, timeout=5.0, sock=None):
        self.sock = sock if sock is not None else socket.create_connection((host, port), timeout=timeout)
        self.sock.settimeout(timeout)
        self.varint_framing = False
        self.server_version = None
        self._buffer = bytearray()
        self.writer = None
        self.reader = None
        self.dh = None
        self.token = None

    def close(self):
        self.sock.close()

    # The stream.

    def send_raw(self, data):
        if self.writer:
            data = self.writer.seal(data)
        self.sock.sendall(data)

    def _fill(self, count):
        """Reads until the buffer holds `count` bytes."""
        while len(self._buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionClosed()
            self._buffer += self.reader.feed(chunk) if self.reader else chunk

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


    # Authentication.

    def intents(self, intent=101):
        """Sends the intent and answers the offered methods."""
        self.send_command(CODES["Intents"], encode_byte_list([intent]))
        return list(decode_byte_list(self.expect(CODES["AuthMethods"]))[0])

    def request_method(self, method):
        """Asks for a method and answers the host's DH public key."""
        self.send_command(CODES["AuthMethodRequest"], bytes([method]))
        generator, prime, host_public = parse_dh_parameters(self.expect(CODES["DHParameters"]))
        if generator != DH_GENERATOR or int.from_bytes(prime, "big") != DH_PRIME:
            raise ProtocolError("unexpected DH group")
        self.dh = ClientDH(host_public)
        return host_public

    def dh_response2(self, user, password, public_key=None):
        """The second version's answer; `public_key` replaces the viewer's
        own (hostile tests)."""
        block = self.dh.encrypt(credential_block(user, password))
        block += public_key if public_key is not None else self.dh.public_bytes
        self.send_command(CODES["DHResponse2"], encode_byte_list(block))

    def dh_response1(self, user, password):
        """The first version's 256 bytes: 64 of user name, 64 of password,
        encrypted, then the viewer's public key."""
        plain = user.encode("utf-8").ljust(64, b"\0")[:64] + password.encode("utf-8").ljust(64, b"\0")[:64]
        self.send_command(CODES["DHResponse"], self.dh.encrypt(plain) + self.dh.public_bytes)

    def auth_result(self):
        result, token, _ = parse_auth_result(self.expect(CODES["AuthResult"]))
        if token is not None:
            self.token = token
        return result, token

    def authenticate(self, code, intent=101):
        """The access-code method through the second version."""
        self.intents(intent)
        self.request_method(5)
        self.dh_response2("", code)
        return self.auth_result()

    def authenticate_token(self, token, intent=101):
        """The session-token method (9): the token of an earlier session
        travels as the password's bytes of the second version."""
        self.intents(intent)
        self.request_method(9)
        block = self.dh.encrypt(token_block(token))
        self.send_command(CODES["DHResponse2"], encode_byte_list(block + self.dh.public_bytes))
        return self.auth_result()

    # Encryption and information.

    def start_encryption(self, mode=1, in_place=False, key=None):
        """Asks for the stream encryption; on status 0 both directions switch
        to it, keyed with `key` or the exchange's key. Answers the status."""
        code = CODES["StartEncryptionInPlace"] if in_place else CODES["StartEncryption"]
        self.send_command(code, bytes([mode]))
        body = self.expect(code + 1)
        status = struct.unpack("<i", body[:4])[0]
        if status == 0:
            if self._buffer:
                raise ProtocolError("clear bytes after the encryption answer")
            key = key or self.dh.key
            self.writer = RecordWriter(key)
            self.reader = RecordReader(key)
        return status

    # Relays and the virtual dispatcher.

    def start_relay(self, port, in_place=True, encryption=0):
        """Asks for a relay to the host's local TCP `port`; answers (status,
        encrypted). An in-place relay makes the rest of the connection the
        relayed stream (see relay_send and relay_receive)."""
        self.send_command(CODES["StartRelay"], struct.pack("<BBH", encryption, 1 if in_place else 0, port))
        return parse_relay_started(self.expect(CODES["RelayStarted"]))

    def start_virtual_dispatcher(self):
        """Turns the connection into a carrier of virtual connections;
        answers the status and, on 0, the dispatcher over this stream."""
        self.send_command(CODES["StartVirtualDispatcher"])
        body = self.expect(CODES["VirtualDispatcherStarted"])
        if len(body) < 4:
            raise ProtocolError("short VirtualDispatcherStarted")
        status = struct.unpack("<i", body[:4])[0]
        return status, (VirtualDispatcher(self) if status == 0 else None)

    def relay_send(self, data, key=None):
        """Bytes for the service of an in-place relay, sealed in records with
        `key` when the relay is encrypted."""
        self.sock.sendall(RecordWriter(key).seal(data) if key else data)

    def relay_receive(self, count, key=None):
        """`count` bytes from the service of an in-place relay."""
        if key and not hasattr(self, "_relay_reader"):
            self._relay_reader = RecordReader(key)
        while len(self._buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionClosed()
            self._buffer += self._relay_reader.feed(chunk) if key else chunk
        data = bytes(self._buffer[:count])
        del self._buffer[:count]
        return data

    def client_info(self, commands=(62,)):
        body = encode_string("qvpviewer") + encode_string("1.0") + encode_varint(0) + encode_string(None)
        body += encode_varint(len(commands)) + b"".join(encode_varint(c) for c in commands)
        self.send_command(CODES["ClientInfo"], body)
        return parse_server_info(self.expect(CODES["ServerInfo"]))

    def session_list(self):
        self.send_command(CODES["SessionListRequest"])
        body = self.expect(CODES["SessionList"])
        length, offset = decode_varint(body)
        if length < 0 or offset + length > len(body):
            raise ProtocolError("bad session list length")
        return plistlib.loads(body[offset:offset + length], fmt=plistlib.FMT_BINARY)["sessions"]

    def select_session(self, session_id):
        self.send_command(CODES["SelectSession"], encode_string(session_id))
        return decode_varint(self.expect(CODES["SelectSessionResult"]))[0]


# The steps of --steps, each "name" or "name=argument".
STEPS = """
hello[=VERSION]     send the hello (default QVP001.004.000) and read the host's
ping                send Ping
pong                send Pong
disconnect[=REASON] send Disconnect (default -10108)
cmd=CODE[:HEX]      send a command with a body in hex
raw=HEX             send bytes as they are
read[=SECONDS]      print what arrives until the host is quiet that long (1 s)
auth[=INTENT]       access-code authentication with --code (intent 101)
encrypt[=MODE]      start the stream encryption with the exchange's key
info                send ClientInfo and print the ServerInfo
sessions            print the session list
select=ID           select a session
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


def run_steps(viewer, steps, out, code=None):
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
        elif name == "auth":
            result, token = viewer.authenticate(code or "", int(argument) if argument else 101)
            out.write(json.dumps({"auth": result, "token": token is not None}) + "\n")
        elif name == "encrypt":
            out.write(json.dumps({"encryption": viewer.start_encryption(int(argument) if argument else 1)}) + "\n")
        elif name == "info":
            out.write(json.dumps({"serverInfo": viewer.client_info()}) + "\n")
        elif name == "sessions":
            out.write(json.dumps({"sessions": viewer.session_list()}) + "\n")
        elif name == "select":
            out.write(json.dumps({"select": viewer.select_session(argument)}) + "\n")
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
        run_steps(viewer, [s for s in arguments.steps.split(",") if s], sys.stdout, arguments.code)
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
