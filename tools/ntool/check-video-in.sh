#!/usr/bin/env bash
# Checks the screen sources as ntool pulls them over the virtual machine:
# system 12 ends the walk at the display stream, which reports the typed
# glyph's cell; system 13 takes the screen stream, whose frames count as
# wholly changed; without the screen-recording permission the display
# stream refuses to start and the screen stream fails once with -10133.
set -euo pipefail
ntool="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

display='"displays": {"list": [{"id": 1, "modes": [{"id": 1, "width": 640, "height": 360}]}]}'
echo "{$display}" >"$work/12.json"
echo "{\"device\": {\"osVersion\": \"13.1.0\"}, $display}" >"$work/13.json"
echo "{\"permissions\": {\"screenRecording\": false}, $display}" >"$work/12-denied.json"
echo "{\"device\": {\"osVersion\": \"13.1.0\"}, \"permissions\": {\"screenRecording\": false}, $display}" \
  >"$work/13-denied.json"

expect() {
  if ! diff -u <(printf '%s\n' "$2") "$1"; then
    echo "unexpected output in $1"
    exit 1
  fi
}

"$ntool" video-in --scenario "$work/12.json" --frames 3 --options 7 >"$work/12.out" 2>/dev/null
expect "$work/12.out" "DS frame 1: 640x360 sub 201 rects 1 0,0,640,360 windows 2 latency
DS frame 2: 640x360 sub 201 rects 1 30,72,8,16 windows 2 latency
DS frame 3: 640x360 sub 201 rects 1 38,72,8,16 windows 2 latency"

"$ntool" video-in --scenario "$work/13.json" --frames 2 --options 7 >"$work/13.out" 2>/dev/null
expect "$work/13.out" "SK frame 1: 640x360 sub 201 rects 1 0,0,640,360 latency
SK frame 2: 640x360 sub 201 rects 1 30,72,8,16 latency"

"$ntool" video-in --scenario "$work/13.json" --frames 1 --format 420f --options 5 >"$work/420f.out" 2>/dev/null
expect "$work/420f.out" "SK frame 1: 640x360 sub 303 latency"

if "$ntool" video-in --scenario "$work/12-denied.json" --frames 1 >/dev/null 2>"$work/12-denied.err"; then
  echo "the display stream started without the permission"
  exit 1
fi
grep -q 'DS refused to start (-10133)' "$work/12-denied.err" || { cat "$work/12-denied.err"; exit 1; }
if "$ntool" video-in --scenario "$work/13-denied.json" --frames 1 >/dev/null 2>"$work/13-denied.err"; then
  echo "the screen stream ran without the permission"
  exit 1
fi
grep -q 'SK failed: -10133 getShareableContent failed' "$work/13-denied.err" || { cat "$work/13-denied.err"; exit 1; }
echo "video-in checks passed"
