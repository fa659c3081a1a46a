"""A loopback server of update feeds for the updater's tests: Python's
http.server, serving the files of one folder, plus a few bodies made on the
fly. Every request is logged as one JSON line with its path and its query
as urllib.parse reads it, so the tests check the updater's query with an
independent reader.

    appcast_server.py PORT FOLDER LOG

Made on the fly (a file of the same name wins):
    /huge.xml              5 MiB, announced with Content-Length
    /huge-unannounced.xml  5 MiB, no Content-Length (ends when the connection closes)
    /announced-2g.zip      announces 2,000,000,000 bytes, sends 64 KiB and closes
    /unsized.zip           300 KiB in 10 pieces, no Content-Length
    /dribble.xml           announces 1,000 bytes and sends one every 0.2 s, so
                           that the connection is never idle for long
Anything else that is no file: 404.
"""

import http.server
import json
import os
import sys
import time
import urllib.parse

HUGE = 5 * 1024 * 1024


def make_server(port, folder, log_path):
    class Handler(http.server.BaseHTTPRequestHandler):
        # HTTP/1.0: a body without Content-Length ends with the connection.
        protocol_version = "HTTP/1.0"

        def log_message(self, *arguments):
            pass

        def do_GET(self):
            parts = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
            with open(log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps({"path": parts.path, "query": query, "time": time.time()}) + "\n")
            name = urllib.parse.unquote(parts.path.lstrip("/"))
            local = os.path.join(folder, name)
            if name and "/" not in name and os.path.isfile(local):
                with open(local, "rb") as handle:
                    self.answer(handle.read())
            elif name == "huge.xml":
                self.answer(b"<rss>" + b" " * (HUGE - 5))
            elif name == "huge-unannounced.xml":
                self.stream([b"<rss>" + b" " * (HUGE - 5)])
            elif name == "announced-2g.zip":
                self.stream([b"z" * 65536], length=2000000000)
            elif name == "unsized.zip":
                self.stream([bytes([i]) * 30720 for i in range(10)], pause=0.04)
            elif name == "dribble.xml":
                self.stream([b" "] * 1000, length=1000, pause=0.2)
            else:
                self.send_error(404)

        def answer(self, body):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def stream(self, pieces, length=None, pause=0.0):
            self.send_response(200)
            if length is not None:
                self.send_header("Content-Length", str(length))
            self.end_headers()
            try:
                for piece in pieces:
                    self.wfile.write(piece)
                    self.wfile.flush()
                    time.sleep(pause)
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True

    return http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)


def main():
    port, folder, log_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    server = make_server(port, folder, log_path)
    server.serve_forever()


if __name__ == "__main__":
    main()
