"""Runs qvp_test_host for the viewer's tests: starts it on a free port,
collects the JSON lines of its listener calls on a thread, and stops it by
closing its standard input (or, when it does not leave, by its pid). Also
what a host process holds, read from /proc, and the highest of it over a
stretch of time (Peak)."""

import json
import os
import queue
import resource
import shutil
import subprocess
import sys
import threading
import time

import realservers


# How long a host may take to end once its input closes, a hang bound: it
# waits on no viewer, and ends in a second or two, but on a busy machine its
# stop (the sanitizer's checks of what it frees included) may take many
# times that, and under ThreadSanitizer everything runs several times slower
# (its tests get four times their time limits). An end past 2 s is told.
END_SECONDS = 120 if "TSAN_OPTIONS" in os.environ else 60


def write_threads(pid):
    """Each thread's stack of process `pid` on standard error, when gdb is
    there to take them."""
    if not shutil.which("gdb"):
        sys.stderr.write("(gdb is not installed: no stacks)\n")
        return
    try:
        taken = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        sys.stderr.write(taken.stdout + taken.stderr)
    except (OSError, subprocess.TimeoutExpired) as error:
        sys.stderr.write("no stacks: %s\n" % error)


def host_program():
    """The qvp_test_host program CTest names, or None."""
    return os.environ.get("QVP_TEST_HOST")


class Usage:
    """What a process holds at one moment: resident memory in KiB (in all,
    and the anonymous part it allocated), threads and open descriptors."""

    def __init__(self, resident_kib, anonymous_kib, threads, descriptors):
        self.resident_kib = resident_kib
        self.anonymous_kib = anonymous_kib
        self.threads = threads
        self.descriptors = descriptors


def usage_of(pid):
    """The Usage of process `pid` from /proc; None once it is gone."""
    try:
        fields = {}
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                name, _, value = line.partition(":")
                fields[name] = value.split()
        return Usage(int(fields["VmRSS"][0]), int(fields["RssAnon"][0]), int(fields["Threads"][0]),
                     descriptors(pid))
    except (OSError, KeyError, IndexError, ValueError):
        return None


def resident_kib(pid):
    """The resident memory of process `pid` in KiB (its VmRSS)."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def descriptors(pid):
    """How many descriptors process `pid` has open."""
    return len(os.listdir("/proc/%d/fd" % pid))


class Peak:
    """A host's usage (`usage()` answers a Usage or None) sampled every
    tenth of a second on a thread: the highest of each figure between
    start() and stop()."""

    def __init__(self, usage):
        self.usage = usage
        self.resident_kib = 0
        self.anonymous_kib = 0
        self.threads = 0
        self.descriptors = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _take(self):
        usage = self.usage()
        if usage is None:
            return
        self.resident_kib = max(self.resident_kib, usage.resident_kib)
        self.anonymous_kib = max(self.anonymous_kib, usage.anonymous_kib)
        self.threads = max(self.threads, usage.threads)
        self.descriptors = max(self.descriptors, usage.descriptors)

    def _run(self):
        while not self._stop.wait(0.1):
            self._take()

    def start(self):
        self._take()
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join()
        self._take()


class TestHost:
    """qvp_test_host with `arguments`; `descriptor_limit` sets its limit of
    open descriptors (soft and hard), `environment` variables it gets besides
    those of the test, `errors` a file that takes its standard error (its
    log; the test's own by default), `prefix` a command that runs it (one
    that enters a test's namespace)."""

    def __init__(self, *arguments, descriptor_limit=None, environment=None, errors=None, prefix=()):
        program = host_program()
        if not program:
            realservers.missing("QVP_TEST_HOST is not set")

        def limit():
            if descriptor_limit is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, descriptor_limit))

        error_file = open(errors, "w") if errors else None
        try:
            self.process = subprocess.Popen([*prefix, program, "--port", "0", *arguments], stdin=subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=error_file, text=True, preexec_fn=limit,
                env=dict(os.environ, **environment) if environment else None)
        finally:
            if error_file:
                error_file.close()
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

    def usage(self):
        return usage_of(self.process.pid)

    def kill(self):
        """Ends the host at once (SIGKILL), as a crash or a power cut would,
        and lets go of its pipes."""
        self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self._reader.join(timeout=5)
        self.process.stdout.close()

    def close(self):
        """Closes standard input and answers the exit status."""
        if self.process.stdin:
            self.process.stdin.close()
        started = time.monotonic()
        try:
            status = self.process.wait(timeout=END_SECONDS)
        except subprocess.TimeoutExpired:
            # What it waits on, for the failure to tell.
            sys.stderr.write("the host did not end within %d s of its input closing; its threads:\n" % END_SECONDS)
            write_threads(self.process.pid)
            self.process.kill()
            status = self.process.wait()
        took = time.monotonic() - started
        if took > 2:
            sys.stderr.write("the host took %.1f s to end\n" % took)
        self._reader.join(timeout=5)
        self.process.stdout.close()
        return status
