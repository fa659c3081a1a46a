#!/usr/bin/python3
"""Groups the ThreadSanitizer reports that scripts/tsan collected, one log
file per process, by where they happen in the project's code: a data race
by the two places that race, a lock-order inversion by the places that take
the locks, anything else by its first place. Each group is printed with its
count, the programs it came from and one log file that holds it; ends with
status 1 when there is any report (or a ThreadSanitizer failure of its own).

    tsan_reports.py --source DIR LOGDIR
"""

import argparse
import collections
import os
import re
import sys

FRAME = re.compile(r"^\s+#\d+ (?P<function>.*?) (?P<file>/\S+?):(?P<line>\d+)(?::\d+)? \((?P<module>[^)+]*)\+0x[0-9a-f]+\)$")
ANY_FRAME = re.compile(r"^\s+#\d+ (?P<function>.*?) \((?P<module>[^)+]*)\+0x[0-9a-f]+\)$")
HEADER = re.compile(r"^(?:WARNING|ERROR): ThreadSanitizer: (?P<kind>.*?)(?: \(pid=\d+\))?$")
# Sections whose stack tells where a report happens: the two accesses of a
# race, each lock taken while another was held.
ACCESS = re.compile(r"^  (?:Previous )?(?:atomic )?(?:[Rr]ead|[Ww]rite)\b|^  Mutex \S+ acquired here while holding")


# Frames of the locks' own plumbing: a place is where the lock is taken.
LOCK_PLUMBING = re.compile(r"^(NMutexInlineRec::|NMutexLocker::|\S*::QueueLock::|std::(lock_guard|unique_lock|mutex)\b)")


def short_function(name):
    """The function's name without its parameters."""
    depth = 0
    for index, character in enumerate(name):
        if character == "<":
            depth += 1
        elif character == ">":
            depth -= 1
        elif character == "(" and depth == 0 and index > 0:
            return name[:index]
    return name


class Stack:
    def __init__(self, header):
        self.header = header
        self.frames = []

    def site(self, source):
        """The first frame in the project's code, else the first frame."""
        for frame in self.frames:
            match = FRAME.match(frame)
            if LOCK_PLUMBING.match(match.group("function") if match else ""):
                continue
            if match and match.group("file").startswith(source) and "/build" not in match.group("file")[len(source):]:
                path = os.path.relpath(match.group("file"), source)
                return "%s (%s:%s)" % (short_function(match.group("function")), path, match.group("line")), match.group("module")
        for frame in self.frames:
            match = ANY_FRAME.match(frame) or FRAME.match(frame)
            if match:
                return "%s [%s]" % (short_function(match.group("function")), match.group("module")), None
        return "(no stack)", None


def reports(path):
    """(kind, stacks) of each report in one log file; failures of the
    sanitizer itself come as kind "failure" with their line."""
    with open(path, errors="replace") as log:
        lines = log.read().splitlines()
    current = None
    stack = None
    for line in lines:
        header = HEADER.match(line)
        if header:
            current = (header.group("kind"), [])
            stack = None
            continue
        if "CHECK failed" in line or line.startswith("FATAL: ThreadSanitizer"):
            yield "failure", [], line.strip()
            continue
        if current is None:
            continue
        if line.startswith("SUMMARY: ThreadSanitizer") or line.startswith("=================="):
            yield current[0], current[1], line
            current = None
            continue
        if re.match(r"^\s+#\d+ ", line):
            if stack is None:
                stack = Stack("")
                current[1].append(stack)
            stack.frames.append(line)
        elif line.strip():
            stack = Stack(line)
            current[1].append(stack)
        else:
            stack = None
    if current is not None:
        yield current[0], current[1], "(cut off)"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("logs")
    arguments = parser.parse_args()
    source = os.path.realpath(arguments.source)

    groups = collections.OrderedDict()
    for name in sorted(os.listdir(arguments.logs)):
        if not name.startswith("tsan."):
            continue
        path = os.path.join(arguments.logs, name)
        for kind, stacks, last in reports(path):
            if kind == "failure":
                key = ("ThreadSanitizer failure", (last,))
                programs = set()
            else:
                places = [s for s in stacks if s.frames and ACCESS.match(s.header)]
                if not places:
                    places = [s for s in stacks if s.frames][:1]
                sites = [s.site(source) for s in places]
                named = sorted(set(site for site, _ in sites)) if len(sites) > 1 else [site for site, _ in sites]
                key = (kind, tuple(named))
                programs = set(module for _, module in sites if module)
            group = groups.setdefault(key, {"count": 0, "programs": set(), "example": path})
            group["count"] += 1
            group["programs"] |= programs

    total = sum(group["count"] for group in groups.values())
    if not total:
        print("ThreadSanitizer: no report in the project's code.")
        return 0
    print("ThreadSanitizer: %d report%s in the project's code, in %d group%s:" % (
        total, "" if total == 1 else "s", len(groups), "" if len(groups) == 1 else "s"))
    for (kind, sites), group in sorted(groups.items(), key=lambda item: -item[1]["count"]):
        print("%5d  %s" % (group["count"], kind))
        for site in sites:
            print("         %s" % site)
        where = ", ".join(sorted(group["programs"])) or "?"
        print("         in %s; for example %s" % (where, os.path.relpath(group["example"])))
    return 1


if __name__ == "__main__":
    sys.exit(main())
