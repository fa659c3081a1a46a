#!/usr/bin/python3
"""A websocket echo server (RFC 6455) from the Python standard library, for
the websocket client's tests. It answers the upgrade, then sends every data
frame back unmasked with the same opcode, answers a close frame with a close
frame and ends the connection. Options: --tls CERT KEY serves wss;
--connection VALUE sets the answer's Connection field; --greet TEXT sends a
text frame in the same write as the answer; --bad-accept sends a wrong
accept key; --log FILE appends each request header."""

import argparse
import base64
import hashlib
import socket
import ssl
import struct
import sys
import threading

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_exact(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def frame(opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


def serve(conn, options):
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = conn.recv(4096)
        if not chunk:
            return
        request += chunk
    header = request.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    if options.log:
        with open(options.log, "a") as log:
            log.write(header + "\n\n")
    fields = {}
    for line in header.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    key = fields.get("sec-websocket-key", "").encode()
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    if options.bad_accept:
        accept = base64.b64encode(hashlib.sha1(b"another key" + GUID).digest())
    answer = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: %s\r\n"
              "Sec-WebSocket-Accept: %s\r\n\r\n" % (options.connection, accept.decode())).encode()
    if options.greet:
        answer += frame(1, options.greet.encode())
    conn.sendall(answer)
    while True:
        first, second = read_exact(conn, 2)
        opcode = first & 0x0F
        length = second & 0x7F
        if length == 126:
            length = struct.unpack(">H", read_exact(conn, 2))[0]
        elif length == 127:
            length = struct.unpack(">Q", read_exact(conn, 8))[0]
        mask = read_exact(conn, 4) if second & 0x80 else b"\0\0\0\0"
        payload = bytearray(read_exact(conn, length))
        for i in range(length):
            payload[i] ^= mask[i % 4]
        if opcode == 8:
            conn.sendall(frame(8, b""))
            return
        if opcode in (9, 10):
            continue
        conn.sendall(frame(opcode, bytes(payload)))


def handle(conn, options, context):
    try:
        if context:
            conn = context.wrap_socket(conn, server_side=True)
        serve(conn, options)
    except (EOFError, OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--connection", default="Upgrade")
    parser.add_argument("--greet")
    parser.add_argument("--bad-accept", action="store_true")
    parser.add_argument("--log")
    options = parser.parse_args()
    context = None
    if options.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.tls[0], options.tls[1])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", options.port))
    listener.listen(8)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn, options, context), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
