#!/usr/bin/env bash
# Checks the keyboard injection end to end as another process sees it:
# ntool types a text on the virtual machine with the scenario's event file
# set, and Python reads the file's JSON lines back: the keys, their flags,
# the text the machine typed; then the same in the login window, where the
# older posting call carries the keys.
set -euo pipefail
ntool="$1"
python=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/session.json" <<JSON
{"displays": {"scene": "static"}, "events": {"logFile": "$work/session.jsonl"}}
JSON
"$ntool" vmac-type --scenario "$work/session.json" 'Hi!' >"$work/session.out"
grep -qx 'typed: Hi!' "$work/session.out" || { cat "$work/session.out"; exit 1; }
"$python" - "$work/session.jsonl" <<'PY'
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
got = [(e["route"], e["keyCode"], e["down"], e["flags"]) for e in events]
want = [("session", 56, True, 0x20002), ("session", 4, True, 0x20002), ("session", 4, False, 0x20002),
        ("session", 56, False, 0), ("session", 34, True, 0), ("session", 34, False, 0),
        ("session", 56, True, 0x20002), ("session", 18, True, 0x20002), ("session", 18, False, 0x20002),
        ("session", 56, False, 0)]
assert got == want, got
assert [e["seq"] for e in events] == list(range(1, 11))
assert all("42" not in e["fields"] for e in events)
PY

cat >"$work/text.json" <<JSON
{"events": {"logFile": "$work/text.jsonl"}}
JSON
"$ntool" vmac-type --scenario "$work/text.json" --text 'caf'$'\xc3\xa9' >"$work/text.out"
grep -qx $'typed: caf\xc3\xa9' "$work/text.out" || { cat "$work/text.out"; exit 1; }
"$python" - "$work/text.jsonl" <<'PY'
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
assert len(events) == 1, events
assert events[0]["type"] == 10 and events[0]["keyCode"] == 0 and events[0]["text"] == "caf\u00e9", events
PY

cat >"$work/login.json" <<JSON
{"events": {"loginWindow": true, "logFile": "$work/login.jsonl"}}
JSON
"$ntool" vmac-type --scenario "$work/login.json" --text 'A'$'\xe2\x80\x99' >"$work/login.out"
grep -qx "typed: A'" "$work/login.out" || { cat "$work/login.out"; exit 1; }
"$python" - "$work/login.jsonl" <<'PY'
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
got = [(e["route"], e["keyCode"], e["down"], e["character"]) for e in events]
want = [("legacyKeyboard", 56, True, 0), ("legacyKeyboard", 0, True, 0), ("legacyKeyboard", 0, False, 0),
        ("legacyKeyboard", 56, False, 0), ("legacyKeyboard", 39, True, 0), ("legacyKeyboard", 39, False, 0)]
assert got == want, got
PY
echo "vmac input: ok"
