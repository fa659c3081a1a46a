"""scripts/test around a build and a test run that succeed, fail or are
killed: it always prints "build: N s, tests: N s", exits with the build's
status when the build fails and with ctest's otherwise, gives ctest one
temporary folder of the run as TMPDIR and removes it whatever happened.

The script runs in a copy of the checkout's scripts folder beside stand-ins
for cmake and ctest (first on PATH) and for the package installer, so that
nothing is built or installed."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

CMAKE = """#!/bin/sh
# The configure step passes; the build step ends with STUB_BUILD_STATUS.
case "$1" in --build) exit "${STUB_BUILD_STATUS:-0}" ;; esac
exit 0
"""

# Records its TMPDIR and arguments, leaves files in the folder as a test
# killed at its limit would, then ends as STUB_CTEST says: a status, or
# killed by a signal.
CTEST = """#!/bin/sh
printf '%s\\n' "$TMPDIR" > "$STUB_RECORD"
printf '%s\\n' "$@" >> "$STUB_RECORD"
mkdir -p "$TMPDIR/zu-left-behind/deeper" && touch "$TMPDIR/zu-left-behind/deeper/file"
case "$STUB_CTEST" in
  kill) kill -9 $$ ;;
  *) exit "$STUB_CTEST" ;;
esac
"""


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


class ScriptsTestTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zu-scripts-test-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.checkout = os.path.join(self.work, "checkout")
        os.makedirs(os.path.join(self.checkout, "scripts"))
        shutil.copy(os.path.join(SOURCE, "scripts", "test"), os.path.join(self.checkout, "scripts", "test"))
        with open(os.path.join(self.checkout, "scripts", "deps.sh"), "w") as f:
            f.write("zu_install_missing() { :; }\n")
        self.bin = os.path.join(self.work, "bin")
        os.makedirs(self.bin)
        executable(os.path.join(self.bin, "cmake"), CMAKE)
        executable(os.path.join(self.bin, "ctest"), CTEST)
        self.tmp = os.path.join(self.work, "tmp")
        os.makedirs(self.tmp)
        self.record = os.path.join(self.work, "record")

    def run_script(self, build_status, ctest, *arguments):
        environment = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"], TMPDIR=self.tmp,
                           STUB_BUILD_STATUS=str(build_status), STUB_CTEST=str(ctest), STUB_RECORD=self.record)
        done = subprocess.run(["bash", os.path.join(self.checkout, "scripts", "test"), *arguments],
                              env=environment, capture_output=True, text=True, timeout=60)
        last = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else ""
        return done.returncode, last, done

    def test_every_ending(self):
        # (build status, ctest's ending, the script's status, whether ctest ran)
        cases = [
            (0, 0, 0, True),
            (0, 8, 8, True),
            (0, "kill", 137, True),
            (3, 0, 3, False),
        ]
        for build, ctest, status, ran in cases:
            with self.subTest(build=build, ctest=ctest):
                if os.path.exists(self.record):
                    os.remove(self.record)
                code, last, done = self.run_script(build, ctest, "-R", "some test")
                self.assertEqual(code, status, done.stdout + done.stderr)
                self.assertRegex(last, r"^build: \d+ s, tests: \d+ s$")
                if not ran:
                    self.assertFalse(os.path.exists(self.record))
                    self.assertTrue(last.endswith("tests: 0 s"), last)
                    continue
                with open(self.record) as f:
                    recorded = f.read().splitlines()
                folder = recorded[0]
                # One folder of the run inside the TMPDIR the script was given,
                # gone afterwards with what the tests left in it.
                self.assertEqual(os.path.dirname(folder), self.tmp)
                self.assertTrue(re.match(r"zu-test-run-", os.path.basename(folder)), folder)
                self.assertFalse(os.path.exists(folder))
                self.assertEqual(recorded[-2:], ["-R", "some test"])
                self.assertEqual(os.listdir(self.tmp), [])



# Answers as dpkg-query -W does for the packages it is asked about, from
# STUB_STATES ("name state" lines; a name not there is unknown), and
# records each call.
DPKG_QUERY = """#!/bin/sh
printf "%s\\n" "$*" >> "$STUB_RECORD.dpkg-query"
status=0
for name in "$@"; do
  case "$name" in -*) continue ;; esac
  state=$(sed -n "s/^$name //p" "$STUB_STATES")
  if [ -n "$state" ]; then
    echo "$name $state"
  else
    echo "dpkg-query: no packages found matching $name" >&2
    status=1
  fi
done
exit $status
"""

# Records what it was asked to install.
APT_GET = """#!/bin/sh
echo "$*" >> "$STUB_RECORD.apt-get"
"""


class DependenciesTest(unittest.TestCase):
    """scripts/deps.sh as scripts/test and scripts/run use it: what is not
    installed, and only that, is installed; the package database is asked
    once for all of them."""

    def test_what_is_missing_is_installed(self):
        work = tempfile.mkdtemp(prefix="zu-deps-test-")
        self.addCleanup(shutil.rmtree, work, True)
        bin = os.path.join(work, "bin")
        os.makedirs(bin)
        executable(os.path.join(bin, "dpkg-query"), DPKG_QUERY)
        executable(os.path.join(bin, "apt-get"), APT_GET)
        executable(os.path.join(bin, "sudo"), '#!/bin/sh\nexec "$@"\n')
        record = os.path.join(work, "record")
        states = os.path.join(work, "states")
        listed = subprocess.run(["bash", "-c", 'source scripts/deps.sh && printf "%s\\n" "${ZU_PACKAGES[@]}"'],
                                cwd=SOURCE, capture_output=True, text=True, check=True).stdout.split()
        self.assertGreater(len(listed), 10)
        # (what the database says of the first packages, what is installed)
        cases = [
            ({}, []),
            ({0: "not-installed", 1: None, 2: "config-files", 3: "half-configured"}, listed[:4]),
        ]
        for answers, installed in cases:
            with self.subTest(answers=answers):
                with open(states, "w") as f:
                    for index, name in enumerate(listed):
                        state = answers.get(index, "installed")
                        if state:
                            f.write("%s %s\n" % (name, state))
                for suffix in (".dpkg-query", ".apt-get"):
                    if os.path.exists(record + suffix):
                        os.remove(record + suffix)
                environment = dict(os.environ, PATH=bin + os.pathsep + os.environ["PATH"], STUB_RECORD=record,
                                   STUB_STATES=states)
                done = subprocess.run(["bash", "-c", "set -euo pipefail; source scripts/deps.sh; zu_install_missing"],
                                      cwd=SOURCE, env=environment, capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                with open(record + ".dpkg-query") as f:
                    self.assertEqual(len(f.read().splitlines()), 1)
                if not installed:
                    self.assertFalse(os.path.exists(record + ".apt-get"))
                    self.assertEqual(done.stdout, "")
                    continue
                with open(record + ".apt-get") as f:
                    calls = f.read().splitlines()
                self.assertEqual(calls[-1].split()[-len(installed) - 1:], ["--no-install-recommends"] + installed)
                self.assertEqual(done.stdout, "installing: %s\n" % " ".join(installed))


if __name__ == "__main__":
    unittest.main()
