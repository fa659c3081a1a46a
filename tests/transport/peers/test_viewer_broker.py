#!/usr/bin/env python3
"""A viewer's side of the broker conversation, written from the message
descriptions alone, for the host broker's tests: it reaches the test tunnel
service over TCP, introduces itself with "clientinfo" (with
"targetmachineuid"), reads "peerinfo", sends its "candidates" request and
reads the host's answer, then either asks for the relay tunnel
("starttunnel") or connects to the host's first "tcp://" candidate and
exchanges the 1024-byte AES-ECB hello. Over the path it sends
"hello-host\\n" and expects "hello-viewer\\n".

CONFIG (JSON): {"tunnel": [HOST, PORT], "token": T, "machineuid": UID,
  "target": UID, "key": HEX, "mode": "relay" | "direct" | "stray-direct",
  "out": FILE, "capture": FILE}, and optionally "candidates" (the list sent,
  [] by default), "crypt": false (no "crypt_methods" offered) and "hold"
  (seconds to wait after the host's candidates, before going on).
"stray-direct" first opens a connection that sends 1024 random bytes.
The outcome is written to "out" as JSON; the host's hello as received to
"capture"."""

import json
import os
import plistlib
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def recv_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(data), count))
        data += chunk
    return data


def send_frame(sock, value):
    body = plistlib.dumps(value, fmt=plistlib.FMT_BINARY)
    sock.sendall(struct.pack("<I", len(body)) + body)


def read_frame(sock):
    (length,) = struct.unpack("<I", recv_exact(sock, 4))
    return plistlib.loads(recv_exact(sock, length))


def ecb(key, data, encrypt):
    cipher = Cipher(algorithms.AES(key), modes.ECB())
    worker = cipher.encryptor() if encrypt else cipher.decryptor()
    return worker.update(data) + worker.finalize()


def make_hello(key, machine, token):
    body = plistlib.dumps({"machine_uid": machine, "token": token}, fmt=plistlib.FMT_BINARY)
    plain = struct.pack("<I", len(body)) + body
    plain += os.urandom(1024 - len(plain))
    return ecb(key, plain, True)


def open_hello(key, data):
    plain = ecb(key, data, False)
    (length,) = struct.unpack("<I", plain[:4])
    if 4 + length > len(plain):
        return None
    return plistlib.loads(plain[4:4 + length])


def exchange(sock):
    sock.sendall(b"hello-host\n")
    got = b""
    while not got.endswith(b"\n"):
        chunk = sock.recv(64)
        if not chunk:
            break
        got += chunk
    return got.decode(errors="replace")


def main():
    with open(sys.argv[1]) as source:
        config = json.load(source)
    result = {}
    key = bytes.fromhex(config["key"])
    tunnel = socket.create_connection(tuple(config["tunnel"]), timeout=20)
    info = {"type": "request", "message": "clientinfo", "machineuid": config["machineuid"],
            "targetmachineuid": config["target"], "token": config["token"],
            "hyperversion": "1.1", "crypt_methods": ["aes128_cbc"], "internal_addresses": []}
    if not config.get("crypt", True):
        del info["crypt_methods"]
    send_frame(tunnel, info)
    peerinfo = read_frame(tunnel)
    result["peerinfo"] = peerinfo
    send_frame(tunnel, {"type": "request", "message": "candidates", "candidates": config.get("candidates", []),
                        "nat": 6})
    candidates = read_frame(tunnel)
    result["candidates"] = candidates
    time.sleep(config.get("hold", 0))
    host_uid = peerinfo.get("peerinfo", {}).get("machineuid")
    if config["mode"] == "relay":
        send_frame(tunnel, {"type": "request", "message": "starttunnel"})
        result["starttunnel"] = read_frame(tunnel)
        result["received"] = exchange(tunnel)
    else:
        tcp = [c for c in candidates.get("candidates", []) if c.startswith("tcp://")]
        result["tcp_candidates"] = tcp
        host, port = tcp[0][len("tcp://"):].rsplit(":", 1)
        if config["mode"] == "stray-direct":
            stray = socket.create_connection((host, int(port)), timeout=20)
            stray.sendall(os.urandom(1024))
            try:
                result["stray_answer"] = len(stray.recv(16))
            except OSError:
                result["stray_answer"] = -1
            stray.close()
        direct = socket.create_connection((host, int(port)), timeout=20)
        direct.sendall(make_hello(key, config["machineuid"], config["token"]))
        answer = recv_exact(direct, 1024)
        with open(config["capture"], "wb") as capture:
            capture.write(answer)
        hello = open_hello(key, answer)
        result["host_hello"] = hello
        result["host_hello_ok"] = bool(hello) and hello.get("token") == config["token"] \
            and hello.get("machine_uid") == host_uid
        result["received"] = exchange(direct)
    with open(config["out"], "w") as out:
        json.dump(result, out)


if __name__ == "__main__":
    main()
