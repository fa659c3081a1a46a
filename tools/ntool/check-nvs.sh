#!/usr/bin/env bash
# Checks the screen codec over the virtual machine's scenes: every frame
# decodes into the state the encoder expects, idle frames end in a sharp
# picture, and an encoded file decodes to a whole picture.
set -euo pipefail
ntool="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo '{"displays": {"list": [{"id": 1, "modes": [{"id": 1, "width": 640, "height": 360}]}]}}' >"$work/s.json"
for scene in typing scroll switch; do
  "$ntool" nvs-roundtrip --scenario "$work/s.json" --scene "$scene" --frames 4 >"$work/$scene.out" 2>/dev/null
  grep -q '^sharp after [0-9]* frames bytes [0-9]* psnr' "$work/$scene.out" || { echo "no sharp picture for $scene"; exit 1; }
done
"$ntool" nvs-encode --scenario "$work/s.json" --scene typing --frames 3 --quality 0.9 --mode 1 --out "$work/t.nvs" >/dev/null 2>&1
"$ntool" nvs-decode "$work/t.nvs" --out "$work/t.bgra" >"$work/decode.out" 2>/dev/null
grep -qx '640x360 frames 3' "$work/decode.out" || { echo "unexpected decode summary"; cat "$work/decode.out"; exit 1; }
test "$(stat -c %s "$work/t.bgra")" = $((640 * 360 * 4)) || { echo "wrong picture size"; exit 1; }
# A file that is no stream is refused.
printf 'nonsense' >"$work/bad.nvs"
if "$ntool" nvs-decode "$work/bad.nvs" --out "$work/bad.bgra" >/dev/null 2>&1; then echo "nonsense decoded"; exit 1; fi
echo ok
