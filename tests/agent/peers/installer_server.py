"""Serves agent installers on loopback for the update task's tests.

Usage: installer_server.py PORT

Paths:
  /ok/<name>    200 with Content-Length and a 10,000-byte body
  /nolen/<name> 200 without Content-Length, the body ends with the connection
  /missing      404
  /reset        200 announcing 10,000 bytes, 100 sent, then a connection reset
  /huge         200 announcing 300 MiB, then the connection is closed
  /slow/<name>  200 with Content-Length, half the body, then the rest once
                /release was asked for
  /release      lets the held bodies go on and answers 200 once the rest
                of the body was sent (or the client had gone)
"""

import socket
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BODY = b"INSTALLER-" * 1000
# How long a held body waits for /release, and /release for the rest to be
# sent: only a test that hangs waits that long.
HOLD_SECONDS = 60
RELEASED = threading.Event()
REST_SENT = threading.Event()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path
        if path.startswith("/ok/"):
            self.send_response(200)
            self.send_header("Content-Length", str(len(BODY)))
            self.end_headers()
            self.wfile.write(BODY)
        elif path.startswith("/nolen/"):
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(BODY)
            self.close_connection = True
        elif path == "/missing":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/reset":
            self.send_response(200)
            self.send_header("Content-Length", str(len(BODY)))
            self.end_headers()
            self.wfile.write(BODY[:100])
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
        elif path == "/huge":
            self.send_response(200)
            self.send_header("Content-Length", str(300 << 20))
            self.end_headers()
            self.wfile.write(BODY[:10])
            self.wfile.flush()
            self.close_connection = True
        elif path.startswith("/slow/"):
            self.send_response(200)
            self.send_header("Content-Length", str(len(BODY)))
            self.end_headers()
            self.wfile.write(BODY[:5000])
            self.wfile.flush()
            RELEASED.wait(HOLD_SECONDS)
            try:
                self.wfile.write(BODY[5000:])
                self.wfile.flush()
            except OSError:
                pass  # the client cancelled and closed the connection
            finally:
                REST_SENT.set()
            self.close_connection = True
        elif path == "/release":
            RELEASED.set()
            REST_SENT.wait(HOLD_SECONDS)
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send_response(400)
            self.send_header("Content-Length", "0")
            self.end_headers()


def main():
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
