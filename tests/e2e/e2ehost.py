"""The processes of an end-to-end run on loopback: the test tunnel service,
the test gateway that hands out its entry, and the host program (zu-host)
as a person starts it, in the run's own XDG folders with that gateway in its
store. Each is started on free ports, with its output in the run's folder,
and stopped by its own process id.

The host runs with plain output: one line per change of a window, read here
into the state a person sees (the main window's computer id, access code
and status, the informer's rows, the alert on show). Commands go to its
standard input as a person would type them (click, alert N, quit)."""

import json
import os
import queue
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "viewer"))
import realservers  # noqa: E402

PEERS = os.path.join(HERE, "..", "transport", "peers")
PYTHON = "/usr/bin/python3"
IDENTIFIER = os.environ.get("ZU_APP_IDENTIFIER", "org.zu.host")

READY = "Ready for connection"
CONNECTED = "A remote user is connected."
NO_CONNECTION = "No connection"

# The main window's fields, then its buttons ("[Preferences]").
MAIN_LINE = re.compile(r"^\[ui\] MainWindow \| Computer ID: (\S+) \| Access code: (\S+) \| Status: (.*?)"
                       r"(?: \| \[.*)?$")
# The host's status line: the main window's three rows, shown whichever
# window is in front.
STATUS_LINE = re.compile(r"^\[ui\] status \| Computer ID: (\S+) \| Access code: (\S+) \| Status: (.*)$")
ROW_LINE = re.compile(r"^\[ui\] QVAConnectionsInformer row(\d+)((?: \| .*)?)$")
ROW_CLOSED = re.compile(r"^\[ui\] QVAConnectionsInformer row(\d+) closed$")
ALERT_LINE = re.compile(r"^\[ui\] alert \| (.*)$")
ALERT_CLOSED = re.compile(r"^\[ui\] alert closed$")
DURATION = re.compile(r"^(\d+):(\d\d):(\d\d)$")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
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


class Usage:
    """Resident memory in KiB (in all, and the anonymous part: what the
    process allocated, without the pages of its program and libraries),
    threads and open descriptors of a process at one moment."""

    def __init__(self, resident_kib, anonymous_kib, threads, descriptors):
        self.resident_kib = resident_kib
        self.anonymous_kib = anonymous_kib
        self.threads = threads
        self.descriptors = descriptors


def process_usage(pid):
    """The Usage of process `pid` read from /proc; None once it is gone."""
    try:
        fields = {}
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                name, _, value = line.partition(":")
                fields[name] = value.split()
        descriptors = len(os.listdir("/proc/%d/fd" % pid))
        return Usage(int(fields["VmRSS"][0]), int(fields["RssAnon"][0]), int(fields["Threads"][0]), descriptors)
    except (OSError, KeyError, IndexError, ValueError):
        return None


def seconds_of(duration):
    """The seconds of an informer duration "H:MM:SS"; None for other text."""
    found = DURATION.match(duration or "")
    if not found:
        return None
    hours, minutes, seconds = (int(part) for part in found.groups())
    return hours * 3600 + minutes * 60 + seconds


class Tunnel:
    """test_tunnel.py with one TCP entry and `reflectors` UDP reflectors
    (echo), whose "udp" entries go with it (`entries`); `socket_buffer`
    fixes the size of its connections' socket buffers."""

    def __init__(self, directory, reflectors=0, socket_buffer=None):
        self.port = free_port()
        self.reflector_ports = [free_udp_port() for _ in range(reflectors)]
        self.log = os.path.join(directory, "tunnel.jsonl")
        ready = os.path.join(directory, "tunnel.ready")
        config = os.path.join(directory, "tunnel.json")
        with open(config, "w") as out:
            json.dump({"address": "127.0.0.1", "tcp": self.port, "log": self.log, "ready": ready,
                       "reflectors": [{"port": port, "mode": "echo"} for port in self.reflector_ports],
                       "socketBuffer": socket_buffer}, out)
        self.output = open(os.path.join(directory, "tunnel.out"), "w")
        self.process = subprocess.Popen([PYTHON, os.path.join(PEERS, "test_tunnel.py"), config],
                                        stdout=self.output, stderr=subprocess.STDOUT)
        if not wait_for(lambda: os.path.exists(ready) or self.process.poll() is not None, realservers.PEER_START_SECONDS):
            raise AssertionError("the tunnel service did not start")
        if self.process.poll() is not None:
            raise AssertionError("the tunnel service ended at once")

    @property
    def entry(self):
        return "tcp://127.0.0.1:%d" % self.port

    @property
    def entries(self):
        return [self.entry] + ["udp://127.0.0.1:%d" % port for port in self.reflector_ports]

    def tokens(self):
        """The connection tokens both sides introduced themselves with."""
        with open(self.log) as log:
            events = [json.loads(line) for line in log if line.strip()]
        return sorted({e["payload"]["token"] for e in events
                       if e.get("event") == "clientinfo" and isinstance(e.get("payload", {}).get("token"), str)})

    def state(self):
        """What tells where bytes wait on their way through the service:
        the kernel's view of its connections (queues, windows,
        retransmissions, socket memory) and, from the service itself, each
        thread's stack and what each raw pipe has passed on."""
        parts = []
        try:
            taken = subprocess.run(["ss", "-tinmeo", "( sport = :%d or dport = :%d )" % (self.port, self.port)],
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
            parts.append(taken.stdout + taken.stderr)
        except (OSError, subprocess.TimeoutExpired) as error:
            parts.append("no socket figures: %s\n" % error)
        self.output.flush()
        start = os.path.getsize(self.output.name)
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGUSR1)
            time.sleep(1.0)
        with open(self.output.name) as output:
            output.seek(start)
            parts.append(output.read())
        return "".join(parts)

    def stop(self):
        stop_process(self.process)
        self.output.close()


class Gateway:
    """test_gateway.py handing out the tunnel's entry; on `port` (a free
    one by default), as a gateway started again after it was stopped."""

    def __init__(self, directory, tunnel, port=None):
        self.port = port or free_port()
        self.log = os.path.join(directory, "gateway.jsonl")
        self.output_path = os.path.join(directory, "gateway.out")
        self.output = open(self.output_path, "w")
        entries = [argument for entry in tunnel.entries for argument in ("--tunnel", entry)]
        self.process = subprocess.Popen([PYTHON, os.path.join(PEERS, "test_gateway.py"), str(self.port), self.log]
                                        + entries, stdout=self.output, stderr=subprocess.STDOUT)
        wait_for(lambda: self._listening() or self.process.poll() is not None, realservers.PEER_START_SECONDS)
        if not self._listening():
            raise AssertionError("the gateway did not start")

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def _listening(self):
        # Its own line, not a connection: a port picked free may have been
        # taken by another program meanwhile, which would answer instead.
        with open(self.output_path) as output:
            return "test_gateway: listening on port %d" % self.port in output.read()

    def most_in_flight(self, timeout=5):
        """The most requests the gateway answered at once since it started."""
        with urllib.request.urlopen(self.url + "/_stats", timeout=timeout) as response:
            return json.loads(response.read())["most_in_flight"]

    def actions_waiting(self, timeout=5):
        """The actions queued for the host that it has not polled yet."""
        with urllib.request.urlopen(self.url + "/_stats", timeout=timeout) as response:
            return json.loads(response.read())["actions_waiting"]

    def control(self, command, timeout=5):
        request = urllib.request.Request(self.url + "/_control", data=json.dumps(command).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return response.status == 200

    def requests(self, name):
        with open(self.log) as log:
            return [r for r in (json.loads(line) for line in log if line.strip()) if r.get("name") == name]

    def stop(self):
        stop_process(self.process)
        self.output.close()


def host_program():
    return os.environ.get("ZU_HOST")


def ntool_program():
    return os.environ.get("NTOOL")


class Home:
    """Private XDG folders (and HOME) under the run's folder, and the
    environment that points at them."""

    def __init__(self, directory):
        self.root = directory
        self.env = dict(os.environ)
        self.env.pop("ZU_VMAC_SCENARIO", None)
        # An X display is shared only where a test names one.
        self.env.pop("DISPLAY", None)
        self.env["HOME"] = os.path.join(directory, "home")
        for name in ("XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"):
            self.env[name] = os.path.join(directory, name.lower())
        for name in ("HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                     "XDG_RUNTIME_DIR"):
            os.makedirs(self.env[name], mode=0o700, exist_ok=True)
        self.log = os.path.join(self.env["XDG_STATE_HOME"], IDENTIFIER, "agentQC.log")

    def prefs_set(self, key, value):
        done = subprocess.run([ntool_program(), "prefs-set", key, json.dumps(value)], env=self.env,
                              capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise AssertionError("ntool prefs-set %s: %s" % (key, done.stderr))


class HostState:
    """What the host's windows show at one moment."""

    def __init__(self):
        # When the line that made this state was read (monotonic seconds).
        self.time = None
        self.computer_id = None
        self.code = None
        self.status = None
        # Informer rows by number: the row's pieces after its name.
        self.rows = {}
        self.alert = None

    def copy(self):
        out = HostState()
        out.time = self.time
        out.computer_id, out.code, out.status, out.alert = self.computer_id, self.code, self.status, self.alert
        out.rows = {number: list(pieces) for number, pieces in self.rows.items()}
        return out

    def take(self, line):
        """Follows one output line; answers whether it was a window's."""
        found = MAIN_LINE.match(line)
        if found:
            self.computer_id, self.code, self.status = found.groups()
            return True
        found = ROW_CLOSED.match(line)
        if found:
            self.rows.pop(int(found.group(1)), None)
            return True
        found = ROW_LINE.match(line)
        if found:
            self.rows[int(found.group(1))] = [piece for piece in found.group(2).split(" | ") if piece]
            return True
        if ALERT_CLOSED.match(line):
            self.alert = None
            return True
        found = ALERT_LINE.match(line)
        if found:
            self.alert = found.group(1)
            return True
        return False

    def ready(self):
        return self.status == READY and self.computer_id not in (None, "------") and self.code not in (None, "----")

    def __repr__(self):
        return "HostState(id=%r, status=%r, rows=%r, alert=%r)" % (self.computer_id, self.status, self.rows,
                                                                   self.alert)


class ZuHost:
    """zu-host --ui=plain against the gateway, in the run's XDG folders, the
    virtual Mac's scenario named by ZU_VMAC_SCENARIO (none when `scenario`
    is None). `settings` are set in its store before it starts; by default
    the gateway and the relay as the only path ("disable_udp",
    "disable_local_tcp"). `arguments` follow "--ui=plain"; `environment`
    adds to the run's (DISPLAY, to share an X display); `descriptor_limit`
    sets its limit of open descriptors (soft and hard). Its output lines are
    collected on a thread as states (`states`, each with the line that made
    it); `text()` is its log file and standard error."""

    def __init__(self, directory, gateway, scenario, settings=None, arguments=(), environment=None,
                 descriptor_limit=None):
        program = host_program()
        if not program or not ntool_program():
            realservers.missing("ZU_HOST or NTOOL is not set")
        self.home = Home(directory)
        store = {"kQVAgentSettingGSURL1New": gateway.url + "/", "disable_udp": True, "disable_local_tcp": True}
        store.update(settings or {})
        for key, value in store.items():
            self.home.prefs_set(key, value)
        self.errors = os.path.join(directory, "host.err")
        self.state = HostState()
        self.states = []
        self.lines = []
        # Indexes in `lines` of the answers to "dump".
        self.dump_lines = set()
        self.first_log = None
        self.closed_status = None
        self._queue = queue.Queue()
        variables = dict(self.home.env)
        if scenario is not None:
            variables["ZU_VMAC_SCENARIO"] = scenario
        variables.update(environment or {})
        def limit():
            # The limit a desktop session gives its programs, in the host
            # alone.
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, descriptor_limit))

        with open(self.errors, "w") as errors:
            self.process = subprocess.Popen([program, "--ui=plain"] + list(arguments), stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=errors, text=True, env=variables,
                                            preexec_fn=limit if descriptor_limit else None)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            self._queue.put((time.monotonic(), line.rstrip("\n")))
        self._queue.put(None)

    def _take(self, entry):
        if entry is None:
            return
        self.state.time, line = entry
        self.lines.append(line)
        if self.state.take(line):
            self.states.append(self.state.copy())

    def _collect(self):
        while True:
            try:
                self._take(self._queue.get_nowait())
            except queue.Empty:
                return

    def latest(self):
        """What the windows show now (as far as the lines have come)."""
        self._collect()
        return self.state

    def wait_state(self, condition, seconds=10.0, since=None):
        """The first state, from the latest one (or index `since` of
        `states`) on, for which `condition(state)` holds; AssertionError
        after `seconds`."""
        deadline = time.monotonic() + seconds
        self._collect()
        start = since if since is not None else max(len(self.states) - 1, 0)
        while True:
            self._collect()
            for state in self.states[start:]:
                if condition(state):
                    return state
            start = len(self.states)
            left = deadline - time.monotonic()
            if left <= 0 or self.process.poll() is not None and self._queue.empty():
                raise AssertionError("the host's last lines: %r" % self.lines[-8:])
            try:
                self._take(self._queue.get(timeout=min(left, 0.1)))
            except queue.Empty:
                pass

    def ready(self, seconds=30.0):
        """The first state with the id, the code and "Ready for connection"."""
        state = self.wait_state(HostState.ready, seconds)
        if self.first_log is None and os.path.exists(self.home.log):
            # The start of the log, kept: a long run may rotate it away.
            with open(self.home.log, errors="replace") as file:
                self.first_log = file.read()
        return state

    def shown_now(self, seconds=10.0):
        """Everything the windows show now, as the "dump" command writes it
        (the plain lines leave out a change of a text that follows the time
        on its own, such as the informer's durations)."""
        self._collect()
        start = len(self.lines)
        self.command("dump")
        deadline = time.monotonic() + seconds
        while True:
            self._collect()
            for index in range(start, len(self.lines)):
                if self.lines[index].startswith("{"):
                    # What the windows show, the access code among it: not
                    # the host's own output.
                    self.dump_lines.add(index)
                    return json.loads(self.lines[index])
            start = len(self.lines)
            left = deadline - time.monotonic()
            if left <= 0 or self.process.poll() is not None and self._queue.empty():
                raise AssertionError("no dump; the host's last lines: %r" % self.lines[-8:])
            try:
                self._take(self._queue.get(timeout=min(left, 0.1)))
            except queue.Empty:
                pass

    def informer_rows_now(self):
        """The informer's rows as shown now, each a dictionary of its
        labels' texts by their names (m_durationLabel ...)."""
        rows = []
        for window in self.shown_now().get("windows", []):
            if window.get("id") != "QVAConnectionsInformer" or not window.get("visible"):
                continue
            for control in window.get("controls", []):
                for row in control.get("rows", []) or []:
                    rows.append({piece["id"]: piece.get("stringValue", piece.get("title"))
                                 for piece in row.get("controls", []) if "id" in piece})
        return rows

    def wait_informer_rows(self, condition, seconds=10.0):
        """The informer's rows as shown now, asked for again a few times a
        second until `condition(rows)` holds; AssertionError after
        `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            rows = self.informer_rows_now()
            if condition(rows):
                return rows
            if time.monotonic() > deadline:
                raise AssertionError("the informer's rows: %r" % rows)
            time.sleep(0.2)

    def rows(self, count, seconds=10.0):
        """The informer's rows once there are `count` of them."""
        return self.wait_state(lambda state: len(state.rows) == count, seconds).rows

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def close(self):
        """Quits as the menu does, answering "Disconnect all" should a
        viewer still be connected; answers the exit status (the same again
        once it has ended)."""
        if self.process.stdin.closed and self.process.poll() is not None:
            return self.closed_status
        try:
            # An alert showing refuses the quit until it is answered; the
            # quit question answered ends the host.
            for _ in range(3):
                self.command("quit")
                deadline = time.monotonic() + 30
                answered = False
                while self.process.poll() is None and time.monotonic() < deadline:
                    if self.latest().alert:
                        self.command("alert 1")
                        answered = True
                        break
                    time.sleep(0.05)
                if not answered or wait_for(lambda: self.process.poll() is not None, 10):
                    break
            self.process.stdin.close()
        except OSError:
            pass
        try:
            status = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            status = "did not end"
        self._reader.join(timeout=5)
        self._collect()
        self.process.stdout.close()
        self.closed_status = status
        return status

    def text(self):
        """Everything the host wrote besides its window lines: its log with
        the files it rotated out (oldest first; its start as it was once
        ready, in case it has been rotated away since), its errors, its
        output."""
        out = [self.first_log] if self.first_log else []
        rotated = []
        number = 1
        while os.path.exists("%s.%d" % (self.home.log, number)):
            rotated.insert(0, "%s.%d" % (self.home.log, number))
            number += 1
        for path in rotated + [self.home.log, self.errors]:
            if os.path.exists(path):
                with open(path, errors="replace") as file:
                    out.append(file.read())
        out += [line for index, line in enumerate(self.lines)
                if not line.startswith("[ui] ") and index not in self.dump_lines]
        return "\n".join(out)

    def resident_kib(self):
        """The process's resident memory (VmRSS) in KiB; None once it is gone."""
        usage = self.usage()
        return usage.resident_kib if usage else None

    def usage(self):
        """What the process holds now (resident memory, threads, open
        descriptors); None once it is gone."""
        return process_usage(self.process.pid)

    def shown(self):
        """The window lines, the access code taken out where the main window
        and the host's status line show it."""
        def masked(line):
            for pattern in (MAIN_LINE, STATUS_LINE):
                line = pattern.sub(lambda m: m.group(0).replace("Access code: " + m.group(2), "Access code: -"), line)
            return line

        return "\n".join(masked(line) for line in self.lines if line.startswith("[ui] "))
