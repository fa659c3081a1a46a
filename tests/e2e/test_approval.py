"""The person at the Mac answers viewers that ask instead of giving the
access code, through the cloud path against the host program: every
request opens an "AskAuthDialog" that names the user the gateway reports;
Allow admits that viewer, Deny refuses it with -5 and counts no failed
attempt, and with two viewers asking at once each answer reaches its own.
A crowd of identities that keeps the table of requests full cannot keep
another identity's request from the person."""

import os
import re
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2ecase  # noqa: E402
import e2ehost  # noqa: E402
import qvprelay  # noqa: E402
import qvpviewer  # noqa: E402

ASK = 3
EXPIRED = -3
# A technician on a slow link: each of his steps this late.
STEP_DELAY = 0.2
QUESTION = re.compile(r"^\[ui\] (AskAuthDialog(?:#\d+)?) \| (.*) would like to access your screen\. \| \[Deny\] \| \[Allow\]$")


class ApprovalTest(e2ecase.HostRunCase):
    # Asking the person is allowed by default.

    def ask(self, machineuid, name, email):
        """A viewer that asks the person: hello, the ask method and the
        exchange's empty answer; the answer waits for the dialog."""
        viewer = self.connect(machineuid, user={"name": name, "email": email})
        viewer.hello()
        self.assertIn(ASK, viewer.intents(101))
        viewer.request_method(ASK)
        viewer.dh_response2("", "")
        return viewer

    def dialogs(self, since, count, seconds=10.0):
        """{window: asked name} once `count` dialogs were shown from line
        `since` on (a window's newest line counts)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.host.latest()
            shown = {}
            for line in self.host.lines[since:]:
                found = QUESTION.match(line)
                if found:
                    shown[found.group(1)] = found.group(2)
            if len(shown) >= count:
                return shown
            time.sleep(0.05)
        raise AssertionError("no approval dialog; the host's last lines: %r" % self.host.lines[-8:])

    def admitted(self, viewer):
        result, token = viewer.auth_result()
        self.assertEqual(result, 0)
        self.secrets.append(token)
        self.assertEqual(viewer.start_encryption(key=viewer.grant.key), 0)
        viewer.start_multichannel()
        # The informer lists a session once it controls the screen.
        self.open_input(viewer)

    def test_allow_admits_the_viewer_who_asked(self):
        since = len(self.host.lines)
        viewer = self.ask("viewer-ann", "Ann", "E1")
        self.assertEqual(self.dialogs(since, 1), {"AskAuthDialog": "Ann (E1)"})
        self.host.command("click AskAuthDialog m_allowButton")
        self.admitted(viewer)
        self.assertEqual(self.row()[:3], ["Ann", "viewer-ann", "KOBA"])
        viewer.end(channels=(e2ecase.INPUT,))
        self.host.rows(0)

    def test_deny_refuses_and_counts_no_failed_attempt(self):
        # Six denials in a row: a ban would refuse the code after them.
        for attempt in range(6):
            since = len(self.host.lines)
            viewer = self.ask("viewer-denied", "Bo", "E2")
            self.assertEqual(self.dialogs(since, 1), {"AskAuthDialog": "Bo (E2)"})
            self.host.command("click AskAuthDialog m_denyButton")
            self.assertEqual(viewer.auth_result()[0], -5, "attempt %d" % attempt)
            viewer.close()
            self.viewers.remove(viewer)
        self.assertEqual(self.attempt(self.code, "viewer-denied"), 0)

    def test_two_viewers_asking_at_once_get_their_own_answers(self):
        since = len(self.host.lines)
        first = self.ask("viewer-first", "Cy", "E3")
        self.dialogs(since, 1)
        second = self.ask("viewer-second", "Di", "E4")
        self.assertEqual(self.dialogs(since, 2), {"AskAuthDialog": "Cy (E3)", "AskAuthDialog#2": "Di (E4)"})
        # The second viewer's dialog first: Allow admits it alone.
        self.host.command("click AskAuthDialog#2 m_allowButton")
        self.admitted(second)
        self.assertEqual(self.row()[:3], ["Di", "viewer-second", "KOBA"])
        self.host.command("click AskAuthDialog m_denyButton")
        self.assertEqual(first.auth_result()[0], -5)
        second.end(channels=(e2ecase.INPUT,))
        self.host.rows(0)


class AskingCrowd:
    """Nine identities that ask the person twice each and ask again as soon
    as a request of theirs ends: eighteen threads, each a viewer that asks,
    waits for its answer and, unless it was let in, asks again, until
    stop()."""

    IDENTITIES = 9

    def __init__(self, case):
        self.case = case
        self._stop = threading.Event()
        self._paused = threading.Event()
        self._lock = threading.Lock()
        self.asked = 0
        self.answers = []
        self.viewers = set()
        self._threads = [threading.Thread(target=self._run, args=("asker-%d" % (slot % self.IDENTITIES),), daemon=True)
                         for slot in range(2 * self.IDENTITIES)]

    def start(self):
        for thread in self._threads:
            thread.start()
        return self

    def _run(self, machineuid):
        while not self._stop.is_set():
            if self._paused.is_set():
                self._stop.wait(0.1)
                continue
            try:
                grant, path = qvprelay.connect(self.case.gateway.url, self.case.computer_id, machineuid,
                                               user={"name": machineuid, "email": machineuid + "@example.net"})
            except (OSError, qvprelay.RelayError):
                self._stop.wait(0.1)
                continue
            self.case.secrets.extend([grant.token, grant.ticket, grant.key])
            viewer = qvpviewer.Viewer(sock=path.sock, timeout=1.0)
            with self._lock:
                self.viewers.add(viewer)
            try:
                viewer.sock.settimeout(60.0)
                viewer.hello()
                viewer.intents(101)
                viewer.request_method(ASK)
                viewer.dh_response2("", "")
                with self._lock:
                    self.asked += 1
                # Waits for its answer: the end of its request.
                while not self._stop.is_set():
                    viewer.sock.settimeout(0.5)
                    try:
                        answer = viewer.auth_result()[0]
                        break
                    except socket.timeout:
                        continue
                else:
                    answer = None
                with self._lock:
                    self.answers.append(answer)
            except (OSError, qvpviewer.ConnectionClosed, qvpviewer.ProtocolError):
                self._stop.wait(0.1)
            finally:
                with self._lock:
                    self.viewers.discard(viewer)
                viewer.close()

    def pause(self):
        """Asks no more; the requests made wait on."""
        self._paused.set()

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            thread.join()


class ApprovalThroughACrowdTest(e2ecase.HostRunCase):
    """Nine viewer identities hold the person's approval table (two
    requests each, asked again as each ends) while a technician on a slow
    link asks too: his request reaches the person, stays while the crowd
    goes on asking, and Allow admits him."""

    # No request expires while the crowd asks and the person reads (a busy
    # machine makes each ask of the crowd take seconds).
    scenario_sections = {"intervals": {"agent.approval": 900.0}}

    def test_another_identitys_ask_reaches_the_person_through_a_crowd(self):
        crowd = AskingCrowd(self).start()
        try:
            # The table is full once eighteen asks have been made.
            self.assertTrue(e2ehost.wait_for(lambda: crowd.asked >= 18, 120.0, 0.1),
                            "the crowd asked %d times" % crowd.asked)
            since = len(self.host.lines)
            asked = crowd.asked
            viewer = self.connect("technician", user={"name": "Tech", "email": "tech@example.net"})
            # Answers as late as a busy machine gives them.
            viewer.sock.settimeout(60.0)
            slow = SlowSocket(viewer.sock)
            viewer.sock = slow
            viewer.hello()
            self.assertIn(ASK, viewer.intents(101))
            viewer.request_method(ASK)
            viewer.dh_response2("", "")
            self.dialog_of("Tech (tech@example.net)", since, 60.0)
            # The crowd goes on asking while the person reads.
            self.assertTrue(e2ehost.wait_for(lambda: crowd.asked >= asked + 18, 120.0, 0.1),
                            "the crowd asked %d more times" % (crowd.asked - asked))
            # The person clicks Allow in his dialog. The dialogs' names follow
            # their order on the screen, which the crowd's changes: the
            # crowd stops asking, and the click is made again on the name
            # the dialog has now if it went to another.
            crowd.pause()
            result = None
            for _ in range(20):
                shown = self.dialog_of("Tech (tech@example.net)", 0, 60.0)
                self.host.command("click %s m_allowButton" % shown)
                slow.sock.settimeout(3.0)
                try:
                    result, token = viewer.auth_result()
                    break
                except socket.timeout:
                    continue
        finally:
            crowd.stop()
        self.assertEqual(result, 0)
        self.secrets.append(token)
        # The crowd's requests that ended to make room were ended as
        # unanswered, never refused.
        self.assertNotIn(-5, crowd.answers)
        self.assertIn(EXPIRED, crowd.answers)

    def dialog_of(self, name, since, seconds):
        """The name of the window that asks about `name` now, from the
        window lines from line `since` on (a name shows the latest window
        whose line it heads)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.host.latest()
            shown = {}
            for line in self.host.lines[since:]:
                found = QUESTION.match(line)
                if found:
                    shown[found.group(1)] = found.group(2)
                elif line.startswith("[ui] AskAuthDialog") and line.endswith(" closed"):
                    shown.pop(line.split(" ")[1], None)
            for window, asked in shown.items():
                if asked == name:
                    return window
            time.sleep(0.05)
        raise AssertionError("no dialog for %s; the host's last lines: %r" % (name, self.host.lines[-8:]))


class SlowSocket:
    """A socket whose every send goes out STEP_DELAY seconds late: a slow
    link."""

    def __init__(self, sock):
        self.sock = sock

    def sendall(self, data):
        time.sleep(STEP_DELAY)
        self.sock.sendall(data)

    def __getattr__(self, name):
        return getattr(self.sock, name)


if __name__ == "__main__":
    import unittest

    unittest.main()
