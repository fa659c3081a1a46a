#!/usr/bin/env python3
"""A loopback HTTP/1.1 server for the HTTP client tests: Digest
authentication as RFC 7616 writes it (MD5 and MD5-sess, qop "auth"),
interim responses before the final one, and misbehaviour: bodies cut short,
dropped connections, keep-alive connections closed without notice, a body
that never comes, endless interim responses. Usage: http_client_peer.py PORT"""

import base64
import hashlib
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REALM = "zu, digest"
USER = "zu"
PASSWORD = "s3cret"
COUNTS = {}
LOCK = threading.Lock()


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def parse_params(text):
    """RFC 7616 parameters: token or quoted-string values, split at the first '='."""
    params = {}
    i = 0
    while i < len(text):
        while i < len(text) and text[i] in " \t,":
            i += 1
        eq = text.find("=", i)
        if eq < 0:
            break
        name = text[i:eq].strip()
        i = eq + 1
        if i < len(text) and text[i] == '"':
            i += 1
            value = ""
            while i < len(text) and text[i] != '"':
                if text[i] == "\\":
                    i += 1
                value += text[i]
                i += 1
            i += 1
        else:
            end = text.find(",", i)
            end = len(text) if end < 0 else end
            value = text[i:end].strip()
            i = end
        params[name] = value
    return params


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def count(self):
        key = self.command + " " + self.path
        with LOCK:
            COUNTS[key] = COUNTS.get(key, 0) + 1

    def reply(self, status, body, headers=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def digest(self, algorithm):
        nonce = base64.b64encode(os.urandom(7)).decode()  # ends in "="
        opaque = "op,aque"
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Digest "):
            p = parse_params(auth[7:])
            ok = p.get("username") == USER and p.get("realm") == REALM and p.get("uri") == self.path
            ok = ok and p.get("qop") == "auth" and len(p.get("nc", "")) == 8 and p.get("opaque") == opaque
            if ok:
                ha1 = md5(USER + ":" + REALM + ":" + PASSWORD)
                if algorithm == "MD5-sess":
                    ha1 = md5(ha1 + ":" + p["nonce"] + ":" + p["cnonce"])
                ha2 = md5(self.command + ":" + self.path)
                expected = md5(":".join([ha1, p["nonce"], p["nc"], p["cnonce"], "auth", ha2]))
                if p.get("response") == expected:
                    self.reply(200, ("digest ok nc=" + p["nc"]).encode())
                    return
        challenge = 'Digest realm="%s", qop="auth,auth-int", nonce="%s", opaque="%s", algorithm=%s' % (
            REALM, nonce, opaque, algorithm)
        self.reply(401, b"denied", [("WWW-Authenticate", challenge)])

    def do_GET(self):
        self.count()
        path = self.path.split("?")[0]
        if path == "/digest/md5":
            self.digest("MD5")
        elif path == "/digest/md5-sess":
            self.digest("MD5-sess")
        elif path == "/short":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 500)
            self.wfile.flush()
            self.close_connection = True
        elif path == "/huge":
            # A length beyond 32 bits, then the connection ends early.
            self.send_response(200)
            self.send_header("Content-Length", "5000000000")
            self.end_headers()
            self.wfile.write(b"y" * 100)
            self.wfile.flush()
            self.close_connection = True
        elif path == "/short-chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"5\r\nhello\r\n")
            self.wfile.flush()
            self.close_connection = True
        elif path == "/to-end":
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b"z" * 30000)
            self.wfile.flush()
            self.close_connection = True
        elif path == "/interim":
            # 100 Continue and 103 Early Hints, then the answer, which names
            # the request and the client's port (so one connection shows).
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n")
            self.wfile.flush()
            query = self.path.split("?", 1)[1] if "?" in self.path else ""
            self.reply(200, ("%s from %d" % (query, self.client_address[1])).encode())
        elif path == "/interim-forever":
            # Interim responses without end: the client must give up.
            try:
                for _ in range(100000):
                    self.wfile.write(b"HTTP/1.1 103 Early Hints\r\n\r\n")
                self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
        elif path == "/drop":
            self.close_connection = True
        elif path == "/once":
            # Keep-alive is not refused, yet the connection closes.
            self.reply(200, b"once")
            self.close_connection = True
        elif path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.flush()
            time.sleep(3)
            self.close_connection = True
        elif path == "/count":
            key = self.path.split("?", 1)[1].replace("+", " ") if "?" in self.path else ""
            with LOCK:
                value = COUNTS.get(key, 0)
            self.reply(200, str(value).encode())
        else:
            self.reply(404, b"no such path")

    def do_POST(self):
        self.count()
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        self.reply(200, b"posted")
        if self.path == "/once":
            self.close_connection = True


def main():
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
