"""Runs qvp_test_host for the viewer's tests: starts it on a free port,
collects the JSON lines of its listener calls on a thread, and stops it by
closing its standard input (or, when it does not leave, by its pid)."""

import json
import os
import queue
import subprocess
import threading
import time

import realservers


def host_program():
    """The qvp_test_host program CTest names, or None."""
    return os.environ.get("QVP_TEST_HOST")


class TestHost:
    def __init__(self, *arguments):
        program = host_program()
        if not program:
            realservers.missing("QVP_TEST_HOST is not set")
        self.process = subprocess.Popen([program, "--port", "0", *arguments], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True)
        first = json.loads(self.process.stdout.readline())
        self.port = first["port"]
        self._events = queue.Queue()
        self.events = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            self._events.put(json.loads(line))

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def next_event(self, name, timeout=30.0):
        """The next event called `name` (the others before it are kept in
        `events`), or None. The default wait is long: it only bounds a
        failing run, and a host under the sanitizers on a machine busy with
        other tests may take seconds to get to an event."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                event = self._events.get(timeout=left)
            except queue.Empty:
                return None
            self.events.append(event)
            if event.get("event") == name:
                return event

    def drain(self, seconds=0.2):
        """Every event that comes within `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                self.events.append(self._events.get(timeout=max(0.0, deadline - time.monotonic())))
            except queue.Empty:
                break
        return self.events

    def close(self):
        """Closes standard input and answers the exit status."""
        if self.process.stdin:
            self.process.stdin.close()
        try:
            status = self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self._reader.join(timeout=5)
        self.process.stdout.close()
        return status
