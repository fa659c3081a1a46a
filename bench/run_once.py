#!/usr/bin/python3
"""Starts one benchmark program on the benchmarks FILTER picks, for the
least time each allows, so that a benchmark that can no longer run fails a
test: passes when the program ends with status 0, ran at least one
benchmark, none of them stopped with an error (SkipWithError, which
Google Benchmark reports without changing the exit status), and it left
nothing in the temporary folder it was given (TMPDIR, one of its own). The
figures are not looked at.

    run_once.py PROGRAM FILTER [ARGUMENT...]
"""

import json
import os
import subprocess
import sys
import tempfile


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    program, pattern, extra = argv[0], argv[1], argv[2:]
    with tempfile.TemporaryDirectory(prefix="zu-bench-once-") as folder:
        report = os.path.join(folder, "report.json")
        temporary = os.path.join(folder, "tmp")
        os.mkdir(temporary)
        command = [program, "--benchmark_filter=" + pattern, "--benchmark_min_time=0.01",
                   "--benchmark_out=" + report, "--benchmark_out_format=json"] + extra
        print("run_once: " + " ".join(command), flush=True)
        status = subprocess.call(command, env=dict(os.environ, TMPDIR=temporary))
        left = sorted(os.listdir(temporary))
        try:
            with open(report) as text:
                ran = json.load(text).get("benchmarks", [])
        except (OSError, ValueError) as failure:
            print("run_once: no report from %s: %s" % (program, failure), file=sys.stderr)
            return 1
    if status != 0:
        print("run_once: %s ended with status %d" % (program, status), file=sys.stderr)
        return 1
    if left:
        print("run_once: %s left in its TMPDIR: %s" % (program, " ".join(left)), file=sys.stderr)
        return 1
    if not ran:
        print("run_once: no benchmark of %s matches %r" % (program, pattern), file=sys.stderr)
        return 1
    failed = [(entry.get("name"), entry.get("error_message")) for entry in ran if entry.get("error_occurred")]
    for name, message in failed:
        print("run_once: %s could not run: %s" % (name, message), file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
