"""The programs on a system where a library they open at run time is
missing, as when a package of them did not declare it: libssl hidden by a
bind mount of /dev/null in a private mount namespace (which needs root, as
CI runs; the test is skipped otherwise, and fails where real servers are
required).

A missing OpenSSL is no crash: the program ends with the line that names
the file and the package to install, and status 127, as the dynamic loader
ends a program whose library is missing; no abort, so the host's crash
handler writes no report and uploads nothing.
"""

import os
import platform
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "viewer"))
import realservers  # noqa: E402

HOST = os.environ.get("ZU_HOST", "zu-host")
NTOOL = os.environ.get("NTOOL", "ntool")
IDENTIFIER = os.environ.get("ZU_APP_IDENTIFIER", "org.zu.host")

# The line of the first OpenSSL call (where OpenSSL is opened at first use).
LAZY_LINE = "OpenSSL: libssl.so.3 could not be loaded ("
RESTART = "); install libssl3 and start the host again"
# The crash handler's first console line.
CRASH = "[CrashHandler]"


def libssl_path():
    """The file the dynamic loader opens for libssl.so.3, or None."""
    listing = subprocess.run(["/sbin/ldconfig", "-p"], stdout=subprocess.PIPE, text=True, check=False).stdout
    for line in listing.splitlines():
        name, _, path = line.strip().partition(" => ")
        if name.split(" ")[0] == "libssl.so.3" and path:
            return os.path.realpath(path)
    return None


class WithoutLibSSL(unittest.TestCase):
    def setUp(self):
        self.hidden = libssl_path()
        if not self.hidden:
            realservers.missing("libssl.so.3 is not installed")
        if os.geteuid() != 0 or not shutil.which("unshare"):
            realservers.missing("hiding a library needs root and unshare")
        folder = tempfile.TemporaryDirectory(prefix="zu-missing-lib-")
        self.addCleanup(folder.cleanup)
        root = folder.name
        self.env = dict(os.environ)
        self.env.pop("DISPLAY", None)
        self.env.pop("ZU_VMAC_SCENARIO", None)
        self.env["HOME"] = os.path.join(root, "home")
        for name in ("XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
            self.env[name] = os.path.join(root, name.lower())
        for path in [self.env["HOME"]] + [self.env[n] for n in self.env if n.startswith("XDG_")]:
            os.makedirs(path, mode=0o700, exist_ok=True)
        # The programs end at the missing library with _exit, on purpose
        # without joining the threads they have started (the host's terminal
        # reader among them); ThreadSanitizer would take those for leaks.
        if "TSAN_OPTIONS" in self.env:
            self.env["TSAN_OPTIONS"] += " report_thread_leaks=0"
        self.root = root

    def run_hidden(self, command, stdin=b""):
        """The command run with libssl hidden; its status and output."""
        script = 'mount --bind /dev/null "$0" && exec "$@"'
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, self.hidden,
                               *command], env=self.env, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=120, check=False)
        return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")

    def files_under(self, folder):
        found = []
        for base, _, names in os.walk(folder):
            found.extend(os.path.join(base, name) for name in names)
        return found

    def test_programs_end_with_the_line_and_status_127(self):
        lazy = platform.machine() == "x86_64"
        cases = (
            ("ntool sha256", [NTOOL, "sha256"], b"abc"),
            ("zu-host at its start", [HOST, "--ui=plain"], b""),
        )
        for name, command, stdin in cases:
            with self.subTest(name):
                before = set(self.files_under(self.root))
                status, out, err = self.run_hidden(command, stdin)
                self.assertEqual(status, 127, out + err)
                if lazy:
                    self.assertIn(LAZY_LINE, err)
                    self.assertIn(RESTART, err)
                else:
                    self.assertIn("libssl.so.3", err)
                self.assertNotIn(CRASH, out + err)
                self.assertNotIn("AddressSanitizer", err)
                self.assertNotIn("runtime error", err)
                # No crash report written anywhere in the program's folders
                # (the log file may be).
                made = [path for path in set(self.files_under(self.root)) - before
                        if "crash" in os.path.basename(path).lower()]
                self.assertEqual(made, [])


if __name__ == "__main__":
    unittest.main()
