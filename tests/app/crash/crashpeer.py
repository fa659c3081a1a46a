"""What the crash handler's tests share: the report endpoint, the crash
test program and a strict reader of the report text.

The endpoint is Python's http.server on a free loopback port; each POST it
receives is kept with its headers and body, and the form is read with
Python's email parser, as an independent reader of multipart bodies.
"""

import email.parser
import email.policy
import http.server
import os
import re
import socket
import subprocess
import threading

PROGRAM = os.environ.get("ZU_CRASH_TEST_PROGRAM", "zu_crash_test_program")
BOUNDARY = "0xKhTmLbOuNdArY"
PATH = "/misc/epic-fail"


class Received:
    def __init__(self, path, headers, body):
        self.path = path
        self.headers = headers
        self.body = body

    def form(self):
        """The form's parts as (name, content type, charset, text)."""
        head = b"Content-Type: " + self.headers["Content-Type"].encode("ascii") + b"\r\n\r\n"
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + self.body)
        if not message.is_multipart():
            raise AssertionError("not a multipart body: %r" % self.body[:200])
        parts = []
        for part in message.iter_parts():
            parts.append((part.get_param("name", header="content-disposition"), part.get_content_type(),
                          part.get_content_charset(), part.get_payload(decode=True).decode("utf-8")))
        return parts


class ReportServer:
    """An HTTP server that answers every POST with 200 and "received"."""

    def __init__(self):
        self.received = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                server.received.append(Received(self.path, self.headers, body))
                answer = b"received"
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *arguments):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d%s" % (self.httpd.server_address[1], PATH)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


def environment():
    """The test's environment without proxies, so the upload goes straight."""
    env = dict(os.environ)
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        env.pop(name, None)
    env["TZ"] = "UTC"
    return env


def run(*arguments, stdin=None, timeout=30):
    return subprocess.run([PROGRAM, *arguments], input=stdin, capture_output=True, timeout=timeout,
                          env=environment())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


REGISTERS = ["rax", "rbx", "rcx", "rdx", "rdi", "rsi", "rbp", "rsp", "r10", "r11", "r12", "r13", "r14",
             "r15", "rip", "rflags", "cs", "fs", "gs"]


class Thread:
    def __init__(self, index, tid, crashed):
        self.index = index
        self.tid = tid
        self.crashed = crashed
        self.frames = []  # (index, address, symbol or None, offset or None)
        self.errors = []

    def symbols(self):
        return [frame[2] for frame in self.frames]


class Report:
    """A crash report read line by line; any line out of place fails."""

    def __init__(self, text):
        self.text = text
        lines = text.split("\n")
        if lines[-1] != "":
            raise AssertionError("the report does not end with a line feed")
        self.lines = lines[:-1]
        self.at = 0
        self.read()

    def next(self, pattern):
        if self.at >= len(self.lines):
            raise AssertionError("the report ends before %r" % pattern)
        match = re.fullmatch(pattern, self.lines[self.at])
        if not match:
            raise AssertionError("line %d %r is not %r\n%s" % (self.at, self.lines[self.at], pattern, self.text))
        self.at += 1
        return match

    def peek(self, pattern):
        return self.at < len(self.lines) and re.fullmatch(pattern, self.lines[self.at])

    def read(self):
        m = self.next(r"Process:         (.*)\[(\d+)\]")
        self.name, self.pid = m.group(1), int(m.group(2))
        self.path = self.next(r"Path:            (.*)").group(1)
        self.identifier = self.next(r"Identifier:      (.*)").group(1)
        self.version = self.next(r"Version:         (.*)").group(1)
        self.next(r"Code type:       X86-64 \(Native\)")
        m = self.next(r"Parent process:  (.*)\[(\d+)\]")
        self.parent_name, self.parent_pid = m.group(1), int(m.group(2))
        self.next(r"")
        self.date = None
        if self.peek(r"Date/Time: .*"):
            self.date = self.next(r"Date/Time: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4})").group(1)
            self.os_name = self.next(r"OS Version: Mac OS X (.*)").group(1)
            self.next(r"")
        self.exception = None
        if self.peek(r"Exception: .*"):
            name = self.next(r"Exception: (.*)").group(1)
            reason = self.next(r"Reason: (.*)").group(1)
            self.exception = (name, reason)
            self.next(r"")
        self.signal = self.next(r"Exception type: (SIG[A-Z]+|#-?\d+)").group(1)
        m = self.next(r"Exception Codes: ([A-Z_]+|#-?\d+) at 0x([0-9a-f]{16})")
        self.code, self.fault_address = m.group(1), int(m.group(2), 16)
        self.next(r"")
        self.next(r"Crashed thread registers:")
        self.registers = {}
        for name in REGISTERS:
            self.registers[name] = int(self.next(re.escape(name) + r": 0x([0-9a-f]{16})").group(1), 16)
        self.threads = []
        self.thread_errors = 0
        while self.peek(r""):
            self.next(r"")
            if self.peek(r"Binary Images:"):
                break
            if self.peek(r"error: thread not suspended\."):
                self.next(r"error: thread not suspended\.")
                self.thread_errors += 1
                continue
            m = self.next(r"Thread #(\d+) \(0x([0-9a-f]+)\)( Crashed:|:)")
            thread = Thread(int(m.group(1)), int(m.group(2), 16), m.group(3) == " Crashed:")
            self.threads.append(thread)
            while self.at < len(self.lines) and self.lines[self.at] != "":
                if self.peek(r"error: .*"):
                    thread.errors.append(self.next(r"error: (.*)").group(1))
                    continue
                m = self.next(r"(\d+) {0,2} 0x([0-9a-f]{16}) (?:(\S+) \+ (\d+)|---)")
                if len(m.group(1)) < 3 and not self.lines[self.at - 1].startswith(m.group(1).ljust(3) + " "):
                    raise AssertionError("frame number not in a field of three: %r" % self.lines[self.at - 1])
                offset = int(m.group(4)) if m.group(4) is not None else None
                thread.frames.append((int(m.group(1)), int(m.group(2), 16), m.group(3), offset))
        self.next(r"Binary Images:")
        m = self.next(r"0x([0-9a-f]+) - 0x([0-9a-f]+) (.*)")
        self.image = (int(m.group(1), 16), int(m.group(2), 16), m.group(3))
        self.rest = self.lines[self.at:]

    def crashed(self):
        crashed = [thread for thread in self.threads if thread.crashed]
        if len(crashed) != 1:
            raise AssertionError("%d crashed threads\n%s" % (len(crashed), self.text))
        return crashed[0]
