"""Outside programs the tests start or read (Xvfb, xclip, pulseaudio,
opusdec, ffmpeg, the programs of this build that CTest names, root for a
namespace ...): without one a test is skipped, unless the run asks for
every one of them (ZU_REQUIRE_REAL_SERVERS, which scripts/test sets), where
it fails instead, so that a machine without it does not pass quietly.
Every such skip goes through here."""

import os
import unittest

# How long a test waits for an outside program it started to say it is
# ready: on a busy machine one took more than 5 s; one that is not up after
# this long is missing.
PEER_START_SECONDS = 60


def required():
    return os.environ.get("ZU_REQUIRE_REAL_SERVERS", "") not in ("", "0")


def missing(why):
    """Raises SkipTest, or AssertionError when real servers are required."""
    if required():
        raise AssertionError(why + " (ZU_REQUIRE_REAL_SERVERS is set)")
    raise unittest.SkipTest(why)


def skip_unless(condition, why):
    """A decorator of a test or a test class like unittest.skipUnless that
    fails instead where real servers are required."""
    if condition or not required():
        return unittest.skipUnless(condition, why)

    def failing(test):
        if isinstance(test, type):
            # Each test of the class fails at its set-up.
            def set_up(self):
                missing(why)
            test.setUp = set_up
            return test

        def run(*arguments, **options):
            missing(why)
        run.__name__ = test.__name__
        run.__doc__ = test.__doc__
        return run
    return failing


def message_buses(display):
    """The process ids of the message buses (dbus-daemon) and their
    launchers (dbus-launch) that run for the X display `display` (":N"),
    as GIO starts them for an address that asks for one (autolaunch:)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as comm:
                name = comm.read().strip()
            if name not in ("dbus-daemon", "dbus-launch"):
                continue
            with open("/proc/%s/environ" % entry, "rb") as environ:
                variables = environ.read().split(b"\0")
        except OSError:
            continue
        if ("DISPLAY=" + display).encode() in variables:
            found.append(int(entry))
    return found


def stop_message_buses(display):
    """Ends what message_buses finds (a test's cleanup)."""
    import signal
    for pid in message_buses(display):
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
