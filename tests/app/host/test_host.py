"""The host program as its users and scripts meet it, out of process.

Each run gets its own XDG folders (settings, log, lock), plain output on a
pipe and, where it needs one, the loopback test gateway named in its store
with `ntool prefs-set`. The store is read back with plistlib. Processes that
pose as the product's full agent live in a PID namespace of their own, but
a namespace hides nothing from the one around it: every host started
meanwhile elsewhere on the machine would see them and refuse to start. That
test therefore runs only when ZU_HOST_ALONE is set, in a CTest entry that
runs alone.
"""

import base64
import hashlib
import json
import os
import plistlib
import re
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "viewer"))
import realservers  # noqa: E402

HOST = os.environ.get("ZU_HOST", "zu-host")
RELAUNCH = os.environ.get("ZU_RELAUNCH", "relaunch")
NTOOL = os.environ.get("NTOOL", "ntool")
SOURCE = os.environ.get("ZU_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
IDENTIFIER = os.environ.get("ZU_APP_IDENTIFIER", "org.zu.host")
APP_NAME = os.environ.get("ZU_APP_NAME", "Zu Host")
SHORT_VERSION = os.environ.get("ZU_APP_SHORT_VERSION", "1.0.0")
BUILD = os.environ.get("ZU_APP_BUILD", "1")
GATEWAY = os.path.join(SOURCE, "tests", "transport", "peers", "test_gateway.py")
PYTHON = "/usr/bin/python3"

# Two characters of the code alphabet (no 0, I, O, j, l, o), four digits.
CODE = re.compile(r"^[1-9A-HJ-NP-Za-ikmnp-z]{2}[0-9]{4}$")
# The main window's line: its fields, then its buttons ("[Preferences]").
MAIN = re.compile(r"^\[ui\] MainWindow \| Computer ID: (\S+) \| Access code: (\S+) \| Status: (.*?)(?: \| \[.*)?$")
# The end of a main-window line after its status.
BUTTONS = r"(?: \| \[.*)?$"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class Home:
    """Private XDG folders and the environment that points at them."""

    def __init__(self, test):
        self.directory = tempfile.TemporaryDirectory(prefix="zu-host-test-")
        test.addCleanup(self.directory.cleanup)
        root = self.directory.name
        self.env = dict(os.environ)
        self.env.pop("ZU_VMAC_SCENARIO", None)
        # The virtual desktop, also where the tests run in a person's X session.
        self.env.pop("DISPLAY", None)
        self.env["HOME"] = os.path.join(root, "home")
        for name in ("XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
            self.env[name] = os.path.join(root, name.lower())
        for folder in [self.env["HOME"]] + [self.env[n] for n in self.env if n.startswith("XDG_")]:
            os.makedirs(folder, mode=0o700, exist_ok=True)
        self.store = os.path.join(self.env["XDG_CONFIG_HOME"], IDENTIFIER, IDENTIFIER + ".plist")
        self.log = os.path.join(self.env["XDG_STATE_HOME"], IDENTIFIER, "agentQC.log")

    def prefs_set(self, key, value):
        subprocess.run([NTOOL, "prefs-set", key, json.dumps(value)], env=self.env, check=True,
                       stdout=subprocess.DEVNULL)

    def prefs_dump(self):
        """The store as ntool reads it (secrets redacted)."""
        output = subprocess.run([NTOOL, "prefs-dump"], env=self.env, check=True, stdout=subprocess.PIPE).stdout
        return json.loads(output)

    def stored(self):
        with open(self.store, "rb") as handle:
            return plistlib.load(handle)

    def log_text(self):
        with open(self.log, encoding="utf-8", errors="replace") as handle:
            return handle.read()


class Host:
    """One host process with plain output; lines are collected as they come."""

    def __init__(self, test, home, *arguments, stdin=subprocess.PIPE, prefix=()):
        self.process = subprocess.Popen([*prefix, HOST, "--ui=plain", *arguments], env=home.env, stdin=stdin,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        test.addCleanup(self.stop)
        self.condition = threading.Condition()
        self.lines = []
        self.errors = []
        for stream, into in ((self.process.stdout, self.lines), (self.process.stderr, self.errors)):
            threading.Thread(target=self._read, args=(stream, into), daemon=True).start()

    def _read(self, stream, into):
        for raw in stream:
            with self.condition:
                into.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.condition.notify_all()

    def line(self, pattern, seconds=30.0):
        """The first output line matching the pattern (a match object)."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + seconds
        with self.condition:
            while True:
                for text in self.lines:
                    found = regex.search(text)
                    if found:
                        return found
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self._pending()):
                    raise AssertionError("no line %r in:\n%s\nstderr:\n%s"
                                         % (pattern, "\n".join(self.lines), "\n".join(self.errors)))
                self.condition.wait(min(left, 0.1))

    def _pending(self):
        return self.process.stdout and not self.process.stdout.closed and self.process.poll() is None

    def send(self, text):
        self.process.stdin.write((text + "\n").encode())
        self.process.stdin.flush()

    def finish(self, seconds=30.0):
        try:
            code = self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("the host did not end:\n" + "\n".join(self.lines))
        time.sleep(0.05)  # the readers take the last lines
        return code

    def running(self):
        return self.process.poll() is None

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream:
                stream.close()


class Gateway:
    """The project's loopback test gateway, stopped by its process id."""

    def __init__(self, test, directory):
        self.port = free_port()
        self.log = os.path.join(directory, "gateway.jsonl")
        self.output_path = os.path.join(directory, "gateway.out")
        with open(self.output_path, "w") as output:
            self.process = subprocess.Popen([PYTHON, GATEWAY, str(self.port), self.log],
                                            stdout=output, stderr=subprocess.STDOUT)
        test.addCleanup(self.stop)
        wait_for(self._listening, realservers.PEER_START_SECONDS, "the test gateway")

    def _listening(self):
        # Its own line, not a connection: a port picked free may have been
        # taken by another program meanwhile, which would answer instead.
        with open(self.output_path) as output:
            return "test_gateway: listening on port %d" % self.port in output.read()

    def request(self, name):
        """The first request of that name the gateway logged."""
        with open(self.log) as log:
            for line in log:
                record = json.loads(line)
                if record["name"] == name:
                    return record
        raise AssertionError("no %s request" % name)

    def action(self, action):
        """Hands the next held "agentaction" this answer."""
        body = json.dumps({"action": action}).encode()
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as connection:
            connection.sendall(b"POST /_control HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                               b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
            answer = connection.recv(4096)
        assert b" 200 " in answer.split(b"\r\n", 1)[0], answer

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


class SlowRelay:
    """A TCP relay to a port that holds each new connection for a while
    before passing bytes both ways: the host then stays in its connecting
    state long enough for every draw to show it."""

    def __init__(self, test, port, delay):
        self.target, self.delay = port, delay
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        test.addCleanup(self.server.close)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return  # closed at the test's end
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        with client:
            time.sleep(self.delay)
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                return
            with upstream:
                pipes = [threading.Thread(target=self._pipe, args=ends, daemon=True)
                         for ends in ((client, upstream), (upstream, client))]
                for pipe in pipes:
                    pipe.start()
                for pipe in pipes:
                    pipe.join()

    @staticmethod
    def _pipe(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def library_name(path):
    """A library's file name without its folder and version: "libX11-xcb" for
    /usr/lib/x86_64-linux-gnu/libX11-xcb.so.1.0.0."""
    return os.path.basename(path).split(".so")[0]


def linked_for_the_sanitizer(program):
    """By name, the libraries a ThreadSanitizer build links into every
    program only so that the sanitizer names their frames (scripts/tsan:
    libpulse), and those they bring in; none for a program built otherwise.
    There they are loaded from the start, whatever the program opens."""
    listed = subprocess.run(["ldd", program], capture_output=True, text=True, timeout=60).stdout
    pulse = re.search(r"\slibpulse\.so\.\d+ => (\S+)", listed)
    if "libtsan.so" not in listed or not pulse:
        return set()
    brought = subprocess.run(["ldd", pulse.group(1)], capture_output=True, text=True, timeout=60).stdout
    return {"libpulse"} | {library_name(line.split()[0]) for line in brought.splitlines() if ".so" in line}


def pid_namespace_prefix():
    """The command that runs a program in a PID namespace with its own /proc,
    or None when this machine allows none."""
    for prefix in (["unshare", "--pid", "--fork", "--mount-proc"],
                   ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc"]):
        try:
            if subprocess.run(prefix + ["true"], capture_output=True, timeout=10).returncode == 0:
                return prefix
        except (OSError, subprocess.TimeoutExpired):
            pass
    return None


# Inside the namespace: starts processes under a name (the kernel's short
# name, set with prctl), then the host with this process's standard streams,
# and ends with the host's status. Leaving the namespace ends the rest.
POSERS = r"""
import ctypes, subprocess, sys
count, name, command = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
poser = ("import ctypes, sys, time\n"
         "ctypes.CDLL(None).prctl(15, sys.argv[1].encode(), 0, 0, 0)\n"
         "print('named', flush=True)\n"
         "time.sleep(600)\n")
posers = [subprocess.Popen([sys.executable, "-c", poser, name], stdout=subprocess.PIPE) for _ in range(count)]
for process in posers:
    process.stdout.readline()
sys.exit(subprocess.call(command))
"""


class HostTest(unittest.TestCase):
    def setUp(self):
        self.home = Home(self)

    def no_gateway_in_store(self):
        """A gateway nobody listens on: refused at once, no name to resolve."""
        self.home.prefs_set("kQVAgentSettingGSURL1New", "http://127.0.0.1:%d/" % free_port())

    def gateway_in_store(self, delay=0.0):
        gateway = Gateway(self, self.home.directory.name)
        port = SlowRelay(self, gateway.port, delay).port if delay else gateway.port
        self.home.prefs_set("kQVAgentSettingGSURL1New", "http://127.0.0.1:%d/" % port)
        return gateway

    def test_connects_shows_id_and_code_and_keeps_them(self):
        gateway = self.gateway_in_store(delay=0.5)
        host = Host(self, self.home)
        host.line(r"^\[ui\] MainWindow \| .*Status: Connecting\.\.\." + BUTTONS)
        ready = host.line(r"^\[ui\] MainWindow \| .*Status: Ready for connection" + BUTTONS)
        computer_id, code, _ = MAIN.match(ready.group(0)).groups()
        self.assertEqual(computer_id, "123456789")
        self.assertRegex(code, CODE)

        # Registered as this product and version, under the software device
        # uid, which the device information carries as well.
        register = gateway.request("register")["params"]
        self.assertEqual(register["product_id"], IDENTIFIER)
        self.assertEqual(register["product_version"], "%s (%s)" % (SHORT_VERSION, BUILD))
        self.assertEqual(register["deviceuid"], register["deviceinfodict"]["deviceuidsw"])

        # The code reached the owner-only store in its stored form.
        self.assertEqual(stat.S_IMODE(os.stat(self.home.store).st_mode), 0o600)
        stored = self.home.stored()
        self.assertEqual(stored["kQVAgentAccessCodeMode"], 0)
        self.assertEqual(base64.b64decode(stored["kQVAgentAccessCodeCrypted"]).decode(), code)

        # A setting the gateway pushes is saved at once.
        gateway.action({"status": 0, "msgtype": "update_settings", "settings": {"disable_hw_h264": True}})
        wait_for(lambda: self.home.stored().get("disable_hw_h264") is True, 15, "the pushed setting in the store")

        # The log holds the settings without any secret, in its columns.
        log = self.home.log_text()
        self.assertIn("settings:", log)
        self.assertIn("<REDACTED>", log)
        for secret in (code, base64.b64encode(code.encode()).decode()):
            self.assertNotIn(secret, log)
        self.assertRegex(log, r"(?m)^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [0-9a-f]{8} \[AppDelegate {5}\] "
                              r"\[[0-9a-f]+\] applicationDidFinishLaunching:\.$")

        # Ctrl-C without clients: no question, an orderly end.
        host.process.send_signal(signal.SIGINT)
        self.assertEqual(host.finish(), 0)
        log = self.home.log_text()
        steps = [log.find(text) for text in ("applicationShouldTerminate:.", "applicationWillTerminate:.",
                                             "agent is stopping", "agent stopped")]
        self.assertNotIn(-1, steps, log[-3000:])
        self.assertEqual(steps, sorted(steps))
        self.assertFalse([line for line in host.lines if "[ui] alert" in line])
        self.assertTrue(any(line.endswith("application terminated.") for line in host.lines), host.lines)
        self.assertTrue(any(line.endswith("] UI starting...") for line in host.errors), host.errors)
        self.assertTrue(any(line.endswith("] UI init done.") for line in host.errors), host.errors)

    def test_without_a_gateway_there_is_no_connection_and_every_end_is_clean(self):
        # Ctrl-C and the quit command ask first (nobody is connected: no
        # question); SIGTERM and SIGHUP end without asking.
        for ending in ("quit", signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(ending=str(ending)):
                self.home = Home(self)
                self.no_gateway_in_store()
                host = Host(self, self.home)
                host.line(r"^\[ui\] MainWindow \| Computer ID: ------ \| Access code: ---- \| Status: No connection"
                          + BUTTONS)
                if ending == "quit":
                    host.send("quit")
                else:
                    host.process.send_signal(ending)
                self.assertEqual(host.finish(), 0, "\n".join(host.errors))
                self.assertIn("agent stopped", self.home.log_text())

    def test_options_are_checked_before_anything_starts(self):
        # A bad option is named, with the usage, and nothing of the host
        # starts: no store, no log, no lock; --help says what each does.
        cases = [(["--frobnicate"], "zu-host: unknown option --frobnicate"),
                 (["--desktop=foo"], "zu-host: unknown desktop foo: choose gnome, x11 or virtual"),
                 (["--ui=bogus"], "zu-host: unknown ui bogus: choose tty, plain or none"),
                 (["--ui=plain", "extra"], "zu-host: unexpected argument extra")]
        for arguments, said in cases:
            with self.subTest(arguments=arguments):
                home = Home(self)
                done = subprocess.run([HOST] + arguments, env=home.env, capture_output=True, text=True,
                                      timeout=60)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stderr.splitlines()[:2],
                                 [said, "usage: zu-host [--ui=tty|plain|none] [--desktop=gnome|x11|virtual] [--dc NAME] "
                                        "[--appcast=URL]"])
                self.assertEqual(done.stdout, "")
                made = [os.path.join(folder, name) for folder, _, names in os.walk(home.directory.name)
                        for name in names]
                self.assertEqual(made, [])
        done = subprocess.run([HOST, "--help"], env=Home(self).env, capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        for option in ("--ui=NAME", "--desktop=NAME", "--dc NAME", "--appcast=URL", "-h, --help"):
            self.assertRegex(done.stdout, r"(?m)^  " + re.escape(option) + " +\\S", option)

    def test_output_nobody_reads_does_not_stop_the_host(self):
        # The host's plain output goes to a pipe nobody reads; thousands of
        # snapshots fill it many times over. The main loop, which carries
        # the agent, still answers: quit ends the host at once.
        self.home = Home(self)
        self.no_gateway_in_store()
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        process = subprocess.Popen([HOST, "--ui=plain"], env=self.home.env, stdin=subprocess.PIPE,
                                   stdout=writer, stderr=subprocess.DEVNULL)
        os.close(writer)
        try:
            wait_for(lambda: os.path.exists(self.home.log) and "agent is starting" in self.home.log_text(), 30,
                     "the host to start")
            process.stdin.write(b"dump\n" * 3000)
            process.stdin.write(b"quit\n")
            process.stdin.flush()
            # The sanitized host renders the 3,000 snapshots in about 6 s on
            # a busy machine; a host that blocked on the pipe never ends.
            self.assertEqual(process.wait(90), 0)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdin.close()
        # What the pipe took is whole lines.
        os.set_blocking(reader, False)
        taken = b""
        while True:
            try:
                chunk = os.read(reader, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            taken += chunk
        # The host's status line comes first, then its main window's.
        self.assertTrue(taken.startswith(b"[ui] status | Computer ID: "), taken[:200])
        self.assertIn(b"\n[ui] MainWindow | ", taken[:400])
        # Every line the pipe took whole is a line of the renderer's. The
        # host ended with the pipe full and its reader gone, so the last
        # line may be cut where the pipe had no more room; it is the start
        # of a line all the same, never pieces of two.
        lines = taken.split(b"\n")
        for line in lines[:-1]:
            if line.startswith(b"{"):
                json.loads(line)  # a whole dump
            else:
                self.assertTrue(line.startswith(b"[ui] "), line[:200])
        tail = lines[-1]
        self.assertTrue(tail == b"" or tail.startswith(b"[ui] ") or tail.startswith(b"{\""), tail[:200])

    def test_the_permissions_dialog_opens_only_for_what_remote_control_needs(self):
        cases = [
            ({"permissions": {"screenRecording": False}}, "perms: screen 0, ax 1, mic 1, disk 1.", True),
            ({"permissions": {"fullDiskAccess": False}}, "perms: screen 1, ax 1, mic 1, disk 0.", False),
        ]
        for scenario, line, shown in cases:
            with self.subTest(scenario=scenario):
                self.home = Home(self)
                self.no_gateway_in_store()
                path = os.path.join(self.home.directory.name, "scenario.json")
                with open(path, "w") as handle:
                    json.dump(scenario, handle)
                self.home.env["ZU_VMAC_SCENARIO"] = path
                host = Host(self, self.home)
                host.line(r"Status: No connection" + BUTTONS)
                wait_for(lambda: line in self.home.log_text(), 15, "the permissions line")
                if shown:
                    # Quick-connect rows only; Ignore closes it.
                    dialog = host.line(r"^\[ui\] PermissionsDialog \| .*$").group(0)
                    self.assertIn("[Request Screen Recording permission]", dialog)
                    self.assertNotIn("Full Disk Access", dialog)
                    self.assertIn("[Ignore]", dialog)
                    self.assertIn("| Learn more about the required system permissions for remote desktop features",
                                  dialog)
                    host.send("click PermissionsDialog m_ignoreButton")
                    host.line(r"^\[ui\] PermissionsDialog closed$")
                host.send("quit")
                self.assertEqual(host.finish(), 0)
                self.assertEqual(any("PermissionsDialog" in text for text in host.lines), shown)

    def store_when(self, key, value):
        """The store as ntool dumps it, once it holds the value."""
        def check():
            dump = self.home.prefs_dump()
            return dump if dump.get(key) == value else None
        return wait_for(check, 15, "%s = %r in the store" % (key, value))

    def test_the_settings_window_writes_the_access_code_choice_to_the_store(self):
        self.no_gateway_in_store()
        host = Host(self, self.home)
        host.line(r"Status: No connection" + BUTTONS)
        first = wait_for(lambda: self.home.stored().get("kQVAgentAccessCodeCrypted") if os.path.exists(self.home.store)
                         else None, 15, "the code made at start in the store")
        host.send("click MainWindow m_settingsButton")
        window = host.line(r"^\[ui\] SettingsEditor \| .*$").group(0)
        self.assertIn("Auto-generated code", window)
        self.assertIn("Custom access code", window)

        # A custom code: masked on the screen, hashed in the store.
        host.send("click SettingsEditor m_accessCodeCustomButton")
        host.send("type SettingsEditor m_accessCodeCustomField Zq12")
        host.line("\u2022{4}")
        host.send("click SettingsEditor m_accessCodeCustomSetButton")
        dump = self.store_when("kQVAgentAccessCodeMode", 1)
        self.assertEqual(dump["kQVAgentAccessCodeHash"], "<REDACTED>")
        self.assertEqual(self.home.stored()["kQVAgentAccessCodeHash"],
                         hashlib.pbkdf2_hmac("sha256", b"Zq12", b"quivertoadsy", 5000).hex())

        # Back to a generated code: written at once with the lifetime shown,
        # and the agent makes a new code for it, which the store keeps.
        host.send("click SettingsEditor m_accessCodeAutoButton")
        dump = self.store_when("kQVAgentAccessCodeMode", 0)
        self.assertEqual(dump["kQVAgentAccessCodeExpirationTimeout"], 21600)
        renewed = self.home.stored()["kQVAgentAccessCodeCrypted"]
        self.assertNotEqual(renewed, first)
        self.assertRegex(base64.b64decode(renewed).decode(), CODE)

        host.send("quit")
        self.assertEqual(host.finish(), 0)
        log = self.home.log_text()
        self.assertIn("action: access code custom field set.", log)
        self.assertNotIn("Zq12", log)
        self.assertNotIn("Zq12", "\n".join(host.lines))

    def test_a_second_instance_refuses_and_the_first_runs_on(self):
        self.no_gateway_in_store()
        first = Host(self, self.home)
        first.line(r"Status: No connection" + BUTTONS)
        second = Host(self, self.home)
        second.line(r"^\[ui\] alert \| %s is already started \| You may have only one instance of %s\. \| 1=Quit$"
                    % (re.escape(APP_NAME), re.escape(APP_NAME)))
        second.send("alert 1")
        self.assertEqual(second.finish(), 1)
        self.assertFalse([line for line in second.lines if "MainWindow" in line])
        # Refused before its log file opened: the log tells of one start.
        self.assertEqual(self.home.log_text().count("applicationDidFinishLaunching:."), 1)
        self.assertTrue(first.running())
        first.send("quit")
        self.assertEqual(first.finish(), 0)

    def test_a_start_registers_each_class_once(self):
        # Without a renderer the log goes to standard output from its first
        # line on, the class factory's registrations included: none of them
        # is refused as registered already.
        self.no_gateway_in_store()
        process = subprocess.Popen([HOST, "--ui=none"], env=self.home.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        output = []
        reader = threading.Thread(target=lambda: output.extend(process.stdout), daemon=True)
        reader.start()
        try:
            wait_for(lambda: os.path.exists(self.home.log) and "agent is starting" in self.home.log_text(), 30,
                     "the agent's start")
        finally:
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(30), 0)
            reader.join(10)
            process.stdout.close()
            process.stderr.close()
        text = b"".join(output).decode("utf-8", "replace")
        self.assertIn("agent is starting", text)
        for source in (text, self.home.log_text()):
            self.assertEqual([line for line in source.splitlines() if "ALREADY REGISTERED" in line], [])

    def test_an_idle_host_and_the_tool_load_no_codec_library(self):
        # libavcodec (and the hundred libraries it brings in) is loaded by
        # the first AAC encoder or H.264 decoder, libpulse by the X session's
        # sound, GIO and PipeWire with the GNOME desktop's module, libXss by
        # the first viewer on an X display: never at start. The tool links
        # no desktop, so no X library either. A ThreadSanitizer build links
        # libpulse and what it needs into every program, for the sanitizer's
        # sake: there those are left out, and the others still judged.
        self.gateway_in_store()
        host = Host(self, self.home)
        host.line(r"^\[ui\] MainWindow \| .*Status: Ready for connection" + BUTTONS)
        with open("/proc/%d/maps" % host.process.pid, encoding="utf-8", errors="replace") as handle:
            fields = [line.split(None, 5) for line in handle.read().splitlines()]
        mapped = {library_name(field[5]) for field in fields if len(field) == 6 and ".so" in field[5]}
        self.assertIn("libc", mapped)
        mapped -= linked_for_the_sanitizer(HOST)
        # Nor fonts, pictures, Opus, OpenCL, the public suffix list or ICU,
        # each opened by its first use.
        for library in ("libavcodec", "libavutil", "libpulse", "libzu-gnome", "libgio-2.0", "libglib-2.0",
                        "libpipewire-0.3", "libXss", "libfreetype", "libpng16", "libjpeg", "libopus", "libOpenCL",
                        "libpsl", "libicuuc", "libicui18n"):
            self.assertNotIn(library, mapped)
        host.send("quit")
        self.assertEqual(host.finish(), 0)

        env = dict(self.home.env, LD_DEBUG="libs")
        tool = subprocess.run([NTOOL, "json-format"], env=env, input=b"[]", stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=True)
        self.assertEqual(tool.stdout.strip(), b"[]")
        loaded = {library_name(name) for name in re.findall(r"find library=(\S+)", tool.stderr.decode("utf-8",
                                                                                                     "replace"))}
        self.assertIn("libc", loaded)
        loaded -= linked_for_the_sanitizer(NTOOL)
        # Nor the libraries only some commands use, each opened by its first
        # use: fonts, pictures, Opus, OpenCL, the public suffix list, ICU,
        # OpenSSL. (The host digests its hardware's facts with OpenSSL as it
        # starts: it has OpenSSL loaded by then.)
        for library in ("libavcodec", "libpulse", "libgio-2.0", "libglib-2.0", "libpipewire", "libX11", "libXss",
                        "libxkbcommon", "libfreetype", "libbrotlidec", "libpng16", "libjpeg", "libopus", "libOpenCL",
                        "libpsl", "libidn2", "libunistring", "libicuuc", "libicui18n", "libicudata", "libssl",
                        "libcrypto"):
            self.assertEqual([name for name in loaded if name.startswith(library)], [], library)

    def test_the_gnome_desktop_comes_from_its_module_beside_the_host(self):
        # The module is opened only for the GNOME desktop, from the host's
        # own folder: on a session bus without mutter its refusal (which
        # only the module's code can give) reaches the person; a host
        # without the module beside it says which file it missed.
        folder = tempfile.mkdtemp(prefix="zu-host-gnome-")
        bus_address = "unix:path=" + os.path.join(folder, "bus")
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_address],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A host alone in a folder of its own: a hard link (the kernel names
        # the link it was started by as the program), in the build's folder
        # so that it is on the same file system.
        alone = tempfile.mkdtemp(prefix="zu-host-alone-", dir=os.path.dirname(os.path.abspath(HOST)))
        try:
            wait_for(lambda: os.path.exists(os.path.join(folder, "bus")), 10, "the session bus")
            lonely_host = os.path.join(alone, "zu-host")
            os.link(HOST, lonely_host)
            cases = [(HOST, "zu-host: cannot share this Wayland session's screen: the session bus offers no "
                            "org.gnome.Mutter.RemoteDesktop"),
                     (lonely_host, "zu-host: cannot share this Wayland session's screen: the GNOME back end cannot "
                                   "be loaded: " + os.path.join(alone, "libzu-gnome.so") + ": cannot open shared "
                                   "object file")]
            for program, said in cases:
                with self.subTest(program=program):
                    env = dict(Home(self).env, DBUS_SESSION_BUS_ADDRESS=bus_address, XDG_SESSION_TYPE="wayland")
                    done = subprocess.run([program, "--ui=none", "--desktop=gnome"], env=env, capture_output=True,
                                          text=True, timeout=60)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn(said, done.stderr)
        finally:
            bus.terminate()
            bus.wait(10)
            for path in (alone, folder):
                for name in os.listdir(path):
                    os.remove(os.path.join(path, name))
                os.rmdir(path)

    def test_gnome_on_an_x_display_without_a_session_bus_starts_no_bus(self):
        # An X session that names no session bus (no DBUS_SESSION_BUS_ADDRESS,
        # no bus in the runtime folder): GIO would start one of its own
        # through the X display (dbus-launch --autolaunch), which would
        # outlive the host. The host says there is none and refuses. A list
        # that names a bus and also asks for one to be started is asked on
        # the bus it names (a private one here, without mutter), and starts
        # none either.
        import select
        import shutil
        if not shutil.which("Xvfb"):
            realservers.missing("Xvfb missing")
        read_end, write_end = os.pipe()
        folder = tempfile.mkdtemp(prefix="zu-host-nobus-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "xvfb.out"), "w") as output:
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "640x480x24", "-nolisten",
                                     "tcp"], pass_fds=(write_end,), stdout=output, stderr=subprocess.STDOUT)
        os.close(write_end)
        self.addCleanup(xvfb.wait, 10)
        self.addCleanup(xvfb.terminate)
        number = b""
        deadline = time.monotonic() + 60
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            if not select.select([read_end], [], [], 1)[0]:
                continue
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        self.assertTrue(number.endswith(b"\n"), "Xvfb did not come up")
        display = ":" + number.decode().strip()

        self.addCleanup(realservers.stop_message_buses, display)
        bus_address = "unix:path=" + os.path.join(folder, "bus")
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_address],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(bus.wait, 10)
        self.addCleanup(bus.terminate)
        wait_for(lambda: os.path.exists(os.path.join(folder, "bus")), 10, "the session bus")
        no_mutter = "the session bus offers no org.gnome.Mutter.RemoteDesktop"
        cases = [(None, "the session has no session bus (DBUS_SESSION_BUS_ADDRESS is not set and XDG_RUNTIME_DIR "
                        "holds no bus)"),
                 ("autolaunch:", "the session names no bus of its own (DBUS_SESSION_BUS_ADDRESS asks for one to be "
                                 "started)"),
                 (bus_address + ";autolaunch:", no_mutter),
                 ("autolaunch:;" + bus_address, no_mutter)]
        for address, said in cases:
            with self.subTest(address=address):
                env = Home(self).env
                env.pop("DBUS_SESSION_BUS_ADDRESS", None)
                if address:
                    env["DBUS_SESSION_BUS_ADDRESS"] = address
                env.update(DISPLAY=display, XDG_SESSION_TYPE="x11")
                done = subprocess.run([HOST, "--ui=none", "--desktop=gnome"], env=env, capture_output=True,
                                      text=True, timeout=60)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn("zu-host: cannot share a GNOME session's screen: " + said, done.stderr)
                self.assertEqual(realservers.message_buses(display), [])

    def test_instances_started_together_leave_exactly_one(self):
        self.no_gateway_in_store()
        for round_number in range(2):
            with self.subTest(round=round_number):
                hosts = [Host(self, self.home, stdin=subprocess.DEVNULL) for _ in range(3)]
                try:
                    wait_for(lambda: sum(not host.running() for host in hosts) == 2, 30, "two hosts to give up")
                    time.sleep(0.5)
                    runners = [host for host in hosts if host.running()]
                    self.assertEqual(len(runners), 1)
                    for host in hosts:
                        if host is not runners[0]:
                            self.assertEqual(host.finish(), 1)
                            # Answered at once (nobody to ask), still shown.
                            host.line(r"^\[ui\] alert \| .* is already started \|")
                    runners[0].line(r"Status: No connection" + BUTTONS)
                    runners[0].process.send_signal(signal.SIGINT)
                    self.assertEqual(runners[0].finish(), 0)
                finally:
                    for host in hosts:
                        host.stop()

    @unittest.skipUnless(os.environ.get("ZU_HOST_ALONE"), "runs only alone: other hosts would see the posers")
    def test_the_full_agent_is_not_run_beside(self):
        prefix = pid_namespace_prefix()
        if not prefix:
            realservers.missing("no PID namespace can be made here")
        cases = [
            ("QVAgentService", 1, "Quovari Agent"),
            # Longer than the kernel keeps of a name: still found.
            ("MSNDAgentService", 1, "Morvane Sundrell Agent"),
            # Two of a name are not the full agent.
            ("QVAgentService", 2, None),
        ]
        for name, count, shown in cases:
            with self.subTest(name=name, count=count):
                self.home = Home(self)
                if not shown:
                    self.no_gateway_in_store()
                host = Host(self, self.home, prefix=prefix + [PYTHON, "-c", POSERS, str(count), name])
                if not shown:
                    host.line(r"Status: No connection" + BUTTONS)
                    host.send("quit")
                    self.assertEqual(host.finish(), 0)
                    continue
                host.line(r"^\[ui\] alert \| {0} Installed \| The {0} is already installed\. Use the {0} instead of "
                          r"{1} to give remote access to this computer\. \| 1=Quit$"
                          .format(re.escape(shown), re.escape(APP_NAME)))
                host.send("alert 1")
                self.assertEqual(host.finish(), 1)
                # Nothing else started: no log file, no store.
                self.assertFalse(os.path.exists(self.home.log))
                self.assertFalse(os.path.exists(self.home.store))


class RelaunchTest(unittest.TestCase):
    """The tool that starts the host again once the old one has ended."""

    def run_relaunch(self, *arguments, seconds=10):
        return subprocess.run([RELAUNCH, *arguments], capture_output=True, timeout=seconds)

    def test_starts_the_program_once_the_process_has_ended(self):
        with tempfile.TemporaryDirectory() as directory:
            mark = os.path.join(directory, "started")
            # The tool's parent is the process it waits for, as when the host
            # starts it: the shell ends 0.5 s later.
            started = time.monotonic()
            shell = subprocess.Popen(["/bin/sh", "-c", '"$0" $$ /bin/sh -c "date +%s.%N > $1" "x" "$1" & sleep 0.5',
                                      RELAUNCH, mark])
            shell.wait(10)
            ended = time.monotonic()
            wait_for(lambda: os.path.exists(mark) and os.path.getsize(mark) > 0, 10, "the relaunched program")
            with open(mark) as handle:
                launched = float(handle.read())
            self.assertGreaterEqual(ended - started, 0.5)
            # Started after the shell's end, not before.
            self.assertGreaterEqual(launched, time.time() - (time.monotonic() - ended) - 0.05)

    def test_a_process_already_gone_and_bad_arguments(self):
        # Above the kernel's highest process id: no process has it.
        gone = str(4194304 + 1)
        result = self.run_relaunch(gone, "/bin/echo", "again")
        self.assertEqual((result.returncode, result.stdout), (0, b"again\n"))
        for arguments, code in ((["12x", "/bin/true"], 2), (["0", "/bin/true"], 2), (["1"], 2),
                                (["99999999999", "/bin/true"], 2),
                                ([gone, "/no/such/program"], 127)):
            with self.subTest(arguments=arguments):
                self.assertEqual(self.run_relaunch(*arguments).returncode, code)


if __name__ == "__main__":
    unittest.main()
