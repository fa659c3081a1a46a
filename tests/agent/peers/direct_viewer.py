"""A viewer that reaches the agent server's direct TCP listener, built on the
independent test viewer of tests/viewer (qvpviewer, qvpchannels).

Usage: direct_viewer.py PORT [--code CODE] STEP...

Steps, each printing one JSON line:
  methods       hello and the intent (remote control): {"methods": [...]}
  auth          the access code through the second DH answer: {"auth": N}
  encrypt       turns on the stream encryption: {"encryption": N}
  sessions      the session list: {"sessions": [...]}
  select=ID     selects a session: {"select": N}
  open=NAME[:SECONDS]
                turns on multichannel packets, opens channel 1 under NAME
                and reads until the host says something about it (at most
                SECONDS, 15 by default): {"opened": N}, {"error": N,
                "text": T} or {"timeout": true}

A closed connection prints {"closed": true} and ends the run; a protocol
error prints {"protocolError": TEXT}.
"""

import json
import os
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "viewer"))

import qvpchannels  # noqa: E402
import qvpviewer  # noqa: E402
from qvpviewer import CODES, decode_string, decode_varint  # noqa: E402


def say(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def open_channel(viewer, name, seconds):
    viewer.start_multichannel()
    viewer.open_channel(1, name)

    def answered():
        return viewer.bodies(CODES["OpenChannelResult"]) or viewer.bodies(CODES["Error"])

    if not viewer.read_until(answered, seconds):
        say({"timeout": True})
        return
    errors = viewer.bodies(CODES["Error"])
    if errors:
        code, offset = decode_varint(errors[0])
        text, _ = decode_string(errors[0], offset)
        say({"error": code, "text": text})
        return
    body = viewer.bodies(CODES["OpenChannelResult"])[0]
    _, offset = decode_varint(body)
    status, _ = decode_varint(body, offset)
    say({"opened": status})


def run(viewer, steps, code):
    hello_done = False
    for step in steps:
        name, _, argument = step.partition("=")
        if not hello_done:
            viewer.hello()
            hello_done = True
        if name == "methods":
            say({"methods": viewer.intents(101)})
        elif name == "auth":
            viewer.request_method(5)
            viewer.dh_response2("", code or "")
            result, _ = viewer.auth_result()
            say({"auth": result})
        elif name == "encrypt":
            say({"encryption": viewer.start_encryption()})
        elif name == "sessions":
            say({"sessions": viewer.session_list()})
        elif name == "select":
            say({"select": viewer.select_session(argument)})
        elif name == "open":
            channel, _, seconds = argument.partition(":")
            open_channel(viewer, channel, float(seconds) if seconds else 15.0)
        else:
            raise ValueError("unknown step %r" % step)


def main(argv):
    port = int(argv[0])
    code = None
    steps = []
    rest = argv[1:]
    while rest:
        item = rest.pop(0)
        if item == "--code":
            code = rest.pop(0)
        else:
            steps.append(item)
    # As long as a busy machine needs (a host under ThreadSanitizer at a
    # load of 40 took more than 10 s to answer).
    try:
        viewer = qvpchannels.ChannelViewer("127.0.0.1", port, timeout=60.0)
    except OSError as failure:
        say({"connectError": str(failure)})
        return 0
    try:
        run(viewer, steps, code)
    except (qvpviewer.ConnectionClosed, ConnectionError):
        say({"closed": True})
    except socket.timeout:
        say({"timeout": True})
    except qvpviewer.ProtocolError as failure:
        say({"protocolError": str(failure)})
    finally:
        viewer.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
