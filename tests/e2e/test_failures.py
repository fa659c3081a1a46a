"""The cloud path's failures against the host program (zu-host --ui=plain,
relay only), one host for every case, its main display typing ten glyphs a
second so that frames keep coming: wrong codes slowed down and banned; a
viewer that vanishes and comes back with its session token, its time kept;
a session running on while the gateway's HTTP side is down and the host
gets back to the same id and code."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2ecase  # noqa: E402
import e2ehost  # noqa: E402
import qvprelay  # noqa: E402
import qvpsession  # noqa: E402
from e2ecase import INPUT, VIDEO  # noqa: E402
from e2ehost import seconds_of  # noqa: E402

WRONG_CODE = "zz0000"


class FailurePathTest(e2ecase.HostRunCase):
    scene = {"name": "typing", "fps": 10, "animate": True}

    def test_wrong_codes_are_slowed_down_then_banned(self):
        with self.assertRaises(qvprelay.RelayError) as refused:
            qvprelay.connect(self.gateway.url, "999999999")
        self.assertEqual(refused.exception.code, -10010)

        # A viewer of its own: bans go by the viewer the gateway names.
        guesser = "viewer-guesser"
        answered = []
        for _ in range(6):
            self.assertEqual(self.attempt(WRONG_CODE, guesser), -1)
            answered.append(time.monotonic())
        # After a failure the next attempt waits for its second.
        gaps = [later - earlier for earlier, later in zip(answered, answered[1:])]
        self.assertTrue(all(gap >= 0.9 for gap in gaps), gaps)
        # The sixth failure bans for 2 s: even the right code is refused.
        self.assertEqual(self.attempt(self.code, guesser), -8)
        self.assertLess(time.monotonic() - answered[-1], 2.0)
        e2ehost.wait_for(lambda: time.monotonic() > answered[-1] + 2.1, 3.0)
        self.assertEqual(self.attempt(self.code, guesser), 0)
        self.host.rows(0)

    def test_a_vanished_viewer_returns_with_its_token_and_keeps_its_time(self):
        first = self.connect()
        self.admit(first)
        self.open_input(first)
        # Connected for more than a second. The informer counts whole
        # seconds since a whole second, so it shows 2 only once a full one
        # has passed.
        self.host.wait_informer_rows(lambda rows: len(rows) == 1 and (seconds_of(rows[0].get("m_durationLabel")) or 0) >= 2)
        token = first.token
        # Gone without a word: the path just closes.
        first.close()
        self.host.rows(0)

        second = self.connect()
        self.admit(second, token=token)
        self.open_input(second)
        # The row is back with the time of the first connection in it.
        back = self.host.wait_state(lambda state: len(state.rows) == 1)
        self.assertEqual(back.rows[1][:3], ["Test Viewer", "viewer-1", "KOBA"])
        self.assertGreaterEqual(seconds_of(back.rows[1][3]), 1)
        second.end(channels=(INPUT,))
        self.host.rows(0)

    def test_a_session_outlives_the_gateways_outage(self):
        viewer = self.connect()
        self.admit(viewer)
        self.start_video(viewer, 0.5)
        self.assertTrue(self.gateway.control({"offline": 1.0}))

        lost = lambda state: state.status == e2ehost.NO_CONNECTION  # noqa: E731
        self.assertTrue(qvpsession.acknowledge_frames(viewer, VIDEO, 10.0, until=lambda: lost(self.host.latest())))
        down = self.host.wait_state(lost)
        self.assertEqual((down.computer_id, down.code), ("------", "----"))
        # The session is still shown while the gateway is away.
        self.assertEqual(len(down.rows), 1)
        before = self.frames(viewer)
        # The first retry comes after 5 s; the session streams meanwhile.
        self.assertTrue(qvpsession.acknowledge_frames(viewer, VIDEO, 15.0,
                                                      until=lambda: self.host.latest().status == e2ehost.CONNECTED))
        up = self.host.wait_state(lambda state: state.status == e2ehost.CONNECTED, 15.0)
        # It backed off before trying again, and the window said so meanwhile.
        states = self.host.states[self.host.states.index(down):]
        retry = next(state for state in states if not lost(state))
        self.assertGreaterEqual(retry.time - down.time, 4.0)
        self.assertEqual((up.computer_id, up.code), (self.computer_id, self.code))
        self.assertEqual(len(up.rows), 1)
        self.assertGreater(self.frames(viewer), before)
        self.assertEqual(viewer.errors(), [])
        viewer.end(channels=(VIDEO,))
        ready = self.host.wait_state(lambda state: state.status == e2ehost.READY and not state.rows)
        self.assertEqual((ready.computer_id, ready.code), (self.computer_id, self.code))


if __name__ == "__main__":
    import unittest
    unittest.main()
