#!/usr/bin/env python3
"""The loopback test tunnel service and UDP reflectors of the broker tests,
written from the broker's message descriptions alone.

Tunnel entries: TCP ("tcp") and websockets ("ws", and "wss" with a
certificate). Every entry carries frames of a 4-byte little-endian length
and a binary property list. Each side's first frame is its "clientinfo"
request; the two sides of a connection are paired by "token" (the side with
"targetmachineuid" is the viewer). Once both are there each side gets
"peerinfo" describing the other, with its own observed address; later
frames are relayed verbatim. After a "starttunnel" request (viewer to host)
and its response (host to viewer) the pair of streams becomes a raw byte
pipe. Frames over 16 MiB end the connection.

UDP reflectors answer a probe {"session", ...} with {"session",
"ip_address", "port", "ts"} as observed, or as their mode says: echo,
silent, plus:N / minus:N (the port shifted), otherip (another address).

Every event is one JSON line in LOGFILE. CONFIG is a JSON object:
  {"address": "127.0.0.1", "tcp": PORT, "ws": PORT, "wss": PORT,
   "cert": PEM, "key": PEM, "reflectors": [{"port": P, "mode": "echo"}],
   "mode": "ok" | "close-before-peerinfo" | "silent" | "notdict" |
           "hugeframe" | "oldversion" | "nocrypt" | "noversion",
   "log": LOGFILE, "ready": FILE}
The ready file is written once every socket listens. SIGUSR1 writes every
thread's stack and the bytes each raw pipe has passed on to standard error.

A send over TCP that makes no progress for STALL_SECONDS takes what waits
in that connection's own receive queue into the service's memory (once the
raw pipe reading it waits in passing on what it read; DRAIN_BYTES at most
each time), and logs a "drained" event. On Linux a socket whose receive
queue ran out of memory announces a zero window and from then on, while
its queue is not empty, drops the segments of its peer that reach past
that window, the acknowledgement in them unread (the drops counted as
TCP_INVALID_END_SEQUENCE and TCP_INVALID_SEQUENCE). A relay whose reading
of one side waits on the other (a viewer that reads nothing) then never
learns that the first side took what it sent, and its sending to that
side stops for good, although that side reads. Taking what waits opens the window again. Each
stall may come back once the queue is full again, so each is drained: a
side that the other holds back passes at most DRAIN_BYTES every
STALL_SECONDS on to the service (about 50 KiB a second), far less than what
the host answers a flood with.
Usage: test_tunnel.py CONFIG"""

import base64
import faulthandler
import hashlib
import json
import plistlib
import select
import signal
import socket
import ssl
import struct
import sys
import threading

MAX_FRAME = 16 * 1024 * 1024
STALL_SECONDS = 5.0
DRAIN_BYTES = 256 << 10
LOCK = threading.Lock()
CONFIG = {}
SESSIONS = {}
# What each raw pipe has passed on: [label, token, bytes, pieces, state,
# its Reader].
PIPES = []
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def loggable(value):
    if isinstance(value, bytes):
        return {"data": base64.b64encode(value).decode()}
    if isinstance(value, dict):
        return {k: loggable(v) for k, v in value.items()}
    if isinstance(value, list):
        return [loggable(v) for v in value]
    return value


def log(record):
    with LOCK:
        with open(CONFIG["log"], "a") as out:
            out.write(json.dumps(loggable(record), default=str) + "\n")


class Closed(Exception):
    pass


class TCPConn:
    """A plain byte stream."""

    def __init__(self, sock, proto):
        self.sock = sock
        self.proto = proto
        self.peer = sock.getpeername()
        self.write_lock = threading.Lock()
        # The Reader of this connection.
        self.reader = None

    def recv_some(self):
        data = self.sock.recv(65536)
        if not data:
            raise Closed()
        return data

    def send(self, data):
        with self.write_lock:
            self.write(data)

    def write(self, data):
        """All of `data`, the write lock held; a stall drains this
        connection's receive queue (plain TCP only)."""
        if isinstance(self.sock, ssl.SSLSocket):
            self.sock.sendall(data)
            return
        view = memoryview(data)
        poller = select.poll()
        poller.register(self.sock, select.POLLOUT)
        while view:
            if not poller.poll(STALL_SECONDS * 1000):
                if self.reader:
                    self.reader.drain()
                continue
            try:
                sent = self.sock.send(view, socket.MSG_DONTWAIT)
            except (BlockingIOError, InterruptedError):
                continue
            view = view[sent:]

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class WSConn(TCPConn):
    """A byte stream carried in websocket binary frames (server side: reads
    masked frames, writes unmasked ones, never pings)."""

    def __init__(self, sock, proto, surplus):
        super().__init__(sock, proto)
        self.pending = bytearray(surplus)

    def raw_exact(self, count):
        while len(self.pending) < count:
            data = self.sock.recv(65536)
            if not data:
                raise Closed()
            self.pending += data
        out = bytes(self.pending[:count])
        del self.pending[:count]
        return out

    def recv_some(self):
        while True:
            head = self.raw_exact(2)
            opcode = head[0] & 0x0F
            masked = head[1] & 0x80
            length = head[1] & 0x7F
            if length == 126:
                length = struct.unpack(">H", self.raw_exact(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self.raw_exact(8))[0]
            if length > MAX_FRAME:
                raise Closed()
            key = self.raw_exact(4) if masked else b"\0\0\0\0"
            payload = bytearray(self.raw_exact(length))
            for i in range(len(payload)):
                payload[i] ^= key[i % 4]
            if opcode == 8:
                raise Closed()
            if opcode in (0, 1, 2) and payload:
                return bytes(payload)

    def send(self, data):
        if len(data) < 126:
            head = struct.pack(">BB", 0x82, len(data))
        elif len(data) < 65536:
            head = struct.pack(">BBH", 0x82, 126, len(data))
        else:
            head = struct.pack(">BBQ", 0x82, 127, len(data))
        with self.write_lock:
            self.write(head + data)


class Reader:
    """Frames, then raw bytes, from one connection."""

    def __init__(self, conn):
        self.conn = conn
        self.buffer = bytearray()
        # Set while the raw pipe reading this connection waits in passing on
        # what it read: only then may drain() read the socket (one reader
        # at a time).
        self.passing = False
        self.lock = threading.Lock()
        self.drained = 0
        conn.reader = self

    def exact(self, count):
        while len(self.buffer) < count:
            self.buffer += self.conn.recv_some()
        out = bytes(self.buffer[:count])
        del self.buffer[:count]
        return out

    def frame(self):
        length = struct.unpack("<I", self.exact(4))[0]
        if length == 0 or length > MAX_FRAME:
            raise Closed()
        return plistlib.loads(self.exact(length))

    def raw(self):
        with self.lock:
            if self.buffer:
                out = bytes(self.buffer)
                self.buffer.clear()
                self.passing = True
                return out
            self.passing = False
        data = self.conn.recv_some()
        with self.lock:
            self.passing = True
        return data

    def drain(self):
        """Takes what waits in a plain TCP connection's receive queue, while
        its raw pipe passes on what it read, up to DRAIN_BYTES."""
        if type(self.conn) is not TCPConn:
            return
        taken = 0
        with self.lock:
            while self.passing and taken < DRAIN_BYTES:
                try:
                    data = self.conn.sock.recv(min(65536, DRAIN_BYTES - taken), socket.MSG_DONTWAIT)
                except OSError:
                    break
                if not data:
                    break
                self.buffer += data
                self.drained += len(data)
                taken += len(data)
        if taken:
            log({"event": "drained", "peer": list(self.conn.peer), "bytes": taken, "total": self.drained})


def frame_bytes(value):
    body = plistlib.dumps(value, fmt=plistlib.FMT_BINARY)
    return struct.pack("<I", len(body)) + body


class Side:
    def __init__(self, conn, info):
        self.conn = conn
        self.info = info
        self.got_peerinfo = False


class Session:
    """The streams of one connection token. A side may reach the service
    over several entries: a viewer's frames go to the first host stream,
    a host's to the viewer stream that spoke last (the one it uses)."""

    def __init__(self):
        self.hosts = []
        self.viewers = []
        self.primary = None
        self.last_viewer = None


def describe(side):
    info = side.info
    described = {"machineuid": info.get("machineuid", ""), "hyperversion": info.get("hyperversion", ""),
                 "crypt_methods": info.get("crypt_methods", []), "udp_protocols": info.get("udp_protocols", []),
                 "external_ip": side.conn.peer[0], "internal_ip": info.get("internal_ip", ""),
                 "proto": side.conn.proto, "clientinfo": "test"}
    # A side that offers no crypt methods is described without them.
    if "crypt_methods" not in info:
        del described["crypt_methods"]
    mode = CONFIG.get("mode", "ok")
    if mode == "oldversion":
        described["hyperversion"] = "1.0"
    if mode == "noversion":
        del described["hyperversion"]
    if mode == "nocrypt":
        described.pop("crypt_methods", None)
    return described


def send_peerinfo(receiver, other):
    if receiver.got_peerinfo:
        return
    receiver.got_peerinfo = True
    message = {"type": "response", "message": "peerinfo", "peerinfo": describe(other),
               "external_ip": receiver.conn.peer[0], "external_port": receiver.conn.peer[1]}
    if CONFIG.get("mode") == "hugeframe":
        # A length over the 16 MiB limit; the body never follows.
        receiver.conn.send(struct.pack("<I", MAX_FRAME + 1))
        return
    if CONFIG.get("mode") == "notdict":
        body = plistlib.dumps(["not", "a", "dictionary"], fmt=plistlib.FMT_BINARY)
        receiver.conn.send(struct.pack("<I", len(body)) + body)
        return
    receiver.conn.send(frame_bytes(message))


def introduce(session):
    if CONFIG.get("mode") == "silent":
        return
    if not session.viewers or not session.hosts:
        return
    for host in session.hosts:
        send_peerinfo(host, session.viewers[0])
    for viewer in session.viewers:
        send_peerinfo(viewer, session.hosts[0])


def pipe(reader, target, label, token):
    figures = [label, token, 0, 0, "reading", reader]
    with LOCK:
        PIPES.append(figures)
    try:
        while True:
            data = reader.raw()
            figures[4] = "sending %d" % len(data)
            target.send(data)
            figures[2] += len(data)
            figures[3] += 1
            figures[4] = "reading"
    except (Closed, OSError):
        figures[4] = "closed"
        log({"event": "pipe-closed", "from": label})
        try:
            target.close()
        except OSError:
            pass


def serve(conn):
    reader = Reader(conn)
    try:
        first = reader.frame()
    except (Closed, OSError, plistlib.InvalidFileException, ValueError, struct.error) as error:
        log({"event": "no-first-frame", "proto": conn.proto, "error": repr(error)})
        conn.close()
        return
    if not isinstance(first, dict) or first.get("message") != "clientinfo":
        log({"event": "bad-first-frame", "proto": conn.proto})
        conn.close()
        return
    viewer = "targetmachineuid" in first
    token = first.get("token")
    log({"event": "clientinfo", "side": "viewer" if viewer else "host", "proto": conn.proto,
         "payload": first, "headers": getattr(conn, "headers", {})})
    if CONFIG.get("mode") == "close-before-peerinfo" and not viewer:
        conn.close()
        return
    side = Side(conn, first)
    with LOCK:
        session = SESSIONS.setdefault(token, Session())
        if viewer:
            session.viewers.append(side)
        else:
            session.hosts.append(side)
            if session.primary is None:
                session.primary = side
    with LOCK:
        introduce(session)
    label = "viewer" if viewer else "host"
    try:
        while True:
            message = reader.frame()
            log({"event": "relay", "from": label, "proto": conn.proto, "message": message})
            with LOCK:
                if viewer:
                    session.last_viewer = side
                    target = session.primary
                else:
                    target = session.last_viewer or (session.viewers[0] if session.viewers else None)
            if target is None:
                continue
            target.conn.send(frame_bytes(message))
            if isinstance(message, dict) and message.get("message") == "starttunnel":
                # The viewer's raw bytes follow the host's answer; the
                # host's follow its own answer.
                log({"event": "raw", "from": label})
                pipe(reader, target.conn, label, token)
                return
    except (Closed, OSError, plistlib.InvalidFileException, ValueError, struct.error):
        log({"event": "closed", "from": label, "proto": conn.proto})
        conn.close()


def accept_websocket(sock, proto):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            sock.close()
            return None
        data += chunk
        if len(data) > 65536:
            sock.close()
            return None
    head, surplus = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    key = headers.get("sec-websocket-key", "")
    accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
    sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " + accept + "\r\n\r\n").encode())
    conn = WSConn(sock, proto, surplus)
    conn.headers = {"request": lines[0], "cookie": headers.get("cookie"), "host": headers.get("host")}
    return conn


def run_listener(listener, proto, context):
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=handle_accept, args=(sock, proto, context), daemon=True).start()


def handle_accept(sock, proto, context):
    try:
        # A relay passes each piece on as it comes: holding small pieces
        # until the other end acknowledges the last (Nagle's algorithm) would
        # put a delayed acknowledgement's 40 ms between a frame's parts.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if context is not None:
            sock = context.wrap_socket(sock, server_side=True)
        if proto == "tcp":
            conn = TCPConn(sock, proto)
        else:
            conn = accept_websocket(sock, proto)
            if conn is None:
                return
        serve(conn)
    except (OSError, ssl.SSLError) as error:
        log({"event": "accept-error", "proto": proto, "error": str(error)})


def run_reflector(sock, mode):
    tries = 0
    while True:
        data, sender = sock.recvfrom(4096)
        try:
            probe = plistlib.loads(data)
        except Exception:
            continue
        if not isinstance(probe, dict):
            continue
        tries += 1
        log({"event": "probe", "reflector": sock.getsockname()[1], "count": tries, "probe": probe})
        if mode == "silent":
            continue
        port = sender[1]
        address = sender[0]
        if mode.startswith("plus:"):
            port += int(mode[5:])
        elif mode.startswith("minus:"):
            port -= int(mode[6:])
        elif mode == "otherip":
            address = "203.0.113.7"
        reply = {"session": probe.get("session", ""), "ip_address": address, "port": port}
        if "ts" in probe:
            reply["ts"] = probe["ts"]
        sock.sendto(plistlib.dumps(reply, fmt=plistlib.FMT_BINARY), sender)


def report(signum, frame):
    """The pipes' figures (the stacks come from faulthandler first)."""
    for label, token, count, pieces, state, reader in list(PIPES):
        sys.stderr.write("pipe from %s (%s): %d bytes in %d pieces, %s; %d bytes drained\n"
                         % (label, token, count, pieces, state, reader.drained))
    sys.stderr.flush()


def main():
    global CONFIG
    with open(sys.argv[1]) as source:
        CONFIG = json.load(source)
    open(CONFIG["log"], "w").close()
    signal.signal(signal.SIGUSR1, report)
    faulthandler.register(signal.SIGUSR1, file=sys.stderr, all_threads=True, chain=True)
    address = CONFIG.get("address", "127.0.0.1")
    threads = []
    for proto in ("tcp", "ws", "wss"):
        port = CONFIG.get(proto)
        if not port:
            continue
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Fixed socket buffers (the connections inherit them): the kernel
        # would otherwise grow them to tens of MiB on loopback, and hold
        # that much of what the peers send each other.
        if CONFIG.get("socketBuffer"):
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, CONFIG["socketBuffer"])
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, CONFIG["socketBuffer"])
        listener.bind((address, port))
        listener.listen(16)
        context = None
        if proto == "wss":
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(CONFIG["cert"], CONFIG["key"])
        threads.append(threading.Thread(target=run_listener, args=(listener, proto, context), daemon=True))
    for reflector in CONFIG.get("reflectors", []):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((address, reflector["port"]))
        threads.append(threading.Thread(target=run_reflector, args=(sock, reflector.get("mode", "echo")),
                                        daemon=True))
    for thread in threads:
        thread.start()
    with open(CONFIG["ready"], "w") as ready:
        ready.write("ready\n")
    threading.Event().wait()


if __name__ == "__main__":
    main()
