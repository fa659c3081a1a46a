"""The channel side of the test viewer, written from the protocol's
description alone: multichannel packets (type byte, channel varint, length
varint, payload) with the acknowledgements the host asks for, the opening
and closing of logical channels, the framing of messages on a module
channel (a varint byte count, then the message) and the tagged binary
coding of channel messages.

Tagged coding: an object is a row of fields, each a key (the zig-zag varint
of field number * 8 + wire type) and a value: 0 a varint, 1 four bytes of
a little-endian float, 2 eight bytes of a double, 3 bytes, 4 UTF-8 text and
6 a nested object (each of these three a varint length, then the bytes),
5 null (nothing). Wire type 7 is never valid. Field 0 of a channel message
is its type code.
"""

import struct
import threading
import time

import qvpviewer
from qvpviewer import CODES, ProtocolError, decode_varint, encode_varint

# Packet types.
CHANNEL_DATA = 0
ACK_REQUEST = 1
ACK = 2
# Control packet types the viewer knows (1 to 13); others are skipped.
LAST_CONTROL = 13
# The most payload one packet may carry.
MAX_PACKET_PAYLOAD = 1 << 20
# The most a module message may carry.
MAX_MODULE_MESSAGE = 16 << 20

WIRE_INTEGER, WIRE_FLOAT, WIRE_DOUBLE, WIRE_BYTES, WIRE_STRING, WIRE_NULL, WIRE_NESTED = range(7)


# The tagged coding.

def tag_encode(fields):
    """Bytes of a coded object from (field, wire type, value) triples; a
    nested value is itself a list of triples."""
    out = bytearray()
    for field, wire, value in fields:
        if field < 0 or wire not in range(7):
            raise ValueError("bad field %r" % ((field, wire),))
        out += encode_varint(field * 8 + wire)
        if wire == WIRE_INTEGER:
            out += encode_varint(value)
        elif wire == WIRE_FLOAT:
            out += struct.pack("<f", value)
        elif wire == WIRE_DOUBLE:
            out += struct.pack("<d", value)
        elif wire in (WIRE_BYTES, WIRE_STRING, WIRE_NESTED):
            if wire == WIRE_STRING:
                value = value.encode("utf-8")
            elif wire == WIRE_NESTED:
                value = tag_encode(value)
            out += encode_varint(len(value)) + bytes(value)
    return bytes(out)


def _varint_at(data, offset):
    """A varint that must end inside `data`."""
    value = 0
    shift = 0
    for index in range(offset, min(len(data), offset + 10)):
        value |= (data[index] & 0x7F) << shift
        shift += 7
        if not data[index] & 0x80:
            if value >> 64:
                break
            return (value >> 1) ^ -(value & 1), index + 1
    raise ProtocolError("bad varint at %d" % offset)


def tag_decode(data):
    """The (field, wire type, value) triples of a coded object, nested
    objects decoded too. ProtocolError for bytes that are no object."""
    fields = []
    offset = 0
    while offset < len(data):
        key, offset = _varint_at(data, offset)
        if key < 0:
            raise ProtocolError("negative key")
        field, wire = key >> 3, key & 7
        if wire == WIRE_INTEGER:
            value, offset = _varint_at(data, offset)
        elif wire in (WIRE_FLOAT, WIRE_DOUBLE):
            size = 4 if wire == WIRE_FLOAT else 8
            if offset + size > len(data):
                raise ProtocolError("cut number")
            value = struct.unpack("<f" if size == 4 else "<d", data[offset:offset + size])[0]
            offset += size
        elif wire in (WIRE_BYTES, WIRE_STRING, WIRE_NESTED):
            length, offset = _varint_at(data, offset)
            if length < 0 or offset + length > len(data):
                raise ProtocolError("bad length")
            value = bytes(data[offset:offset + length])
            offset += length
            if wire == WIRE_STRING:
                value = value.decode("utf-8")
            elif wire == WIRE_NESTED:
                value = tag_decode(value)
        elif wire == WIRE_NULL:
            value = None
        else:
            raise ProtocolError("wire type 7")
        fields.append((field, wire, value))
    return fields


def message_type(fields):
    """The type code of a decoded channel message (field 0)."""
    for field, wire, value in fields:
        if field == 0 and wire == WIRE_INTEGER:
            return value
    raise ProtocolError("no type code")


# The framing of a module channel.

def frame_message(message):
    return encode_varint(len(message)) + message


def echo_requests(count, size):
    """`count` messages of `size` payload bytes each for an ECHO channel
    (which the test host returns as they are), framed one after another."""
    return b"".join(frame_message(tag_encode([(0, WIRE_INTEGER, 5), (9, WIRE_BYTES, bytes([n % 256]) * size)]))
                    for n in range(count))


def send_in_background(viewer, send):
    """Runs `send()`, which writes to the viewer's stream, on a thread of
    its own: for requests the host reads only as its output drains, while
    this side stops reading. The thread writes through a socket object of
    its own (the reading side sets its time limits on the viewer's), and the
    caller sends nothing else meanwhile (the stream's encryption is one
    sequence). Answers the started thread and the list that gets the
    exception `send` raised, if any."""
    failures = []
    sending = viewer.sock.dup()
    sending.settimeout(300)

    def send_raw(data):
        if viewer.writer:
            data = viewer.writer.seal(data)
        sending.sendall(data)

    def run():
        try:
            send()
        except Exception as error:  # noqa: BLE001 - the caller reports it
            failures.append(error)
        finally:
            del viewer.send_raw
            sending.close()
    viewer.send_raw = send_raw
    thread = threading.Thread(target=run)
    thread.start()
    return thread, failures


class MessageReader:
    """Whole messages out of a module channel's bytes, cut anywhere."""

    def __init__(self):
        self._buffer = bytearray()

    def feed(self, data):
        self._buffer += data
        messages = []
        while self._buffer:
            try:
                length, offset = _varint_at(self._buffer, 0)
            except ProtocolError:
                if len(self._buffer) >= 10:
                    raise
                break
            if length < 0 or length > MAX_MODULE_MESSAGE:
                raise ProtocolError("message length %d" % length)
            if offset + length > len(self._buffer):
                break
            messages.append(bytes(self._buffer[offset:offset + length]))
            del self._buffer[:offset + length]
        return messages


# Packets.

def packet(kind, channel, payload):
    return bytes([kind]) + encode_varint(channel) + encode_varint(len(payload)) + payload


def parse_packet(data):
    """(type, channel, payload, size) of the packet at the front of `data`,
    or None while it is not complete."""
    if not data:
        return None
    kind = data[0]
    try:
        channel, offset = _varint_at(data, 1)
        if kind >= 128:
            _, offset = _varint_at(data, offset)
        length, offset = _varint_at(data, offset)
    except ProtocolError:
        if len(data) >= 31:
            raise
        return None
    if length < 0 or length > MAX_PACKET_PAYLOAD:
        raise ProtocolError("packet length %d" % length)
    if offset + length > len(data):
        return None
    return kind, channel, bytes(data[offset:offset + length]), offset + length


def now_micros():
    return int(time.monotonic() * 1000000)


class ChannelViewer(qvpviewer.Viewer):
    """A viewer that switches to multichannel packets and opens channels.
    Received channel-zero messages collect in `messages` as (arrival time,
    code, body), channel bytes in `channels`, control packets in
    `controls`; once the host asks for acknowledgements (a positive
    interval) they go out at that interval while the viewer reads."""

    def __init__(self, host=None, port=None, timeout=5.0, sock=None):
        super().__init__(host, port, timeout, sock)
        self.multichannel = False
        self.messages = []
        self.channels = {}
        self.controls = []
        self.acks_sent = 0
        self._zero = bytearray()
        self._received = 0
        self._last_data = 0
        self._ack_interval = 0
        self._next_ack = 0

    def start_multichannel(self):
        self.send_command(CODES["StartMultichannel"])
        self.multichannel = True

    def admit(self, code):
        """The steps before any channel: hello, the access code, encryption
        and multichannel packets. ProtocolError when one is refused."""
        self.hello()
        result, _ = self.authenticate(code)
        if result != 0:
            raise ProtocolError("authentication answered %d" % result)
        status = self.start_encryption()
        if status != 0:
            raise ProtocolError("encryption answered %d" % status)
        self.start_multichannel()

    def send_packet(self, kind, channel, payload):
        self.send_raw(packet(kind, channel, payload))

    def send_command(self, code, body=b""):
        if self.multichannel:
            self.send_packet(CHANNEL_DATA, 0, self.frame(code, body))
        else:
            super().send_command(code, body)

    def send_data(self, channel, data):
        self.send_packet(CHANNEL_DATA, channel, data)

    def send_in_pieces(self, channel, data, piece=256 * 1024):
        """`data` on `channel` in packets of at most `piece` bytes: a
        multichannel packet carries at most 1 MiB, and the channel joins the
        pieces again."""
        for start in range(0, len(data), piece):
            self.send_data(channel, data[start:start + piece])

    def open_channel(self, channel, name):
        raw = name.encode("utf-8")
        self.send_command(CODES["OpenChannel"], encode_varint(channel) + encode_varint(len(raw)) + raw)

    def close_channel(self, channel):
        self.send_command(CODES["CloseChannel"], encode_varint(channel))

    def end(self, channels=()):
        """The graceful end: the channels closed, then Disconnect -10108."""
        for channel in channels:
            self.close_channel(channel)
        self.disconnect(-10108)

    # Reading.

    def bodies(self, code):
        return [body for _, got, body in self.messages if got == code]

    def read_until(self, condition, seconds=5.0):
        """Reads (and acknowledges) until `condition()` holds; False when the
        time runs out first."""
        deadline = time.monotonic() + seconds
        while not condition():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self._read_some(min(left, 0.05))
        return True

    def read_once(self, seconds):
        """One read of what has come (at most 64 KiB), waiting at most
        `seconds` for it; acknowledges as read_until does."""
        self._read_some(seconds)

    def read_slowly(self, most, seconds):
        """One read of at most `most` bytes, waiting up to `seconds` for
        them (a viewer that takes its data slowly)."""
        self._read_some(seconds, most)

    def _read_some(self, seconds, most=65536):
        self._maybe_ack()
        self.sock.settimeout(seconds)
        try:
            chunk = self.sock.recv(most)
        except TimeoutError:
            chunk = None
        if chunk == b"":
            raise qvpviewer.ConnectionClosed()
        if chunk:
            self._buffer += self.reader.feed(chunk) if self.reader else chunk
        while True:
            found = parse_packet(self._buffer)
            if not found:
                break
            kind, channel, payload, size = found
            del self._buffer[:size]
            self._packet(kind, channel, payload)
        self._maybe_ack()

    def _packet(self, kind, channel, payload):
        if kind in (CHANNEL_DATA, 128):
            self._received += len(payload)
            self._last_data = now_micros()
            if channel == 0:
                self._zero += payload
                self._messages()
            else:
                self.channels.setdefault(channel, bytearray()).extend(payload)
        elif 1 <= kind <= LAST_CONTROL:
            self.controls.append((kind, payload))
            if kind == ACK_REQUEST:
                interval, _ = decode_varint(payload)
                self._ack_interval = interval
                self._next_ack = now_micros() + max(interval, 0)

    def _messages(self):
        while self._zero:
            try:
                length, offset = _varint_at(self._zero, 0)
            except ProtocolError:
                if len(self._zero) >= 10:
                    raise
                return
            if length < 1 or length > qvpviewer.MAX_MESSAGE:
                raise ProtocolError("message length %d" % length)
            if offset + length > len(self._zero):
                return
            inner = bytes(self._zero[offset:offset + length])
            del self._zero[:offset + length]
            code, start = decode_varint(inner)
            self.messages.append((time.monotonic(), code & 0xFFFF, inner[start:]))

    def _maybe_ack(self):
        if self._ack_interval <= 0 or now_micros() < self._next_ack:
            return
        mask = 0xFFFFFFFF
        payload = struct.pack("<III", self._received & mask, self._last_data & mask, now_micros() & mask)
        # Sent while reading, whose time limit may be a few milliseconds: a
        # host busy with a large message before it reads on must not cut
        # an acknowledgement in half.
        limit = self.sock.gettimeout()
        self.sock.settimeout(120)
        try:
            self.send_packet(ACK, 0, payload)
        finally:
            self.sock.settimeout(limit)
        self.acks_sent += 1
        self._next_ack = now_micros() + self._ack_interval
