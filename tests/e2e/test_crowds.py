"""Crowds that know only the computer id, or reach a direct listener, against
the host program under the 1,024-descriptor limit of a desktop session: the
viewer with the access code still gets in, and the host stays well under
its limit, its descriptors and threads read from /proc meanwhile.

  - Paths that say nothing through the gateway: 2,000 requests of one viewer
    identity that never comes to the tunnel service, paths of another
    identity that reach the host and say nothing, then a hundred
    identities with a request each.
  - 2,000 connections to the direct TCP port from one address that say
    nothing; a direct viewer from another address still gets its hello.
  - 2,000 viewers that ask the person at the host for approval and leave at
    once, and some that ask and stay until their request expires (the
    host's approval interval is shortened through the virtual Mac's
    scenario): every dialog closes with its request, and the host's
    descriptors come back to where they were.
  - Silent direct connections from nine addresses and a colleague's path
    the host closes among them, the host quitting right after: its log
    accounts for every connection by address and names the colleague."""

import os
import re
import select
import socket
import sys
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2ecase  # noqa: E402
import e2ehost  # noqa: E402
import qvprelay  # noqa: E402
import qvpviewer  # noqa: E402

# The limit a desktop session gives its programs.
DESCRIPTOR_LIMIT = 1024
# What the host may hold beyond its figures before a crowd: the paths not
# yet admitted that it keeps (at most 64, each a few descriptors and a
# thread or two), the admitted viewer, room for a busy machine. Far below
# the limit, which the crowds reached within seconds before they were
# bounded.
DESCRIPTOR_ROOM = 400
THREAD_ROOM = 300
# What the host may hold once the requests are over beyond what it held
# before: a connection or two more of its pool to the gateway (a socket and
# its wake pipe each).
AFTER_ROOM = 8
# Paths the host keeps per party until they are admitted.
PER_PARTY = 8
# A technician on a slow link: each of his steps this late (and behind the
# crowd's progress); and how long he waits for any answer (as long as a
# busy machine needs).
STEP_DELAY = 0.2
TECHNICIAN_SECONDS = 60.0
# How long the crowd may make no progress before a row fails.
CROWD_STALL_SECONDS = 120.0
# Admitted viewers the host keeps per identity and in all, and the code of
# a viewer beyond them.
ADMITTED_PER_PARTY = 4
ADMITTED = 16
SESSION_LIMIT = -10138
# Silent connections of the log's crowd, and the log each may cost: each
# wrote about 1,800 bytes before its lines were counted.
CROWD_LOGGED = 3000
LOGGED_BYTES_PER_CONNECTION = 100
ASK = 3
DENIED = -5
EXPIRED = -3


def closed_by_host(sock):
    """Whether the other end has closed the connection (without waiting:
    a socket with a time-out would wait for it in recv)."""
    try:
        readable, _, _ = select.select([sock], [], [], 0)
        return bool(readable) and sock.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def open_paths(paths):
    """The relay paths made that the host has not closed."""
    return [path for path in paths if path and path.sock and not closed_by_host(path.sock)]


def descriptor_kinds(pid):
    """What the process's descriptors are, for a failure's message: each
    file's path, or a socket with its local and remote TCP ports."""
    ports = {}
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as lines:
                next(lines)
                for line in lines:
                    fields = line.split()
                    local, remote, inode = fields[1], fields[2], fields[9]
                    ports[inode] = "tcp %d->%d" % (int(local.split(":")[1], 16), int(remote.split(":")[1], 16))
        except OSError:
            pass
    kinds = []
    folder = "/proc/%d/fd" % pid
    for name in sorted(os.listdir(folder), key=int):
        try:
            target = os.readlink(os.path.join(folder, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            target = ports.get(target[8:-1], target)
        kinds.append(target)
    return kinds


def log_paths(host):
    """The host's log and the files rotated out of it, oldest first."""
    paths = []
    number = 1
    while os.path.exists("%s.%d" % (host.home.log, number)):
        paths.insert(0, "%s.%d" % (host.home.log, number))
        number += 1
    return paths + [host.home.log]


def read_log(host):
    """The text of the host's log files, oldest first."""
    text = ""
    for path in log_paths(host):
        with open(path, errors="replace") as file:
            text += file.read()
    return text


class Sampler:
    """The most descriptors and threads the host held while it ran, read
    from /proc every 20 ms on a thread of its own."""

    def __init__(self, host):
        self.host = host
        self.most_descriptors = 0
        self.most_threads = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            usage = self.host.usage()
            if usage:
                self.most_descriptors = max(self.most_descriptors, usage.descriptors)
                self.most_threads = max(self.most_threads, usage.threads)
            self._stop.wait(0.02)

    def stop(self, name, before):
        """Stops sampling and prints the figures (for a run's report,
        whatever its outcome)."""
        self._stop.set()
        self._thread.join()
        print("\n%s: before %d descriptors, %d threads; at most %d and %d meanwhile (limit %d)" % (
            name, before.descriptors, before.threads, self.most_descriptors, self.most_threads, DESCRIPTOR_LIMIT),
            file=sys.stderr)
        return self


class CrowdCase(e2ecase.HostRunCase):
    descriptor_limit = DESCRIPTOR_LIMIT
    secrets_checked = 300

    def settled_usage(self, seconds=30.0, above=None):
        """The host's usage once it holds no more than `above` descriptors
        (when given), else now."""
        deadline = time.monotonic() + seconds
        usage = self.host.usage()
        while above is not None and usage.descriptors > above and time.monotonic() < deadline:
            time.sleep(0.1)
            usage = self.host.usage()
        return usage

    def admit_with_code(self, machineuid):
        """A viewer with the code over a new relay path: admitted."""
        viewer = self.connect(machineuid)
        viewer.hello()
        result, token = viewer.authenticate(self.code)
        if token:
            self.secrets.append(token)
        self.assertEqual(result, 0)
        self.assertEqual(viewer.start_encryption(key=viewer.grant.key), 0)
        return viewer

    def try_admit(self, machineuid):
        """admit_with_code; None when admitted, else what went wrong."""
        try:
            viewer = self.admit_with_code(machineuid)
        except (AssertionError, OSError, qvprelay.RelayError, qvpviewer.ConnectionClosed,
                qvpviewer.ProtocolError) as failure:
            return repr(failure)
        viewer.close()
        self.viewers.remove(viewer)
        return None

    def assert_within(self, sampler, before):
        self.assertLess(sampler.most_descriptors, before.descriptors + DESCRIPTOR_ROOM,
                        "descriptors: %d before, at most %d meanwhile" % (before.descriptors,
                                                                         sampler.most_descriptors))
        self.assertLess(sampler.most_threads, before.threads + THREAD_ROOM,
                        "threads: %d before, at most %d meanwhile" % (before.threads, sampler.most_threads))

    def assert_log_clean(self):
        text = self.host.text()
        self.assertNotIn("error opening system RNG", text)
        self.assertNotIn("localAccept fail", text)


class DirectListenerCase(CrowdCase):
    """A run whose host also listens for direct TCP viewers."""

    @classmethod
    def setUpClass(cls):
        # The direct TCP listener, in the settings the gateway pushes (this
        # edition's store keeps none of them).
        cls.direct = {"enable_direct_connections": True, "allow_direct_koba_rc": True, "allow_direct_tcp": True}
        super().setUpClass()
        try:
            # A port found free may be taken by another program before the
            # host binds it: then the settings come again with another.
            for _ in range(5):
                cls.direct["direct_port"] = e2ehost.free_port()
                cls.gateway.control({"action": {"status": 0, "msgtype": "update_settings",
                                                "settings": cls.direct}})
                port = cls.direct["direct_port"]
                outcomes = ("starting local TCP server at 0.0.0.0:%d" % port, "local tcp port %d already in use" % port)

                def told():
                    text = cls.host.text()
                    return any(outcome in text for outcome in outcomes)
                e2ehost.wait_for(told, 60.0, 0.2)
                if outcomes[0] in cls.host.text():
                    break
            else:
                raise AssertionError("the host did not listen: %r" % cls.host.text()[-2000:])
        except BaseException:
            cls.stop_run()
            raise

    def request(self, machineuid):
        """The gateway's grant for a path of `machineuid`; nobody comes. A
        request the test gateway itself drops (its connection reset on a
        busy machine) is sent again: the crowd is the host's to bear."""
        for attempt in range(3):
            try:
                return qvprelay.request_connection(self.gateway.url, self.computer_id, machineuid)
            except qvprelay.RelayError as failure:
                if "no answer from the gateway" not in str(failure) or attempt == 2:
                    raise
                time.sleep(0.1)

    def silent_relay(self, machineuid, seconds):
        """A relay path that reaches the host and says nothing; None when the
        host does not come within `seconds`."""
        try:
            grant, path = qvprelay.connect(self.gateway.url, self.computer_id, machineuid, timeout=seconds)
        except (qvprelay.RelayError, OSError):
            return None
        self.secrets.extend([grant.token, grant.ticket, grant.key])
        return path

    def polled(self, stall=120.0):
        """Whether the host took every action the gateway queued, however
        long a busy machine makes that take: false only when it took none
        for `stall` seconds (a host that stopped taking them)."""
        waiting = self.gateway.actions_waiting()
        moved = time.monotonic()
        while waiting:
            time.sleep(0.2)
            now = self.gateway.actions_waiting()
            if now < waiting:
                moved = time.monotonic()
            elif time.monotonic() - moved > stall:
                print("\nthe host took no action for %.0f s, %d waiting" % (stall, now), file=sys.stderr)
                return False
            waiting = now
        return True


class SilentPathsTest(DirectListenerCase):

    def test_silent_gateway_paths_leave_room_for_the_code(self):
        before = self.host.usage()
        sampler = Sampler(self.host)
        relays = []
        try:
            # One identity's paths reach the host and say nothing: it keeps as
            # many as it may, each beyond them taking the place of an older
            # one.
            with ThreadPoolExecutor(PER_PARTY + 2) as pool:
                relays = list(pool.map(lambda _: self.silent_relay("intruder-relay", 8.0), range(PER_PARTY + 2)))
            held = e2ehost.wait_for(lambda: len(open_paths(relays)) == PER_PARTY, 60.0, 0.1)
            # Another identity asks the gateway 2,000 times and never comes.
            with ThreadPoolExecutor(16) as pool:
                grants = list(pool.map(lambda _: self.request("intruder"), range(2000)))
            self.secrets.extend(token for grant in grants for token in (grant.token, grant.ticket, grant.key))
            polled = self.polled()
            # A hundred identities with one each: more than the host keeps
            # in all; the oldest silent paths give way.
            for index in range(100):
                grant = self.request("stranger-%d" % index)
                self.secrets.extend([grant.token, grant.ticket, grant.key])
            polled = self.polled() and polled
            admitted = self.try_admit("viewer-with-code")
        finally:
            sampler.stop(self.id().rsplit(".", 1)[-1], before)
            for relay in relays:
                if relay:
                    relay.close()
        self.assertTrue(held, "%d of the identity's paths held" % len(open_paths(relays)))
        self.assertTrue(polled, "%d actions still waiting" % self.gateway.actions_waiting())
        self.assertIsNone(admitted)
        self.assert_within(sampler, before)
        text = self.host.text()
        self.assertIn("8 paths of viewer intruder are not admitted yet: closing its oldest silent one for a newcomer",
                      text)
        self.assertIn("64 paths not admitted yet: closing the oldest silent one (of viewer ", text)
        self.assert_log_clean()

    def test_silent_direct_connections_leave_room_for_the_code(self):
        before = self.host.usage()
        sampler = Sampler(self.host)
        port = self.direct["direct_port"]
        crowd = []
        refused = 0
        closed = set()
        try:
            # One after the other, each connected before the next (a burst
            # would overflow the system's queue of connections waiting for
            # their accept, which is the system's, not the host's).
            for _ in range(2000):
                try:
                    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                except OSError:
                    refused += 1
                    continue
                sock.setblocking(False)
                crowd.append(sock)

            # Every one accepted: those beyond the address's bound closed.
            def look():
                for index, sock in enumerate(crowd):
                    if index in closed:
                        continue
                    try:
                        if sock.recv(1) == b"":
                            closed.add(index)
                    except BlockingIOError:
                        pass
                    except OSError:
                        closed.add(index)
                return len(closed) >= len(crowd) - PER_PARTY

            e2ehost.wait_for(look, 60.0, 0.1)
            # A direct viewer from another address is still answered.
            try:
                other = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                other.bind(("127.0.0.2", 0))
                other.settimeout(10)
                other.connect(("127.0.0.1", port))
                direct = qvpviewer.Viewer(sock=other, timeout=10)
                answered = direct.hello()[0] == 1
                direct.close()
            except (OSError, qvpviewer.ConnectionClosed) as failure:
                answered = failure
            admitted = self.try_admit("viewer-with-code")
        finally:
            sampler.stop(self.id().rsplit(".", 1)[-1], before)
            for sock in crowd:
                sock.close()
        self.assertEqual(refused, 0)
        self.assertEqual(len(closed), len(crowd) - PER_PARTY)
        self.assertIs(answered, True)
        self.assertIsNone(admitted)
        self.assert_within(sampler, before)
        self.assertIn("8 paths of address 127.0.0.1 are not admitted yet: closing its oldest silent one for a newcomer",
                      self.host.text())
        self.assert_log_clean()


class SlowLink:
    """A technician's socket on a slow link behind a crowd: every send goes
    out STEP_DELAY seconds late, and no sooner than the host has taken
    `arrivals` more of the crowd's paths since the last one. The second
    holds each login step against the crowd's progress rather than the
    clock, so the row sees the same crowd at any load: a host slowed down
    takes the crowd more slowly too."""

    def __init__(self, sock, crowd, arrivals):
        self.sock = sock
        self.crowd = crowd
        self.arrivals = arrivals
        self.mark = crowd.taken()

    def sendall(self, data):
        time.sleep(STEP_DELAY)
        self.mark = self.crowd.wait_taken(self.mark + self.arrivals, paced=True)
        self.sock.sendall(data)

    def __getattr__(self, name):
        return getattr(self.sock, name)


class SlowRelayPath(qvprelay.RelayPath):
    """The relay path of a technician on a slow link: the tunnel service's
    conversation goes through a SlowLink too."""

    def __init__(self, grant, machineuid, crowd, arrivals):
        super().__init__(grant, machineuid, timeout=TECHNICIAN_SECONDS)
        self.crowd = crowd
        self.arrivals = arrivals

    def _converse(self, stream, sock):
        self.link = SlowLink(sock, self.crowd, self.arrivals)
        super()._converse(qvprelay.TunnelStream(self.link), sock)


class Crowd:
    """Strangers that arrive without end, on threads of their own, until
    stop(): `arrive()` makes one. `taken()` counts what the host has done
    with them (the paths it closed or the requests it took), which is what a
    technician's steps wait on."""

    def __init__(self, threads=1):
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self.failures = []
        self.running = False
        self._threads = [threading.Thread(target=self._run, daemon=True) for _ in range(threads)]
        # Once paced, the crowd arrives only as far as a technician's steps
        # let it (arrivals counted against `_allowed`).
        self._turn = threading.Condition()
        self._paced = False
        self._arrived = 0
        self._allowed = 0

    def start(self):
        self.running = True
        for thread in self._threads:
            thread.start()
        return self

    def pace(self):
        """From now on the crowd arrives only between a technician's steps,
        as many as each step waits for: however fast the host takes them,
        the row sees the count of arrivals it names between two steps (and
        not all a fast machine makes in a step's delay)."""
        with self._turn:
            self._paced = True
            self._allowed = self._arrived

    def _allow(self, more):
        with self._turn:
            self._allowed = max(self._allowed, self._arrived + more)
            self._turn.notify_all()

    def _run(self):
        while not self._stop.is_set():
            with self._turn:
                while self._paced and self._arrived >= self._allowed and not self._stop.is_set():
                    self._turn.wait(0.1)
                self._arrived += 1
            if self._stop.is_set():
                break
            try:
                self.arrive()
            except (OSError, qvprelay.RelayError) as failure:
                with self._lock:
                    self.failures.append(repr(failure))
                self._stop.wait(0.05)

    def stop(self):
        self._stop.set()
        with self._turn:
            self._turn.notify_all()
        for thread in self._threads:
            thread.join()
        self.close()

    def close(self):
        pass

    def wait_taken(self, count, seconds=CROWD_STALL_SECONDS, paced=False):
        """Waits until the host has taken `count` of the crowd (as long as a
        busy machine needs); answers how many it has. `paced`: a paced
        crowd is let arrive as many times as are still to be taken (one
        more each second the host takes none, for an arrival it did not
        take)."""
        deadline = time.monotonic() + seconds
        if paced:
            self._allow(count - self.taken())
        last, since = self.taken(), time.monotonic()
        while True:
            taken = self.taken()
            if taken >= count:
                return taken
            if time.monotonic() > deadline:
                raise AssertionError("the crowd stalled at %d of %d (%r)" % (taken, count, self.failures[-3:]))
            if taken != last:
                last, since = taken, time.monotonic()
            elif paced and time.monotonic() - since > 1.0:
                self._allow(1)
                since = time.monotonic()
            time.sleep(0.01)


class DirectCrowd(Crowd):
    """Connections to the direct port that say nothing, from `addresses` in
    turn, as fast as the host accepts them (a connection beyond the
    system's queue waits for its accept). The host has taken one when it
    closes one."""

    def __init__(self, port, addresses):
        super().__init__()
        self.port = port
        self.addresses = addresses
        self.next = 0
        self.held = {}
        self.poller = select.poll()
        self.closed = 0

    def arrive(self):
        address = self.addresses[self.next % len(self.addresses)]
        self.next += 1
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind((address, 0))
            sock.settimeout(30)
            sock.connect(("127.0.0.1", self.port))
        except OSError:
            sock.close()
            raise
        self.held[sock.fileno()] = sock
        self.poller.register(sock, select.POLLIN)
        self.reap()

    def reap(self):
        """Lets go of the connections the host closed, counting them."""
        for fd, _ in self.poller.poll(0):
            gone = self.held.pop(fd)
            self.poller.unregister(fd)
            gone.close()
            with self._lock:
                self.closed += 1

    def taken(self):
        # Without threads of its own, the crowd is the caller's to look at.
        if not self.running:
            self.reap()
        with self._lock:
            return self.closed

    def close(self):
        for sock in self.held.values():
            sock.close()
        self.held = {}


class GatewayCrowd(Crowd):
    """Requests through the gateway whose viewer never comes to the tunnel
    service: each of `identity`, or of a new identity each when it is None.
    At most `waiting` of them wait for the host at a time; the host has
    taken those it polled."""

    def __init__(self, case, identity=None, waiting=4):
        super().__init__()
        self.case = case
        self.identity = identity
        self.waiting = waiting
        self.sent = 0

    def arrive(self):
        if self.case.gateway.actions_waiting() >= self.waiting:
            self._stop.wait(0.01)
            return
        with self._lock:
            self.sent += 1
            number = self.sent
        grant = qvprelay.request_connection(self.case.gateway.url, self.case.computer_id,
                                            self.identity or "stranger-%d" % number)
        self.case.secrets.extend([grant.token, grant.ticket, grant.key])

    def taken(self):
        with self._lock:
            sent = self.sent
        return sent - self.case.gateway.actions_waiting()


class EndlessCrowdTest(DirectListenerCase):
    """Crowds that arrive without end while a technician with the code logs
    in over a slow link (each step STEP_DELAY late and behind the crowd's
    progress): strangers from many addresses at the direct port, strangers
    sharing the technician's address, fresh identities through the
    gateway, requests of the technician's own identity. He is admitted every
    time; the host stays within its figures meanwhile."""

    def technician_direct(self, source, crowd, arrivals):
        """A direct login from `source`: its result, or what went wrong."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind((source, 0))
            sock.settimeout(TECHNICIAN_SECONDS)
            sock.connect(("127.0.0.1", self.direct["direct_port"]))
            return self.slow_login(sock, crowd, arrivals)
        except OSError as failure:
            return repr(failure)
        finally:
            sock.close()

    def technician_relayed(self, machineuid, crowd, arrivals):
        """A login through the gateway and the relay: its result, or what
        went wrong."""
        try:
            grant = qvprelay.request_connection(self.gateway.url, self.computer_id, machineuid)
            self.secrets.extend([grant.token, grant.ticket, grant.key])
            path = SlowRelayPath(grant, machineuid, crowd, arrivals)
            path.open()
        except (OSError, qvprelay.RelayError) as failure:
            return repr(failure)
        try:
            return self.slow_login(path.sock, crowd, arrivals)
        finally:
            path.close()

    def slow_login(self, sock, crowd, arrivals):
        """The hello and the authentication over `sock`, each step paced as
        a slow link: the result, or what went wrong."""
        try:
            viewer = qvpviewer.Viewer(sock=SlowLink(sock, crowd, arrivals), timeout=TECHNICIAN_SECONDS)
            viewer.hello()
            result, token = viewer.authenticate(self.code)
        except (OSError, qvpviewer.ConnectionClosed, qvpviewer.ProtocolError) as failure:
            return repr(failure)
        if token:
            self.secrets.append(token)
        return result

    def run_row(self, crowd, login, logins, filled):
        """Starts the crowd, waits until the host has taken `filled` of it
        (it is at its bound), and logs the technician in `logins` times;
        answers the results."""
        before = self.host.usage()
        sampler = Sampler(self.host)
        crowd.start()
        try:
            crowd.wait_taken(filled)
            crowd.pace()
            results = [login() for _ in range(logins)]
            taken = crowd.taken()
        finally:
            crowd.stop()
            sampler.stop(self.id().rsplit(".", 1)[-1], before)
        print("\n%s: %d of the crowd taken by the host; results %r" % (self.id().rsplit(".", 1)[-1], taken, results),
              file=sys.stderr)
        self.assert_within(sampler, before)
        self.assert_log_clean()
        return results

    def test_strangers_from_many_addresses_without_end(self):
        # 505 addresses, one path each at a time; the technician's address
        # is none of them. Each of his steps waits for 24 more of the crowd:
        # the host closes a path for each, and a path that has not said its
        # hello yet would outlast 63 of them.
        addresses = ["127.0.%d.%d" % (1 + index // 250, 1 + index % 250) for index in range(505)]
        crowd = DirectCrowd(self.direct["direct_port"], addresses)
        results = self.run_row(crowd, lambda: self.technician_direct("127.0.0.2", crowd, 24), 10, 64)
        self.assertEqual(results, [0] * 10)

    def test_strangers_sharing_the_technicians_address_without_end(self):
        # A NAT the technician shares with the crowd: every path of the crowd
        # counts against his address's eight. Three of the crowd between his
        # steps; a path that has not said its hello outlasts seven.
        crowd = DirectCrowd(self.direct["direct_port"], ["127.0.0.3"])
        results = self.run_row(crowd, lambda: self.technician_direct("127.0.0.3", crowd, 3), 10, PER_PARTY)
        self.assertEqual(results, [0] * 10)
        self.assertIn("8 paths of address 127.0.0.3 are not admitted yet: closing its oldest silent one for a newcomer",
                      self.host.text())

    def test_fresh_identities_through_the_gateway_without_end(self):
        crowd = GatewayCrowd(self)
        counter = iter(range(1000))
        results = self.run_row(
            crowd, lambda: self.technician_relayed("technician-%d" % next(counter), crowd, 16), 5, 64)
        self.assertEqual(results, [0] * 5)

    def test_requests_of_the_technicians_identity_without_end(self):
        # Requests of his own identity that never come: each counts against
        # his eight. One waits for the host at a time, and one goes between
        # his steps.
        crowd = GatewayCrowd(self, identity="technician", waiting=1)
        results = self.run_row(crowd, lambda: self.technician_relayed("technician", crowd, 1), 5, PER_PARTY)
        self.assertEqual(results, [0] * 5)
        self.assertIn("8 paths of viewer technician are not admitted yet: closing its oldest silent one for a newcomer",
                      self.host.text())


class AdmittedViewersTest(CrowdCase):
    """Viewers with the code are admitted up to four of one identity and
    sixteen in all; beyond that a viewer is told why ("Session limit
    reached", -10138) and holds nothing. A viewer that comes back with its
    session token takes its own place, and a place that is left is taken
    again."""

    def refused_for_the_limit(self, machineuid, method=5):
        """The error and the result a viewer with the code (or asking the
        person) gets; its connection is closed after."""
        viewer = self.connect(machineuid)
        viewer.sock.settimeout(TECHNICIAN_SECONDS)
        viewer.hello()
        viewer.intents(101)
        viewer.request_method(method)
        viewer.dh_response2("", self.code if method == 5 else "")
        told = viewer.read_error()
        result, _ = viewer.auth_result()
        viewer.close()
        self.viewers.remove(viewer)
        return told + (result,)

    def test_admitted_viewers_are_bounded_per_identity_and_in_all(self):
        before = self.host.usage()
        admitted = [self.admit_with_code("colleague") for _ in range(ADMITTED_PER_PARTY)]
        self.assertEqual(self.refused_for_the_limit("colleague"), (SESSION_LIMIT, "Session limit reached", SESSION_LIMIT))
        admitted += [self.admit_with_code("viewer-%d" % index) for index in range(ADMITTED - ADMITTED_PER_PARTY)]
        usage = self.host.usage()
        print("\n%d admitted viewers: %d more descriptors, %d more threads" % (
            len(admitted), usage.descriptors - before.descriptors, usage.threads - before.threads), file=sys.stderr)
        self.assertEqual(self.refused_for_the_limit("stranger"), (SESSION_LIMIT, "Session limit reached", SESSION_LIMIT))
        # Nobody is asked about a viewer that could not be admitted.
        since = len(self.host.lines)
        self.assertEqual(self.refused_for_the_limit("asker", ASK),
                         (SESSION_LIMIT, "Session limit reached", SESSION_LIMIT))
        self.host.latest()
        self.assertEqual([line for line in self.host.lines[since:] if line.startswith("[ui] AskAuthDialog")], [])
        # A viewer whose connection broke comes back with its token: its own
        # place, its earlier connection ended.
        back = self.connect("viewer-1")
        back.sock.settimeout(TECHNICIAN_SECONDS)
        back.hello()
        self.assertEqual(back.authenticate_token(admitted[ADMITTED_PER_PARTY + 1].token)[0], 0)
        self.secrets.append(back.token)
        # One leaves: a newcomer takes its place once the host has seen it go.
        admitted[0].close()
        self.viewers.remove(admitted[0])
        late = []
        self.assertTrue(e2ehost.wait_for(lambda: late.append(self.try_admit("late")) or late[-1] is None, 60.0, 0.5),
                        "the newcomer: %r" % late[-3:])
        self.assert_log_clean()


class LogFloodTest(DirectListenerCase):
    """A crowd cannot rotate the record of earlier sessions out of the log:
    the lines every silent connection makes the host write (accepted,
    started, closed) are written a few of a kind at a time and counted
    beyond that. The kind's window is lengthened to a minute here, so that
    the crowd is a flood to the host however slowly a busy machine lets it
    come."""

    scenario_sections = {"intervals": {"log.floodWindow": 60.0}}

    def logged_bytes(self):
        return sum(os.path.getsize(path) for path in log_paths(self.host))

    def test_a_crowd_leaves_earlier_sessions_in_the_log(self):
        self.try_admit("viewer-earlier")
        earlier = "got connection request from viewer-earlier"
        self.assertTrue(e2ehost.wait_for(lambda: earlier in self.host.text(), 30.0, 0.2))
        logged = self.logged_bytes()
        port = self.direct["direct_port"]
        addresses = ["127.0.%d.%d" % (1 + index // 250, 1 + index % 250) for index in range(505)]
        crowd = DirectCrowd(port, addresses)
        for _ in range(CROWD_LOGGED):
            crowd.arrive()
        # Each beyond the bound closed by the host.
        crowd.wait_taken(CROWD_LOGGED - 64)
        crowd.close()
        grown = self.logged_bytes() - logged
        print("\n%d silent connections: %d bytes of log, %.0f a connection" % (
            CROWD_LOGGED, grown, grown / float(CROWD_LOGGED)), file=sys.stderr)
        self.assertLess(grown, CROWD_LOGGED * LOGGED_BYTES_PER_CONNECTION)

        def kept():
            return read_log(self.host)
        self.assertIn(earlier, kept())
        # What was held back is told once its window (a minute here) has
        # ended, at the host's next line: a crowd that came faster than
        # that is told after it.
        summary = 'lines like "localAccept: %N" were not written in'
        self.assertTrue(e2ehost.wait_for(lambda: summary in kept(), 180.0, 1.0), kept()[-3000:])
        self.assertLess(self.logged_bytes() - logged, CROWD_LOGGED * LOGGED_BYTES_PER_CONNECTION)
        self.assert_log_clean()


# What a summary of held lines says: 'N lines like "<format>" were not
# written in T s', then the parties named, '<count> of "<party>"', and the
# others, '<count> of [more than ]<parties> other parties'.
SUMMARY = re.compile(r'(\d+) lines like "(.*?)" were not written in [\d.]+ s(?:: (.*))?$')
SUMMARY_PARTY = re.compile(r'(\d+) of "([^"]*)"')
SUMMARY_OTHERS = re.compile(r'(\d+) of (?:more than )?\d+ other parties')




class Audit:
    """A log read as an auditor reads it: each line written, and each
    summary of lines held back with the parties it names."""

    def __init__(self, text):
        self.written = []
        self.summaries = []
        for line in text.splitlines():
            found = SUMMARY.search(line)
            if not found:
                self.written.append(line)
                continue
            named = [(int(count), party) for count, party in SUMMARY_PARTY.findall(found.group(3) or "")]
            others = sum(int(count) for count in SUMMARY_OTHERS.findall(found.group(3) or ""))
            self.summaries.append((int(found.group(1)), found.group(2), named, others))

    def held(self, format_part):
        """The summaries of the kinds whose format holds `format_part`."""
        return [summary for summary in self.summaries if format_part in summary[1]]


class LogAuditTest(DirectListenerCase):
    """A crowd at the direct listener from nine addresses, among them the
    path of a colleague at another address that the host closes to make
    room, then a viewer that it answers, and the host ends right after
    them: its log, read as an auditor
    would, accounts for every connection, names every address of the
    crowd and the colleague whose path was closed, and holds the counts of
    the last second before the end. The flood's window is a minute here,
    so what the log holds back is told only as the host ends."""

    scenario_sections = {"intervals": {"log.floodWindow": 60.0}}

    def test_the_log_accounts_for_a_crowd_to_the_end(self):
        port = self.direct["direct_port"]
        attackers = ["127.0.8.%d" % number for number in range(1, 10)]
        colleague_address = "127.0.8.200"
        viewer_address = "127.0.8.250"
        crowd = DirectCrowd(port, attackers)
        colleague = None
        try:
            for _ in range(100):
                crowd.arrive()
            colleague = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            colleague.bind((colleague_address, 0))
            colleague.settimeout(30)
            colleague.connect(("127.0.0.1", port))
            # The crowd comes on until the host closes the colleague's path
            # for a newcomer, and a little longer.
            deadline = time.monotonic() + CROWD_STALL_SECONDS
            while not closed_by_host(colleague):
                self.assertLess(time.monotonic(), deadline, "the colleague's path was never closed")
                crowd.arrive()
            for _ in range(50):
                crowd.arrive()
            made = dict((address, 0) for address in attackers)
            for index in range(crowd.next):
                made[attackers[index % len(attackers)]] += 1
            # A direct viewer answered after them: the host has taken every
            # connection made before it from the system's queue.
            last = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            last.bind((viewer_address, 0))
            last.settimeout(30)
            last.connect(("127.0.0.1", port))
            viewer = qvpviewer.Viewer(sock=last, timeout=30)
            self.assertEqual(viewer.hello()[0], 1)
            viewer.close()
        finally:
            crowd.close()
            if colleague:
                colleague.close()
        # The host ends at once, its flood windows still open.
        self.assertEqual(self.host.close(), 0)
        audit = Audit(read_log(self.host))

        # Every connection: its own line, or counted for its address in a
        # summary.
        accepted = dict((address, 0) for address in attackers + [colleague_address, viewer_address])
        unknown = 0
        for line in audit.written:
            found = re.search(r"localAccept: (127\.0\.8\.\d+):\d+$", line)
            if found:
                accepted[found.group(1)] = accepted.get(found.group(1), 0) + 1
        summaries = audit.held("localAccept: ")
        self.assertTrue(summaries, "no summary of the accepted connections")
        for _, _, named, others in summaries:
            for count, party in named:
                accepted[party] = accepted.get(party, 0) + count
            unknown += others
        made[colleague_address] = 1
        made[viewer_address] = 1
        self.assertEqual(unknown, 0, "parties a summary did not name: %r" % summaries)
        self.assertEqual(accepted, made, "connections by address: logged %r, made %r" % (accepted, made))

        # The colleague's path: closed, and the log says whose it was.
        closed = [line for line in audit.written if "clos" in line and colleague_address in line]
        for _, format_text, named, _ in audit.summaries:
            if "clos" in format_text:
                closed += [party for _, party in named if colleague_address in party]
        self.assertTrue(closed, "the log does not name the colleague whose path was closed")
        self.assert_log_clean()


class ApprovalCrowdTest(CrowdCase):
    # Requests for the person's approval expire after 2 s here.
    scenario_sections = {"intervals": {"agent.approval": 2.0}}

    def asker(self, machineuid):
        """A viewer through the hello, ready to ask the person."""
        viewer = self.connect(machineuid)
        viewer.hello()
        self.assertIn(ASK, viewer.intents(101))
        return viewer

    def ask(self, machineuid, wait=0.3, viewer=None):
        """A viewer that asks the person: the answer it gets within `wait`
        seconds, or None when it waits; the viewer."""
        viewer = viewer or self.asker(machineuid)
        viewer.request_method(ASK)
        viewer.dh_response2("", "")
        viewer.sock.settimeout(wait)
        try:
            return viewer.auth_result()[0], viewer
        except socket.timeout:
            return None, viewer
        finally:
            viewer.sock.settimeout(10)

    def ask_and_leave(self, index):
        """The answer a viewer that asked got at once (None: it waited), or
        what went wrong."""
        try:
            answer, viewer = self.ask("asker-%d" % index)
        except (OSError, qvprelay.RelayError, qvpviewer.ConnectionClosed, qvpviewer.ProtocolError) as failure:
            return type(failure).__name__
        viewer.close()
        return answer

    def open_dialogs(self):
        """The approval dialogs on show, by their window lines."""
        shown = set()
        for line in self.host.lines:
            if line.startswith("[ui] AskAuthDialog"):
                name = line.split(" ")[1]
                if line.endswith(" closed"):
                    shown.discard(name)
                else:
                    shown.add(name)
        return shown

    def test_viewers_that_ask_and_leave_leave_nothing_behind(self):
        # The figures with the host idle, a viewer having come and gone.
        viewer = self.admit_with_code("viewer-warm")
        viewer.close()
        self.viewers.clear()
        time.sleep(1.0)
        before = self.settled_usage()
        kinds_before = descriptor_kinds(self.host.process.pid)
        sampler = Sampler(self.host)
        try:
            started = time.monotonic()
            with ThreadPoolExecutor(32) as pool:
                answers = list(pool.map(self.ask_and_leave, range(2000)))
            print("\n2,000 asked in %.1f s" % (time.monotonic() - started), file=sys.stderr)
            # Those that asked while as many waited as the host keeps were
            # refused at once; a request that waited is answered as
            # unanswered when its time runs out, never ended to make room.
            failed = [answer for answer in answers if answer not in (None, DENIED, EXPIRED)]
            self.assertFalse(failed, "%d of 2,000 got no answer: %r" % (len(failed), sorted(set(failed))))
            # One identity that asks three times: the third is refused while
            # the first two wait. Their requests expire after 2 s: on a busy
            # machine the three asks may take longer, and a third asked once
            # the first has expired may wait, as it should; then the three
            # ask again (its refusal is awaited as long as such a machine
            # needs, past the expiry that would answer a third that waits).
            kept = []
            for _ in range(10):
                ready = [self.asker("asker-again") for _ in range(3)]
                asked = time.monotonic()
                kept = [self.ask("asker-again", viewer=viewer) for viewer in ready[:2]]
                if time.monotonic() - asked > 1.5:
                    for _, viewer in kept:
                        viewer.close()
                    ready[2].close()
                    kept = []
                    time.sleep(2.5)
                    continue
                kept.append(self.ask("asker-again", 30.0, ready[2]))
                break
            self.assertEqual(len(kept), 3, "in ten tries, three asks never came within 1.5 s")
            self.assertEqual([answer for answer, _ in kept], [None, None, DENIED])
            kept[2][1].close()
            # Those that wait get the expiry, and their dialogs close.
            for answer, viewer in kept[:2]:
                viewer.sock.settimeout(10)
                self.assertEqual(viewer.auth_result()[0], EXPIRED)
                viewer.close()
            self.assertTrue(e2ehost.wait_for(lambda: not self.open_dialogs(), 30.0, 0.1),
                            "dialogs still open: %r" % sorted(self.open_dialogs()))
            after = self.settled_usage(30.0, above=before.descriptors + AFTER_ROOM)
        finally:
            sampler.stop(self.id().rsplit(".", 1)[-1], before)
        print("\nafter the requests: %d descriptors, %d threads" % (after.descriptors, after.threads), file=sys.stderr)
        self.assertLessEqual(after.descriptors, before.descriptors + AFTER_ROOM,
                             "descriptors: %d before, %d after: %r; before: %r" % (
                                 before.descriptors, after.descriptors, descriptor_kinds(self.host.process.pid),
                                 kinds_before))
        self.assert_within(sampler, before)
        viewer = self.admit_with_code("viewer-with-code")
        viewer.close()
        self.viewers.clear()
        self.assert_log_clean()


if __name__ == "__main__":
    unittest.main()
