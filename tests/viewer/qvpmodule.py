"""What the tests of single channel messages share: a qvp_test_host on a
scenario of the virtual Mac, one viewer admitted by the access code with
encryption and multichannel packets on, channels opened by name, the
messages of each channel collected as they come, the channel-zero errors
read back, and waits that only bound a failing run (a host under the
sanitizers on a loaded machine may take seconds to answer)."""

import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpchannels  # noqa: E402
from qvphost import TestHost  # noqa: E402
from qvpviewer import CODES, decode_string, decode_varint  # noqa: E402

CODE = "AB1234"
# How long a wait for something that must come may take.
WAIT = 30.0
# How long to listen for something that must not come.
QUIET = 1.0


class ModuleTestCase(unittest.TestCase):
    """A host started on `scenario` (a dict; None: the built-in machine)
    with `host_arguments` beyond the access code; `event_log` names the
    machine's JSON event log when the scenario asks for one."""

    scenario = None
    host_arguments = ()
    # Adds the machine's event log file to the scenario.
    log_events = False

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="zu-module-")
        self.addCleanup(shutil.rmtree, self.directory, True)
        self.event_log = os.path.join(self.directory, "events.jsonl")
        scenario = dict(self.scenario or {})
        if self.log_events:
            scenario["events"] = dict(scenario.get("events", {}), logFile=self.event_log)
        path = os.path.join(self.directory, "scenario.json")
        with open(path, "w") as out:
            json.dump(scenario, out)
        saved = os.environ.get("ZU_VMAC_SCENARIO")
        os.environ["ZU_VMAC_SCENARIO"] = path
        self.addCleanup(self._restore, saved)
        self.host = TestHost("--code", CODE, "--stop-delay", "0.3", *self.host_arguments, *self.prepare())
        self.viewer = None
        self.readers = {}
        self.received = {}
        # Also when the rest of a set-up fails.
        self.addCleanup(self._close)

    def prepare(self):
        """Called before the host starts, with `directory` made: answers
        more arguments for it."""
        return ()

    @staticmethod
    def _restore(saved):
        if saved is None:
            os.environ.pop("ZU_VMAC_SCENARIO", None)
        else:
            os.environ["ZU_VMAC_SCENARIO"] = saved

    def _close(self):
        if self.viewer:
            self.viewer.close()
            # The host leaves once its server has stopped, not while the
            # connection's threads are still ending.
            self.host.next_event("stopped", WAIT)
        status = self.host.close()
        # A sanitizer report in the host makes its exit status non-zero.
        self.assertEqual(status, 0)

    # The connection and its channels.

    def admit(self):
        """The viewer, admitted, its packets in multichannel form."""
        self.viewer = qvpchannels.ChannelViewer("127.0.0.1", self.host.port, timeout=WAIT)
        self.assertIsNotNone(self.host.next_event("connected"))
        self.viewer.admit(CODE)
        return self.viewer

    def open(self, channel, name):
        """Opens `channel` as `name`; the host must take it."""
        self.viewer.open_channel(channel, name)

        def answered():
            return any(decode_varint(body)[0] == channel for body in self.viewer.bodies(CODES["OpenChannelResult"]))
        self.assertTrue(self.viewer.read_until(answered, WAIT), "no answer to opening %s" % name)
        for body in self.viewer.bodies(CODES["OpenChannelResult"]):
            number, offset = decode_varint(body)
            if number == channel:
                self.assertEqual(decode_varint(body, offset)[0], 0, "%s was refused" % name)

    def send(self, channel, *messages):
        """The messages in one packet, each framed."""
        self.viewer.send_data(channel, b"".join(qvpchannels.frame_message(m) for m in messages))

    def messages(self, channel):
        """Every message of the channel so far, as bytes."""
        reader = self.readers.setdefault(channel, qvpchannels.MessageReader())
        got = self.received.setdefault(channel, [])
        got.extend(reader.feed(bytes(self.viewer.channels.pop(channel, b""))))
        return got

    def wait_for(self, channel, count, seconds=WAIT):
        """The channel's messages once there are at least `count`."""
        self.viewer.read_until(lambda: len(self.messages(channel)) >= count, seconds)
        got = self.messages(channel)
        if len(got) < count:
            self.fail("%d messages of %d: %r" % (len(got), count, got))
        return got

    def decoded(self, channel, decode):
        """Every message of the channel so far through `decode`, each
        decoded once."""
        cache = self.__dict__.setdefault("_decoded", {}).setdefault(channel, [])
        got = self.messages(channel)
        cache.extend(decode(message) for message in got[len(cache):])
        return cache

    # The messages of the channel under test, `channel`, read by
    # `read_message`: bytes in, (type code, what the test reads) out.
    channel = 1
    read_message = None

    def channel_messages(self):
        """(type, content) of every message of `channel` so far."""
        return self.decoded(self.channel, self.read_message)

    def of_type(self, kind, since=0):
        """The content of the messages of one type, from message `since`."""
        return [content for got, content in self.channel_messages()[since:] if got == kind]

    def wait_type(self, kind, count=1, since=0, seconds=WAIT):
        """Those once there are at least `count`."""
        self.until(lambda: len(self.of_type(kind, since)) >= count, seconds)
        found = self.of_type(kind, since)
        if len(found) < count:
            self.fail("%d of type %d in %r" % (len(found), kind, [got for got, _ in self.channel_messages()]))
        return found

    def listen(self, seconds=QUIET):
        """Reads (and acknowledges) for `seconds`."""
        self.viewer.read_until(lambda: False, seconds)

    def errors(self):
        """(code, text) of every channel-zero Error so far."""
        out = []
        for body in self.viewer.bodies(CODES["Error"]):
            code, offset = decode_varint(body)
            text, _ = decode_string(body, offset)
            out.append((code, text))
        return out

    def wait_for_errors(self, count, seconds=WAIT):
        self.viewer.read_until(lambda: len(self.errors()) >= count, seconds)
        errors = self.errors()
        if len(errors) < count:
            self.fail("%d errors of %d: %r" % (len(errors), count, errors))
        return errors

    def controls(self, kind):
        """The payloads of the control packets of one type so far."""
        return [payload for got, payload in self.viewer.controls if got == kind]

    def host_event(self, command, name, seconds=WAIT):
        """Sends a command to the host and answers its event."""
        self.host.command(command)
        event = self.host.next_event(name, seconds)
        self.assertIsNotNone(event, "no %s event" % name)
        return event

    def until(self, condition, seconds=WAIT, step=0.05):
        """Reads while waiting for `condition()`; answers whether it held."""
        deadline = time.monotonic() + seconds
        while not condition():
            if time.monotonic() >= deadline:
                return False
            self.viewer.read_until(lambda: False, step)
        return True


def module_failure(module, detail="decoding message failed"):
    """The channel-zero error text of a failed module."""
    return "Module %s failure (%s)" % (module, detail)
