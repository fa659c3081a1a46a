"""Real servers the tests start (Xvfb, xclip, pulseaudio, paplay,
opusdec): without one a test is skipped, unless the run asks for every one
of them (ZU_REQUIRE_REAL_SERVERS, which scripts/test sets), where it fails
instead, so that a machine without it does not pass quietly."""

import os
import unittest


def required():
    return os.environ.get("ZU_REQUIRE_REAL_SERVERS", "") not in ("", "0")


def missing(why):
    """Raises SkipTest, or AssertionError when real servers are required."""
    if required():
        raise AssertionError(why + " (ZU_REQUIRE_REAL_SERVERS is set)")
    raise unittest.SkipTest(why)


def skip_unless(condition, why):
    """A decorator like unittest.skipUnless that fails instead where real
    servers are required."""
    if condition or not required():
        return unittest.skipUnless(condition, why)

    def failing(test):
        def run(*arguments, **options):
            raise AssertionError(why + " (ZU_REQUIRE_REAL_SERVERS is set)")
        run.__name__ = test.__name__
        run.__doc__ = test.__doc__
        return run
    return failing
