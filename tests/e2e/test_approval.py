"""The person at the Mac answers viewers that ask instead of giving the
access code, through the cloud path against the host program: every
request opens an "AskAuthDialog" that names the user the gateway reports;
Allow admits that viewer, Deny refuses it with -5 and counts no failed
attempt, and with two viewers asking at once each answer reaches its own,
also by the name its line gave it after another dialog closed. A crowd of
fresh identities asking at 1, 2 and 8 a second never ends a request the
person has been shown: the technician's dialog stays, and his Allow admits
him."""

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

    def shown_now(self, since):
        """{window: asked name} of the dialogs on show now, by the lines
        from `since` on (a window's newest line counts)."""
        shown = {}
        for line in self.host.lines[since:]:
            found = QUESTION.match(line)
            if found:
                shown[found.group(1)] = found.group(2)
            elif line.startswith("[ui] AskAuthDialog") and line.endswith(" closed"):
                shown.pop(line.split(" ")[1], None)
        return shown

    def windows_asking(self, since, count, seconds=10.0):
        """{asked name: window} once `count` dialogs were shown."""
        return {asked: window for window, asked in self.dialogs(since, count, seconds).items()}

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
        shown = self.windows_asking(since, 1)
        self.assertEqual(list(shown), ["Ann (E1)"])
        self.host.command("click %s m_allowButton" % shown["Ann (E1)"])
        self.admitted(viewer)
        self.assertEqual(self.row()[:3], ["Ann", "viewer-ann", "KOBA"])
        viewer.end(channels=(e2ecase.INPUT,))
        self.host.rows(0)

    def test_deny_refuses_and_counts_no_failed_attempt(self):
        # Six denials in a row: a ban would refuse the code after them.
        for attempt in range(6):
            since = len(self.host.lines)
            viewer = self.ask("viewer-denied", "Bo", "E2")
            shown = self.windows_asking(since, 1)
            self.assertEqual(list(shown), ["Bo (E2)"])
            self.host.command("click %s m_denyButton" % shown["Bo (E2)"])
            self.assertEqual(viewer.auth_result()[0], -5, "attempt %d" % attempt)
            viewer.close()
            self.viewers.remove(viewer)
        self.assertEqual(self.attempt(self.code, "viewer-denied"), 0)

    def test_two_viewers_asking_at_once_get_their_own_answers(self):
        since = len(self.host.lines)
        first = self.ask("viewer-first", "Cy", "E3")
        self.dialogs(since, 1)
        second = self.ask("viewer-second", "Di", "E4")
        shown = self.windows_asking(since, 2)
        self.assertEqual(sorted(shown), ["Cy (E3)", "Di (E4)"])
        self.assertNotEqual(shown["Cy (E3)"], shown["Di (E4)"])
        # The second viewer's dialog first: Allow admits it alone.
        self.host.command("click %s m_allowButton" % shown["Di (E4)"])
        self.admitted(second)
        self.assertEqual(self.row()[:3], ["Di", "viewer-second", "KOBA"])
        self.host.command("click %s m_denyButton" % shown["Cy (E3)"])
        self.assertEqual(first.auth_result()[0], -5)
        second.end(channels=(e2ecase.INPUT,))
        self.host.rows(0)

    def test_a_click_reaches_the_dialog_whose_line_it_read_after_another_closes(self):
        # A stranger, the technician, another stranger; the first stranger
        # leaves and his dialog closes. The click written with the name the
        # technician's line gave reaches the technician's dialog, whichever
        # dialog now stands where his stood.
        for round in range(2):
            since = len(self.host.lines)
            first = self.ask("stranger-a%d" % round, "Ann", "A%d" % round)
            self.dialogs(since, 1)
            technician = self.ask("technician-%d" % round, "Tech", "T%d" % round)
            self.dialogs(since, 2)
            second = self.ask("stranger-b%d" % round, "Bea", "B%d" % round)
            shown = self.windows_asking(since, 3)
            first.close()
            self.viewers.remove(first)
            gone = lambda: "Ann (A%d)" % round not in self.shown_now(since).values()
            self.assertTrue(e2ehost.wait_for(lambda: (self.host.latest(), gone())[1], 10.0, 0.05),
                            self.host.lines[-8:])
            self.host.command("click %s Allow" % shown["Tech (T%d)" % round])
            technician.sock.settimeout(30.0)
            self.admitted(technician)
            self.host.command("click %s Deny" % shown["Bea (B%d)" % round])
            self.assertEqual(second.auth_result()[0], -5)
            technician.end(channels=(e2ecase.INPUT,))
            self.host.rows(0)


class FreshIdentityCrowd:
    """Viewers of fresh identities, one ask each, `rate` a second, each
    keeping its request (its path open) until stop(); the answers of those
    answered at once (refused) are kept."""

    def __init__(self, case, rate, prefix):
        self.case = case
        self.rate = rate
        self.prefix = prefix
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self.asked = 0
        self.answers = []
        self.viewers = []
        self._threads = []

    def start(self):
        pacer = threading.Thread(target=self._pace, daemon=True)
        self._threads.append(pacer)
        pacer.start()
        return self

    def _pace(self):
        started = time.monotonic()
        n = 0
        while not self._stop.is_set():
            wait = started + n / self.rate - time.monotonic()
            if wait > 0 and self._stop.wait(wait):
                return
            thread = threading.Thread(target=self._ask, args=("%s-%d" % (self.prefix, n),), daemon=True)
            with self._lock:
                self._threads.append(thread)
            thread.start()
            n += 1

    def _ask(self, machineuid):
        try:
            grant, path = qvprelay.connect(self.case.gateway.url, self.case.computer_id, machineuid,
                                           user={"name": machineuid, "email": machineuid + "@example.net"})
        except (OSError, qvprelay.RelayError):
            return
        self.case.secrets.extend([grant.token, grant.ticket, grant.key])
        viewer = qvpviewer.Viewer(sock=path.sock, timeout=1.0)
        with self._lock:
            self.viewers.append(viewer)
        try:
            viewer.sock.settimeout(30.0)
            viewer.hello()
            viewer.intents(101)
            viewer.request_method(ASK)
            viewer.dh_response2("", "")
            with self._lock:
                self.asked += 1
            while not self._stop.is_set():
                viewer.sock.settimeout(0.5)
                try:
                    answer = viewer.auth_result()[0]
                except socket.timeout:
                    continue
                with self._lock:
                    self.answers.append(answer)
                # Refused, it goes, as a viewer does.
                viewer.close()
                return
        except (OSError, qvpviewer.ConnectionClosed, qvpviewer.ProtocolError):
            pass

    def stop(self):
        self._stop.set()
        with self._lock:
            threads = list(self._threads)
        for thread in threads:
            thread.join()
        for viewer in self.viewers:
            viewer.close()


class ApprovalThroughACrowdTest(e2ecase.HostRunCase):
    """Fresh identities ask at 1, 2 and 8 a second, more than the table of
    requests holds: a request the person has been shown is never ended to
    make room. Two technicians on a slow link ask first; the person allows
    the first 5 s after his dialog showed, and the second's dialog is still
    there 20 s after it showed, his Allow admitting him too. The crowd's
    asks beyond the table are refused (-5), not counted as failed
    attempts."""

    # Only the person's answer or the viewer's going ends a request here.
    scenario_sections = {"intervals": {"agent.approval": 900.0}}

    def test_a_shown_request_stays_through_fresh_identities_asking(self):
        for rate in (1, 2, 8):
            with self.subTest(rate=rate):
                self.through_a_crowd(rate)
                self.close_viewers()
                self.host.wait_state(e2ehost.HostState.ready, 30.0)

    def through_a_crowd(self, rate):
        since = len(self.host.lines)
        technicians = []
        for n in range(2):
            viewer = self.connect("technician-%d-%d" % (rate, n), user={"name": "Tech%d" % n,
                                                                        "email": "tech%d@example.net" % n})
            viewer.sock.settimeout(60.0)
            slow = SlowSocket(viewer.sock)
            viewer.sock = slow
            viewer.hello()
            self.assertIn(ASK, viewer.intents(101))
            viewer.request_method(ASK)
            viewer.dh_response2("", "")
            technicians.append((viewer, slow))
        shown = {}
        for n in range(2):
            shown[n] = self.dialog_of("Tech%d (tech%d@example.net)" % (n, n), since, 60.0)
        shown_at = time.monotonic()
        crowd = FreshIdentityCrowd(self, rate, "fresh-%d" % rate).start()
        try:
            # The first technician: Allow 5 s after his dialog showed.
            time.sleep(max(0.0, shown_at + 5.0 - time.monotonic()))
            self.host.command("click %s m_allowButton" % shown[0])
            viewer, slow = technicians[0]
            slow.sock.settimeout(30.0)
            self.assertEqual(viewer.auth_result()[0], 0)
            # The second's dialog stays 20 s, whatever the crowd asks.
            while time.monotonic() < shown_at + 20.0:
                self.host.latest()
                self.assertNotIn("[ui] %s closed" % shown[1], self.host.lines[since:])
                time.sleep(0.2)
            self.host.command("click %s m_allowButton" % shown[1])
            viewer, slow = technicians[1]
            slow.sock.settimeout(30.0)
            self.assertEqual(viewer.auth_result()[0], 0)
        finally:
            crowd.stop()
        # More asked than the table holds; those beyond it were refused,
        # none ended as unanswered.
        self.assertGreaterEqual(crowd.asked, min(15 * rate, 16), crowd.asked)
        if crowd.asked > 16:
            self.assertIn(-5, crowd.answers)
        self.assertNotIn(EXPIRED, crowd.answers)
        self.assertNotIn(0, crowd.answers)

    def dialog_of(self, name, since, seconds):
        """The name of the window that asks about `name`, from the window
        lines from line `since` on."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.host.latest()
            for line in self.host.lines[since:]:
                found = QUESTION.match(line)
                if found and found.group(2) == name:
                    return found.group(1)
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
