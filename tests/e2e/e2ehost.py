"""The processes of an end-to-end run on loopback: the test tunnel service,
the test gateway that hands out its entry, and agent_test_host (the real
agent) registered at that gateway. Each is started on free ports, with its
output in the run's folder, and stopped by its own process id."""

import json
import os
import queue
import socket
import subprocess
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "..", "transport", "peers")
PYTHON = "/usr/bin/python3"

# Agent states as the host prints them.
NO_CONNECTION = 0
CONNECTED = 2


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(condition, seconds, step=0.02):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def stop_process(process, seconds=10):
    if process.poll() is None:
        process.terminate()
    try:
        return process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()


class Tunnel:
    """test_tunnel.py with one TCP entry."""

    def __init__(self, directory):
        self.port = free_port()
        self.log = os.path.join(directory, "tunnel.jsonl")
        ready = os.path.join(directory, "tunnel.ready")
        config = os.path.join(directory, "tunnel.json")
        with open(config, "w") as out:
            json.dump({"address": "127.0.0.1", "tcp": self.port, "log": self.log, "ready": ready}, out)
        self.output = open(os.path.join(directory, "tunnel.out"), "w")
        self.process = subprocess.Popen([PYTHON, os.path.join(PEERS, "test_tunnel.py"), config],
                                        stdout=self.output, stderr=subprocess.STDOUT)
        if not wait_for(lambda: os.path.exists(ready) or self.process.poll() is not None, 10):
            raise AssertionError("the tunnel service did not start")
        if self.process.poll() is not None:
            raise AssertionError("the tunnel service ended at once")

    @property
    def entry(self):
        return "tcp://127.0.0.1:%d" % self.port

    def tokens(self):
        """The connection tokens both sides introduced themselves with."""
        with open(self.log) as log:
            events = [json.loads(line) for line in log if line.strip()]
        return sorted({e["payload"]["token"] for e in events
                       if e.get("event") == "clientinfo" and isinstance(e.get("payload", {}).get("token"), str)})

    def stop(self):
        stop_process(self.process)
        self.output.close()


class Gateway:
    """test_gateway.py handing out the tunnel's entry."""

    def __init__(self, directory, tunnel):
        self.port = free_port()
        self.log = os.path.join(directory, "gateway.jsonl")
        self.output = open(os.path.join(directory, "gateway.out"), "w")
        self.process = subprocess.Popen([PYTHON, os.path.join(PEERS, "test_gateway.py"), str(self.port), self.log,
                                         "--tunnel", tunnel.entry], stdout=self.output, stderr=subprocess.STDOUT)
        if not wait_for(self._listening, 10):
            raise AssertionError("the gateway did not start")

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def _listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def control(self, command):
        request = urllib.request.Request(self.url + "/_control", data=json.dumps(command).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=5) as response:
            return response.status == 200

    def requests(self, name):
        with open(self.log) as log:
            return [r for r in (json.loads(line) for line in log if line.strip()) if r.get("name") == name]

    def stop(self):
        stop_process(self.process)
        self.output.close()


def host_program():
    return os.environ.get("AGENT_TEST_HOST")


class AgentHost:
    """agent_test_host against the gateway, only the relay allowed. Its
    state lines are collected on a thread; `log` is its whole log and
    `errors` its standard error."""

    def __init__(self, directory, gateway, scenario):
        program = host_program()
        if not program:
            raise unittest.SkipTest("AGENT_TEST_HOST is not set")
        self.log = os.path.join(directory, "host.log")
        self.errors = os.path.join(directory, "host.err")
        self.lines = []
        self._lines = queue.Queue()
        # Whatever the host keeps on disk stays in the run's folder.
        environment = dict(os.environ, ZU_VMAC_SCENARIO=scenario)
        for name in ("XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"):
            environment[name] = os.path.join(directory, name.lower())
            os.makedirs(environment[name], mode=0o700, exist_ok=True)
        with open(self.errors, "w") as errors:
            self.process = subprocess.Popen([program, "--gateway", gateway.url + "/gw", "--relay-only",
                                             "--log", self.log], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=errors, text=True, env=environment)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            self._lines.put(json.loads(line))

    def _collect(self):
        while True:
            try:
                self.lines.append(self._lines.get_nowait())
            except queue.Empty:
                return

    def latest(self):
        """The last state line so far (None before the first)."""
        self._collect()
        return self.lines[-1] if self.lines else None

    def wait_state(self, condition, seconds=10.0):
        """The first state line, from the latest one on, for which
        `condition(line)` holds; AssertionError after `seconds`."""
        deadline = time.monotonic() + seconds
        self._collect()
        start = max(len(self.lines) - 1, 0)
        while True:
            self._collect()
            for line in self.lines[start:]:
                if condition(line):
                    return line
            start = len(self.lines)
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("the host's last state lines: %r" % self.lines[-5:])
            try:
                self.lines.append(self._lines.get(timeout=min(left, 0.1)))
            except queue.Empty:
                pass

    def ready(self, seconds=20.0):
        """The first connected line with an id and a code."""
        return self.wait_state(lambda l: l["state"] == CONNECTED and l.get("id") and l.get("code"), seconds)

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def close(self):
        """Ends standard input; answers the exit status."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            status = self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self._reader.join(timeout=5)
        self.process.stdout.close()
        return status

    def text(self):
        """Everything the host wrote besides its state lines."""
        out = []
        for path in (self.log, self.errors):
            if os.path.exists(path):
                with open(path, errors="replace") as file:
                    out.append(file.read())
        return "\n".join(out)
