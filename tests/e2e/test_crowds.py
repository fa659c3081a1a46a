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
    descriptors come back to where they were."""

import os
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
ASK = 3
DENIED = -5
EXPIRED = -3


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


class SilentPathsTest(CrowdCase):
    # The direct TCP listener, in the settings the gateway pushes (this
    # edition's store keeps none of them).
    direct = {"enable_direct_connections": True, "allow_direct_koba_rc": True, "allow_direct_tcp": True,
              "direct_port": e2ehost.free_port()}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            since = len(cls.host.lines)
            cls.gateway.control({"action": {"status": 0, "msgtype": "update_settings", "settings": cls.direct}})
            listening = "starting local TCP server at 0.0.0.0:%d" % cls.direct["direct_port"]
            if not e2ehost.wait_for(lambda: listening in cls.host.text(), 30.0, 0.2):
                raise AssertionError("the host did not listen: %r" % cls.host.lines[since:][-8:])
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

    def polled(self, seconds=120.0):
        """Whether the host took every action the gateway queued within
        `seconds`."""
        return e2ehost.wait_for(lambda: self.gateway.actions_waiting() == 0, seconds, 0.2)

    def test_silent_gateway_paths_leave_room_for_the_code(self):
        before = self.host.usage()
        sampler = Sampler(self.host)
        relays = []
        try:
            # One identity's paths reach the host and say nothing: as many as
            # it may keep; the next waits for a host that does not come.
            with ThreadPoolExecutor(PER_PARTY + 2) as pool:
                relays = list(pool.map(lambda _: self.silent_relay("intruder-relay", 8.0), range(PER_PARTY + 2)))
            # Another identity asks the gateway 2,000 times and never comes.
            with ThreadPoolExecutor(16) as pool:
                grants = list(pool.map(lambda _: self.request("intruder"), range(2000)))
            self.secrets.extend(token for grant in grants for token in (grant.token, grant.ticket, grant.key))
            polled = self.polled()
            # A hundred identities with one each: more than the host keeps
            # in all; the oldest of the largest party give way.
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
        self.assertEqual(len([r for r in relays if r]), PER_PARTY)
        self.assertTrue(polled, "%d actions still waiting" % self.gateway.actions_waiting())
        self.assertIsNone(admitted)
        self.assert_within(sampler, before)
        text = self.host.text()
        self.assertIn("8 paths of viewer intruder are not admitted yet, refusing another", text)
        self.assertIn("64 paths not admitted yet: closing the oldest of viewer ", text)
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
        self.assertIn("8 paths of address 127.0.0.1 are not admitted yet, refusing another", self.host.text())
        self.assert_log_clean()


class ApprovalCrowdTest(CrowdCase):
    # Requests for the person's approval expire after 2 s here.
    scenario_sections = {"intervals": {"agent.approval": 2.0}}

    def ask(self, machineuid):
        """A viewer that asks the person: the answer it gets at once, or
        None when it waits; the viewer."""
        viewer = self.connect(machineuid)
        viewer.hello()
        self.assertIn(ASK, viewer.intents(101))
        viewer.request_method(ASK)
        viewer.dh_response2("", "")
        viewer.sock.settimeout(0.3)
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
            # refused at once.
            failed = [answer for answer in answers if answer not in (None, DENIED)]
            self.assertFalse(failed, "%d of 2,000 got no answer: %r" % (len(failed), sorted(set(failed))))
            # One identity that asks three times: the third is refused.
            kept = [self.ask("asker-again") for _ in range(3)]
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
