"""What the person types on the full screen answers only the dialog it was
typed for, through the cloud path against the host program in a
pseudo-terminal (zu-host --ui=tty): two viewers ask for approval, the
person types the number of Allow for one of them, and before Return another
viewer's dialog takes the focus, because the first viewer left (its dialog
closes by itself) or because the other asked just then. Return then runs
nothing: the typed line is dropped with a notice, and the stranger, denied
afterwards, gets Deny's answer (-5), never an admission."""

import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2ecase  # noqa: E402
import e2ehost  # noqa: E402
import qvprelay  # noqa: E402
import realservers  # noqa: E402
from qvpvideo import VideoViewer  # noqa: E402
from test_ending import FullScreenHost, SCREEN_STATUS  # noqa: E402

ASK = 3
DENIED = -5
FOCUSED = re.compile(r"^== .* \[(AskAuthDialog(?:#\d+)?)\] \(\d+/\d+\) ==$", re.M)
DROPPED = "was dropped"


def whole(screen):
    """Whether a screen was read to its end: the prompt ends it."""
    return screen.rsplit("\n", 1)[-1].startswith(">")


class TerminalApprovalTest(unittest.TestCase):
    def setUp(self):
        if not e2ehost.host_program() or not e2ehost.ntool_program():
            realservers.missing("ZU_HOST or NTOOL is not set")
        self.work = tempfile.mkdtemp(prefix="zu-e2e-tty-approval-")
        self.addCleanup(shutil.rmtree, self.work, True)
        events = os.path.join(self.work, "events.jsonl")
        scenario = e2ecase.write_scenario(self.work, "typing", {}, events)
        self.tunnel = e2ehost.Tunnel(self.work)
        self.addCleanup(self.tunnel.stop)
        self.gateway = e2ehost.Gateway(self.work, self.tunnel)
        self.addCleanup(self.gateway.stop)
        self.viewers = []
        self.addCleanup(lambda: [viewer.close() for viewer in self.viewers])
        home = e2ehost.Home(self.work)
        for key, value in {"kQVAgentSettingGSURL1New": self.gateway.url + "/", "disable_udp": True,
                           "disable_local_tcp": True}.items():
            home.prefs_set(key, value)
        self.host = FullScreenHost(home, scenario)
        self.addCleanup(self.host.close)
        self.computer_id = SCREEN_STATUS.search(self.host.until(SCREEN_STATUS.search, 60.0)).group(1)

    def ask(self, machineuid, name, email):
        """A viewer that asks the person instead of giving the code; its
        answer waits for the dialog."""
        grant, path = qvprelay.connect(self.gateway.url, self.computer_id, machineuid,
                                       user={"name": name, "email": email})
        viewer = VideoViewer(sock=path.sock)
        viewer.grant = grant
        self.viewers.append(viewer)
        viewer.hello()
        self.assertIn(ASK, viewer.intents(101))
        viewer.request_method(ASK)
        viewer.dh_response2("", "")
        return viewer

    def focused_on(self, who):
        """The screen, drawn whole, once the focused window is the dialog
        asking for `who`."""
        def shows(screen):
            focused = FOCUSED.search(screen)
            return bool(focused) and (who + " would like to access your screen") in screen and whole(screen)
        return self.host.until(shows, 60.0)

    @staticmethod
    def number_of(screen, shown):
        found = re.search(r"^\s*(\d+)\) " + re.escape(shown), screen, re.M)
        if not found:
            raise AssertionError("no control %s on the screen\n%s" % (shown, screen))
        return found.group(1)

    def type_allow_for(self, who):
        """Types the number of Allow of `who`'s dialog, without Return, and
        waits until the prompt shows it."""
        number = self.number_of(self.focused_on(who), "<Allow>")
        self.host.press(number)
        self.host.until(lambda screen: whole(screen) and screen.endswith("> " + number), 60.0)
        return number

    def focus(self, who):
        """Tab until the dialog asking for `who` has the focus."""
        for _ in range(8):
            screen = self.host.until(lambda screen: "== " in screen and whole(screen), 60.0)
            if FOCUSED.search(screen) and (who + " would like to access your screen") in screen:
                return screen
            self.host.press("\t")
            self.host.until(lambda later: later != screen and whole(later), 60.0)
        raise AssertionError("no dialog for %s\n%s" % (who, self.host.screen()))

    def answer(self, who, button):
        """Clicks `button` of the dialog asking for `who` as a person does:
        the number, seen at the prompt with that dialog in front, then
        Return. The host may bring another window forward meanwhile (its
        main window, as a dialog goes): the line is then dropped, and typed
        again."""
        asked = who + " would like to access your screen"
        for _ in range(3):
            number = self.number_of(self.focus(who), button)
            # Frames drawn from here on: a key takes the notice already seen away.
            since = len(self.host.seen)
            self.host.press(number)
            screen = self.host.until(lambda screen: whole(screen) and (screen.endswith("> " + number)
                                                                        or DROPPED in self.host.seen[since:]), 60.0)
            if DROPPED in self.host.seen[since:] or asked not in screen:
                self.host.press("\x1b")
                continue
            since = len(self.host.seen)
            self.host.press("\r")
            self.host.until(lambda screen: whole(screen) and (asked not in screen
                                                               or DROPPED in self.host.seen[since:]), 60.0)
            if DROPPED not in self.host.seen[since:]:
                return
        self.fail("could not answer %s's dialog\n%s" % (who, self.host.screen()))

    def return_drops_the_line_and_admits_nobody(self, stranger, who):
        """Return with the stranger's dialog in front: the line typed for the
        other dialog is dropped with a notice (drawn before Return or after
        it, whichever came first), the prompt is empty, and the stranger is
        still waiting: Deny answers it, which an admission before would
        have made impossible (its answer would have been 0)."""
        since = max(0, self.host.seen.rfind("\x1b[H\x1b[2J"))
        asked = who + " would like to access your screen"
        self.host.press("\r")
        screen = self.host.until(lambda screen: whole(screen) and (DROPPED in self.host.seen[since:]
                                                                    or asked not in screen), 60.0)
        if asked not in screen and DROPPED not in self.host.seen[since:]:
            self.fail("Return answered the stranger's dialog (its answer: %r)\n%s"
                      % (stranger.auth_result()[0], screen))
        self.assertEqual(screen.rsplit("\n", 1)[-1].rstrip(), ">", "the typed line stayed:\n" + screen)
        self.answer(who, "<Deny>")
        self.assertEqual(stranger.auth_result()[0], DENIED)

    def test_a_dialog_that_takes_the_focus_when_another_closes_gets_no_typed_answer(self):
        stranger = self.ask("viewer-stranger", "Ann", "E1")
        self.focused_on("Ann (E1)")
        colleague = self.ask("viewer-colleague", "Cy", "E3")
        self.type_allow_for("Cy (E3)")
        # The colleague leaves: its dialog closes by itself, and the
        # stranger's, still showing, has the focus.
        colleague.close()
        self.viewers.remove(colleague)
        self.host.until(lambda screen: "Cy (E3) would like" not in screen
                        and "Ann (E1) would like to access your screen" in screen and whole(screen), 60.0)
        self.return_drops_the_line_and_admits_nobody(stranger, "Ann (E1)")

    def test_a_dialog_that_takes_the_focus_as_it_shows_gets_no_typed_answer(self):
        colleague = self.ask("viewer-colleague", "Cy", "E3")
        self.type_allow_for("Cy (E3)")
        stranger = self.ask("viewer-stranger", "Ann", "E1")
        self.focused_on("Ann (E1)")
        self.return_drops_the_line_and_admits_nobody(stranger, "Ann (E1)")
        # The colleague's dialog is still there, unanswered: typed again for
        # it, Allow admits the colleague.
        self.answer("Cy (E3)", "<Allow>")
        self.assertEqual(colleague.auth_result()[0], 0)


if __name__ == "__main__":
    unittest.main()
