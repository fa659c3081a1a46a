"""The person at the Mac answers viewers that ask instead of giving the
access code, through the cloud path against the host program: every
request opens an "AskAuthDialog" that names the user the gateway reports;
Allow admits that viewer, Deny refuses it with -5 and counts no failed
attempt, and with two viewers asking at once each answer reaches its own."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2ecase  # noqa: E402

ASK = 3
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


if __name__ == "__main__":
    import unittest

    unittest.main()
