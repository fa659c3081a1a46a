#!/usr/bin/env python3
"""The loopback test gateway of the gateway client tests: answers "register",
"agentaction" (held as a long poll), "agentpong", the reports and anything
else with binary property lists, sets the route cookie, and logs every
request as one JSON line to LOGFILE. A test queues failures for a request
name with POST /_control (a JSON body {"name": ..., "modes": [...]}, or {"action":
...} for the next held "agentaction", {"$data": BASE64} standing for bytes); each
queued mode answers one request:
  ok, expired (-10005), upgrade (-10009), status:N, unauth (401 without a
  body), unauth-ok (401 with status 0), html (text/html 500), nostatus (a
  dictionary without "status"), drop (connection closed without answer),
  sessioncookie (register answered with a "sessionid" cookie as well),
  nosession (register answered without a session id), hold:SECONDS,
  login:N (register answered with "login_status" N), user (register answered
  with user information and permissions), challenge (401 with a Basic
  challenge unless the request carries an Authorization), newsession (a
  reply carrying "session_id" "S2"), huge (a 64 MiB answer announced by
  its Content-Length), huge-stream (64 MiB without a length, up to the end
  of the connection); after either, a record named NAME:sent holds in "sent"
  the bytes the client let through before it hung up.
Every register answer carries "token_info" naming GET /token, the token
refresh, which answers JSON: ok (new tokens), status:N, nostatus, empty
(status 0 without tokens), emptytoken (status 0, an empty "access_token"
and a new "refresh_token"), html.

A viewer asks to reach a computer with POST /viewer/connect and a JSON body
{"computer_id": ID} (optional "machineuid", default "viewer-1"; "name";
"email"). For the id a "register" answer handed out, the next held
"agentaction" gets a "tunnelconnect" (a fresh token, ticket and 16-byte key
in Base64, the --tunnel entries, the viewer's machine uid and user
information with "trusted" false), and the viewer gets JSON {"status": 0,
"token", "ticket", "target" (the computer id), "tunnels", "cryptkey"
(Base64)}; another id gets {"status": -10010}. Neither the answer nor the
action is logged.

{"offline": SECONDS} to /_control takes the HTTP side down for that long:
the listening socket closes, held polls and open connections are dropped
and every request on a kept connection is dropped unanswered; then it
listens again on the same port. The tunnel service runs on apart.

Asked as an HTTP proxy (a CONNECT request), it logs the request as
"CONNECT" with the target as its path and refuses the tunnel (403), as a
proxy that does not let the client through.
Usage: test_gateway.py PORT LOGFILE [--tunnel URL]..."""

import argparse
import base64
import json
import os
import plistlib
import secrets
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
MODES = {}
# Requests being answered now, and the most at once since the start (the
# tests' own /_ requests left out): GET /_stats answers {"most_in_flight":
# N, "actions_waiting": M}, N what a client that reuses its connections
# needs open at most, M the actions not yet polled by the host.
IN_FLIGHT = 0
MOST_IN_FLIGHT = 0
ACTIONS = []
ACTION_READY = threading.Condition(LOCK)
LOG_PATH = None
HOLD_SECONDS = 2.0
# The tunnel entries handed out with a connection (--tunnel).
TUNNEL_ENTRIES = []
# The computer ids "register" answers gave out.
REGISTERED = set()
# The HTTP side is down until this monotonic time.
OFFLINE_UNTIL = 0.0
SERVER = None


def loggable(value):
    if isinstance(value, bytes):
        return {"data": base64.b64encode(value).decode()}
    if isinstance(value, dict):
        return {k: loggable(v) for k, v in value.items()}
    if isinstance(value, list):
        return [loggable(v) for v in value]
    return value


def with_data(value):
    """An action as JSON: {"$data": BASE64} stands for bytes."""
    if isinstance(value, dict):
        if set(value) == {"$data"}:
            return base64.b64decode(value["$data"])
        return {k: with_data(v) for k, v in value.items()}
    if isinstance(value, list):
        return [with_data(v) for v in value]
    return value


def is_offline():
    return time.monotonic() < OFFLINE_UNTIL


def go_offline(seconds):
    """Closes the listener for `seconds` (the main loop opens it again) and
    wakes the held polls, which then drop their connections."""
    global OFFLINE_UNTIL
    with ACTION_READY:
        OFFLINE_UNTIL = time.monotonic() + seconds
        ACTION_READY.notify_all()
    threading.Thread(target=SERVER.shutdown, daemon=True).start()


def connection_grant(request):
    """The viewer's answer and the host's action for one connection."""
    key = base64.b64encode(os.urandom(16)).decode()
    token = secrets.token_hex(16)
    ticket = secrets.token_urlsafe(18)
    tunnels = [{"entries": list(TUNNEL_ENTRIES)}]
    viewer = request.get("machineuid") or "viewer-1"
    user = {"name": request.get("name") or "Test Viewer", "email": request.get("email") or "viewer@example.net",
            "trusted": False}
    action = {"status": 0, "msgtype": "tunnelconnect", "token": token, "ticket": ticket, "tunnels": tunnels,
              "crypt": "aes128_cbc", "cryptkey": key, "machineuid": viewer, "userinfo": user, "info": {}}
    answer = {"status": 0, "token": token, "ticket": ticket, "target": request["computer_id"], "tunnels": tunnels,
              "cryptkey": key}
    return answer, action


def next_mode(name):
    with LOCK:
        queue = MODES.get(name)
        if queue:
            return queue.pop(0)
    return "ok"


def counted(handle):
    """A request handler that counts its request in flight while it runs."""
    def run(self):
        global IN_FLIGHT, MOST_IN_FLIGHT
        own = self.path.startswith("/_")
        if not own:
            with LOCK:
                IN_FLIGHT += 1
                MOST_IN_FLIGHT = max(MOST_IN_FLIGHT, IN_FLIGHT)
        try:
            handle(self)
        finally:
            if not own:
                with LOCK:
                    IN_FLIGHT -= 1
    return run


class Gateway(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/x-plist", cookies=()):
        self.send_response(status)
        if body is not None:
            self.send_header("Content-Type", content_type)
        for cookie in cookies:
            self.send_header("Set-Cookie", cookie)
        self.send_header("Content-Length", str(len(body) if body is not None else 0))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def plist(self, value, status=200, cookies=()):
        self.answer(status, plistlib.dumps(value, fmt=plistlib.FMT_BINARY), cookies=cookies)

    def record(self, name, params, **extra):
        record = {"name": name, "path": self.path, "headers": dict(self.headers.items()),
                  "params": loggable(params), **extra}
        with LOCK:
            with open(LOG_PATH, "a") as log:
                log.write(json.dumps(record, default=str) + "\n")

    def transport_failure(self, mode):
        """Answers the failure modes every request shares; True when answered."""
        if mode == "challenge" and not self.headers.get("Authorization"):
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="gateway"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return True
        if mode == "drop":
            self.drop()
            return True
        if mode == "html":
            self.answer(500, b"<html><body>down</body></html>", "text/html; charset=utf-8")
            return True
        if mode in ("huge", "huge-stream"):
            self.huge(mode == "huge")
            return True
        return False

    def huge(self, announced):
        """64 MiB of answer, written until the client stops taking it."""
        total = 64 * 1024 * 1024
        self.send_response(200)
        self.send_header("Content-Type", "application/x-plist")
        if announced:
            self.send_header("Content-Length", str(total))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        piece = b"bplist00" + b"\x5f" * (64 * 1024 - 8)
        sent = 0
        try:
            while sent < total:
                self.wfile.write(piece)
                sent += len(piece)
            self.wfile.flush()
        except OSError:
            pass
        self.close_connection = True
        name = self.path.rsplit("/", 1)[-1]
        self.record(name + ":sent", None, sent=sent)

    def drop(self):
        self.close_connection = True
        self.connection.shutdown(2)

    def viewer_connect(self, body):
        try:
            request = json.loads(body or b"{}")
        except ValueError:
            request = None
        if not isinstance(request, dict) or not isinstance(request.get("computer_id"), str):
            self.record("viewer-connect", {"undecodable": True})
            self.answer(400, json.dumps({"status": -5}).encode(), "application/json")
            return
        self.record("viewer-connect", request)
        with LOCK:
            known = request["computer_id"] in REGISTERED
        if not known:
            self.answer(200, json.dumps({"status": -10010}).encode(), "application/json")
            return
        answer, action = connection_grant(request)
        with ACTION_READY:
            ACTIONS.append(action)
            ACTION_READY.notify_all()
        self.answer(200, json.dumps(answer).encode(), "application/json")

    @counted
    def do_CONNECT(self):
        if is_offline():
            self.drop()
            return
        self.record("CONNECT", None)
        self.close_connection = True
        self.answer(403, b"no tunnels through this proxy", "text/plain")

    @counted
    def do_GET(self):
        if is_offline():
            self.drop()
            return
        if self.path == "/_stats":
            with LOCK:
                stats = {"most_in_flight": MOST_IN_FLIGHT, "actions_waiting": len(ACTIONS)}
            self.answer(200, json.dumps(stats).encode(), "application/json")
            return
        path, _, query = self.path.partition("?")
        name = path.rsplit("/", 1)[-1]
        self.record(name, dict(urllib.parse.parse_qsl(query, keep_blank_values=True)))
        mode = next_mode(name)
        if self.transport_failure(mode):
            return
        reply = {"status": 0, "access_token": "AT2", "refresh_token": "RT2"}
        if mode.startswith("status:"):
            reply = {"status": int(mode[7:])}
        elif mode == "nostatus":
            reply = {"hello": "world"}
        elif mode == "empty":
            reply = {"status": 0}
        elif mode == "emptytoken":
            reply = {"status": 0, "access_token": "", "refresh_token": "RT3"}
        self.answer(200, json.dumps(reply).encode(), "application/json")

    @counted
    def do_POST(self):
        if is_offline():
            self.drop()
            return
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        if self.path == "/_control":
            command = json.loads(body)
            with LOCK:
                if "modes" in command:
                    MODES.setdefault(command["name"], []).extend(command["modes"])
                if "action" in command:
                    ACTIONS.append(with_data(command["action"]))
                    ACTION_READY.notify_all()
            self.answer(200, b"{}", "application/json")
            if "offline" in command:
                self.close_connection = True
                go_offline(float(command["offline"]))
            return
        if self.path == "/viewer/connect":
            self.viewer_connect(body)
            return
        name = self.path.rsplit("/", 1)[-1]
        if self.path.endswith("/api/2/idp/token/"):
            name = "security-token"
        elif self.path.endswith("/bc/idp/token"):
            name = "access-token"
        content_type = self.headers.get("Content-Type")
        params = None
        if body:
            try:
                if content_type == "application/x-www-form-urlencoded":
                    params = {"form": body.decode()}
                elif content_type == "application/json":
                    params = json.loads(body)
                else:
                    params = plistlib.loads(body)
            except Exception as error:  # recorded for the test to see
                params = {"undecodable": str(error)}
        self.record(name, params, body_length=len(body))
        mode = next_mode(name)
        if self.transport_failure(mode):
            return
        if mode == "unauth":
            self.answer(401, None)
            return
        if mode == "unauth-ok":
            self.plist({"status": 0}, status=401)
            return
        if mode == "nostatus":
            self.plist({"hello": "world"})
            return
        if mode == "expired":
            self.plist({"status": -10005})
            return
        if mode == "upgrade":
            self.plist({"status": -10009})
            return
        if mode.startswith("status:"):
            self.plist({"status": int(mode[7:])})
            return
        if name in ("security-token", "access-token"):
            token = "sec&ret=1" if name == "security-token" else "ACCESS"
            reply = {} if mode == "notoken" else {"access_token": token}
            self.answer(200, json.dumps(reply).encode(), "application/json")
            return
        if content_type == "application/json":
            self.answer(200, json.dumps({"code": "OK", "name": name}).encode(), "application/json")
            return
        if name == "register":
            # The trusted users sent are taken as they are.
            acl = params.get("acl", []) if isinstance(params, dict) else []
            reply = {"status": 0, "machineuid": "123456789", "machine_name": "h", "session_id": "S1",
                     "login_status": 1, "conninfo_timeout": 60, "validated_acl": acl, "teams": [],
                     "token_info": {"token": "http://127.0.0.1:%d/token" % self.server.server_address[1],
                                    "auth": "A1"}}
            with LOCK:
                REGISTERED.add(reply["machineuid"])
            cookies = ["ROVUDOZUROZAZODIV=r1; Path=/"]
            if mode == "sessioncookie":
                cookies.append("sessionid=C1; Path=/")
            if mode == "nosession":
                del reply["session_id"]
            if mode.startswith("login:"):
                reply["login_status"] = int(mode[6:])
            if mode == "user":
                reply["user_info"] = {"email": "ann@example.net", "name": "Ann",
                                      "profileimage": {"data": b"\x89PNG"}}
                reply["user_permissions"] = ["chat", "reports"]
            self.plist(reply, cookies=cookies)
            return
        if name == "agentaction":
            if mode.startswith("hold:"):
                # Held without taking actions: the client is meant to time out.
                time.sleep(float(mode[5:]))
                self.plist({"status": 0, "msgtype": "timeout"})
                return
            hold = HOLD_SECONDS
            deadline = time.monotonic() + hold
            with ACTION_READY:
                while not ACTIONS and not is_offline() and time.monotonic() < deadline:
                    ACTION_READY.wait(deadline - time.monotonic())
                if is_offline():
                    action = None
                else:
                    action = ACTIONS.pop(0) if ACTIONS else {"status": 0, "msgtype": "timeout"}
            if action is None:
                self.drop()
                return
            self.plist(action)
            return
        if mode == "newsession":
            self.plist({"status": 0, "session_id": "S2"})
            return
        if mode.startswith("hold:"):
            # Any other request answered late: it stays in flight meanwhile.
            time.sleep(float(mode[5:]))
        self.plist({"status": 0})


class Server(ThreadingHTTPServer):
    # Tests send crowds of requests at once (thousands of viewers asking
    # for a computer); the default queue of five connections waiting for
    # their accept overflows on a busy machine.
    request_queue_size = 128


def listen(port):
    """A new server on the port; a port just closed may take a moment."""
    for _ in range(100):
        try:
            server = Server(("127.0.0.1", port), Gateway)
            server.daemon_threads = True
            return server
        except OSError:
            time.sleep(0.05)
    raise SystemExit("test_gateway: cannot listen on port %d" % port)


def main():
    global LOG_PATH, SERVER
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("log")
    parser.add_argument("--tunnel", action="append", default=[], help="a tunnel entry URL for connections")
    arguments = parser.parse_args()
    LOG_PATH = arguments.log
    TUNNEL_ENTRIES.extend(arguments.tunnel)
    open(LOG_PATH, "w").close()
    announced = False
    while True:
        SERVER = listen(arguments.port)
        if not announced:
            # Whoever started the gateway waits for this line: a port that
            # answers may be another program's, picked at the same time.
            print("test_gateway: listening on port %d" % arguments.port, flush=True)
            announced = True
        SERVER.serve_forever(poll_interval=0.05)
        # Taken down: closed until the outage ends.
        SERVER.server_close()
        left = OFFLINE_UNTIL - time.monotonic()
        if left > 0:
            time.sleep(left)


if __name__ == "__main__":
    main()
