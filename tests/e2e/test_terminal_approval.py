"""What the person types on the full screen answers only the dialog it was
typed for, through the cloud path against the host program in a
pseudo-terminal (zu-host --ui=tty). A stranger's dialog that shows while
the person reads the technician's, or while the main window is in front,
waits under the screen instead of taking the focus, so that Allow's number
typed 0.3, 0.8 or 1.5 s after it showed admits the technician, "2" and
Return on the main window open Preferences, and a crowd asking every half
second takes none of the person's keys. A line typed for a dialog that
closes before Return is dropped with a notice naming whose question it was
typed for. Each stranger, denied afterwards, gets Deny's answer (-5),
never an admission."""

import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2ecase  # noqa: E402
import e2ehost  # noqa: E402
import qvprelay  # noqa: E402
import realservers  # noqa: E402
from qvpvideo import VideoViewer  # noqa: E402
from test_ending import ANSI, FullScreenHost, SCREEN_STATUS  # noqa: E402

ASK = 3
DENIED = -5
FOCUSED = re.compile(r"^== (.*) \[([A-Za-z]+(?:#\d+)?)\] \(\d+/\d+\) ==$", re.M)
DROPPED = "was dropped"
# A dialog in front for less than its first second takes no answer.
JUST_SHOWN = "just shown"


def whole(screen):
    """Whether a screen was read to its end: the prompt ends it."""
    return screen.rsplit("\n", 1)[-1].startswith(">")


def front_text(screen):
    """What the window in front shows: its lines, from its heading to the
    first blank line."""
    found = FOCUSED.search(screen)
    return screen[found.start():].split("\n\n", 1)[0] if found else ""


def windows(screen):
    """How many windows the screen counts."""
    found = re.search(r"^== .* \(\d+/(\d+)\) ==$", screen, re.M)
    return int(found.group(1)) if found else 0


def in_front(screen):
    """The name of the window in front, or None."""
    found = FOCUSED.search(screen)
    return found.group(2) if found else None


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
        self.lock = threading.Lock()
        self.addCleanup(self.close_viewers)
        home = e2ehost.Home(self.work)
        for key, value in {"kQVAgentSettingGSURL1New": self.gateway.url + "/", "disable_udp": True,
                           "disable_local_tcp": True}.items():
            home.prefs_set(key, value)
        self.host = FullScreenHost(home, scenario)
        self.addCleanup(self.host.close)
        self.computer_id = SCREEN_STATUS.search(self.host.until(SCREEN_STATUS.search, 60.0)).group(1)

    def close_viewers(self):
        with self.lock:
            viewers, self.viewers = self.viewers, []
        for viewer in viewers:
            viewer.close()

    def ask(self, machineuid, name, email):
        """A viewer that asks the person instead of giving the code; its
        answer waits for the dialog."""
        grant, path = qvprelay.connect(self.gateway.url, self.computer_id, machineuid,
                                       user={"name": name, "email": email})
        viewer = VideoViewer(sock=path.sock)
        viewer.grant = grant
        with self.lock:
            self.viewers.append(viewer)
        viewer.hello()
        self.assertIn(ASK, viewer.intents(101))
        viewer.request_method(ASK)
        viewer.dh_response2("", "")
        return viewer

    def forget(self, viewer):
        viewer.close()
        with self.lock:
            self.viewers.remove(viewer)

    @staticmethod
    def number_of(screen, shown):
        found = re.search(r"^\s*(\d+)\) " + re.escape(shown), screen, re.M)
        if not found:
            raise AssertionError("no control %s on the screen\n%s" % (shown, screen))
        return found.group(1)

    @staticmethod
    def asking(who):
        return who + " would like to access your screen"

    def focus(self, who):
        """Tab until the dialog asking for `who` is in front and past its
        first second; the screen then. Its dialog may still be coming."""
        for _ in range(12):
            self.host.until(lambda screen: whole(screen) and (self.asking(who) in front_text(screen)
                                                              or windows(screen) > 1), 60.0)
            screen = self.settled()
            if self.asking(who) in front_text(screen):
                return self.host.until(lambda screen: JUST_SHOWN not in screen and whole(screen), 10.0)
            self.tab(screen)
        raise AssertionError("no dialog for %s\n%s" % (who, self.host.screen()))

    def settled(self, quiet=0.3):
        """The screen once the host has drawn nothing new for `quiet`
        seconds: what the person sees, not a screen already replaced."""
        while True:
            seen = len(self.host.seen)
            try:
                self.host.until(lambda screen: len(self.host.seen) > seen, quiet)
            except AssertionError:
                return self.host.screen()

    def tab(self, screen):
        """Tab, and the screen once another window is in front (not one
        drawn again for the same window)."""
        self.host.press("\t")
        return self.host.until(lambda later: in_front(later) != in_front(screen) and whole(later), 60.0)

    def main_window(self):
        """Tab until the main window is in front; the screen then."""
        for _ in range(12):
            self.host.until(lambda screen: "== " in screen and whole(screen), 60.0)
            screen = self.settled()
            if in_front(screen) == "MainWindow":
                return screen
            self.tab(screen)
        raise AssertionError("no main window\n%s" % self.host.screen())

    def deny(self, who, viewer):
        """Deny in the dialog asking for `who`: the viewer is refused with
        -5, which it could not be had it been admitted."""
        number = self.number_of(self.focus(who), "<Deny>")
        self.host.press(number + "\r")
        viewer.sock.settimeout(30.0)
        self.assertEqual(viewer.auth_result()[0], DENIED, self.host.screen())
        self.forget(viewer)

    def admitted(self, viewer):
        viewer.sock.settimeout(30.0)
        try:
            result = viewer.auth_result()[0]
        except socket.timeout:
            raise AssertionError("no answer for the technician\n%s" % self.host.screen())
        self.assertEqual(result, 0, self.host.screen())

    def test_a_strangers_dialog_never_takes_allow_typed_for_the_technicians(self):
        for n, delay in enumerate((0.3, 0.8, 1.5)):
            with self.subTest(delay=delay):
                technician = self.ask("technician-%d" % n, "Tech", "T%d" % n)
                allow = self.number_of(self.focus("Tech (T%d)" % n), "<Allow>")
                stranger = self.ask("stranger-%d" % n, "Ann", "S%d" % n)
                # The stranger's dialog has shown (named under the screen,
                # or in front where a dialog takes the focus as it shows);
                # dialogs are numbered in the order they came.
                name = "[AskAuthDialog#%d]" % (2 * n + 2)
                self.host.until(lambda screen: (self.asking("Ann (S%d)" % n) in screen or name in screen)
                                and whole(screen), 30.0)
                time.sleep(delay)
                self.host.press(allow + "\r")
                self.admitted(technician)
                self.forget(technician)
                self.deny("Ann (S%d)" % n, stranger)

    def test_two_and_return_on_the_main_window_as_a_dialog_shows_open_preferences(self):
        # "2" is Preferences on the main window and Allow on a dialog.
        for n, seen in enumerate((False, True)):
            with self.subTest(after_the_screen_shows_it=seen):
                preferences = self.number_of(self.main_window(), "<Preferences>")
                stranger = self.ask("stranger-%d" % n, "Ann", "S%d" % n)
                if seen:
                    self.host.until(lambda screen: self.asking("Ann (S%d)" % n) in screen and whole(screen), 30.0)
                self.host.press(preferences + "\r")
                # Preferences opened afresh: "SettingsEditor#2" the second time.
                preferences_shown = lambda screen: (in_front(screen) or "").startswith("SettingsEditor")
                self.host.until(lambda screen: preferences_shown(screen) and whole(screen), 30.0)
                self.host.press("w")
                self.host.until(lambda screen: not preferences_shown(screen) and whole(screen), 30.0)
                self.deny("Ann (S%d)" % n, stranger)

    def test_a_crowd_asking_every_half_second_takes_none_of_the_persons_keys(self):
        technician = self.ask("technician", "Tech", "T0")
        allow = self.number_of(self.focus("Tech (T0)"), "<Allow>")
        crowd = []
        stop = threading.Event()

        def asking():
            for n in range(8):
                if stop.wait(0.5):
                    return
                crowd.append(self.ask("fresh-%d" % n, "Fresh", "F%d" % n))

        thread = threading.Thread(target=asking, daemon=True)
        thread.start()
        try:
            # The person types as a person does, a key at a time, while the
            # crowd's dialogs come.
            self.assertTrue(e2ehost.wait_for(lambda: len(crowd) >= 2, 30.0))
            for key in allow + "\r":
                time.sleep(0.3)
                self.host.press(key)
            self.admitted(technician)
        finally:
            stop.set()
            thread.join()
        self.assertGreaterEqual(len(crowd), 2)
        for viewer in crowd:
            viewer.sock.settimeout(0.2)
            try:
                self.assertNotEqual(viewer.auth_result()[0], 0)
            except socket.timeout:
                pass

    def test_a_line_typed_for_a_dialog_that_closes_answers_nothing(self):
        stranger = self.ask("viewer-stranger", "Ann", "E1")
        colleague = self.ask("viewer-colleague", "Cy", "E3")
        number = self.number_of(self.focus("Cy (E3)"), "<Allow>")
        self.host.press(number)
        self.host.until(lambda screen: whole(screen) and screen.endswith("> " + number), 30.0)
        # The colleague leaves: its dialog closes by itself, and the window
        # the person had in front before it (the stranger's dialog, which
        # the Tabs passed) is in front again.
        since = len(self.host.seen)
        self.forget(colleague)
        self.host.until(lambda screen: in_front(screen) == "AskAuthDialog" and whole(screen), 30.0)
        self.host.press("\r")
        self.host.until(lambda screen: DROPPED in self.host.seen[since:] and whole(screen), 30.0)
        self.assertEqual(self.host.screen().rsplit("\n", 1)[-1].rstrip(), ">")
        notice = " ".join(ANSI.sub("", self.host.seen[since:]).split())
        self.assertIn("what was typed for \"Share screen request\" [AskAuthDialog#2] (Cy (E3) would like to access "
                      "your screen.) was dropped", notice)
        self.deny("Ann (E1)", stranger)


if __name__ == "__main__":
    unittest.main()
