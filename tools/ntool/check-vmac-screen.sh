#!/usr/bin/env bash
# Checks the virtual machine's screen as ntool shows it: the display snapshot
# of a two-display scenario, and captured frames read back by ffmpeg: the
# frame count and size as ffprobe sees them, and the '420v' frames against
# ffmpeg's own BT.601 video-range conversion of the BGRA frames.
set -euo pipefail
ntool="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/two.json" <<'JSON'
{"displays": {"list": [{"id": 1, "width": 1440, "height": 900, "scale": 2},
  {"id": 2, "origin": [1440, 0], "width": 1920, "height": 1080}]}}
JSON
"$ntool" vmac-displays --scenario "$work/two.json" >"$work/snapshot"
grep -q '^<QVDisplayConfigMac 1 phys 0:0 4800x1800 log 0:0 3360x1080$' "$work/snapshot" || { cat "$work/snapshot"; exit 1; }
grep -q '^<NDisplayInfo 1: cm 1 phys 0x0:2880x1800 log 0x0:1440x900$' "$work/snapshot" || { cat "$work/snapshot"; exit 1; }
grep -q '^<NDisplayInfo 2: cm 1 phys 2880x0:1920x1080 log 1440x0:1920x1080$' "$work/snapshot" || { cat "$work/snapshot"; exit 1; }
# The filter leaves neither the 30 Hz twin nor the interlaced mode.
if grep -q -e '30.00 Hz' -e ' i 1}' "$work/snapshot"; then cat "$work/snapshot"; exit 1; fi

if ! command -v ffmpeg >/dev/null || ! command -v ffprobe >/dev/null; then
  echo "ffmpeg missing: frames not checked against it"
  exit 0
fi
cat >"$work/small.json" <<'JSON'
{"displays": {"list": [{"id": 1, "modes": [{"id": 1, "width": 640, "height": 360}]}]}}
JSON
for scene in typing video switch; do
  "$ntool" vmac-frames --scenario "$work/small.json" --scene "$scene" --frames 6 --out "$work/$scene.bgra" 2>/dev/null
  "$ntool" vmac-frames --scenario "$work/small.json" --scene "$scene" --frames 6 --format 420v \
    --out "$work/$scene.nv12" 2>/dev/null
  frames=$(ffprobe -v error -f rawvideo -pixel_format bgra -video_size 640x360 -count_frames \
    -show_entries stream=nb_read_frames,width,height -of csv=p=0 "$work/$scene.bgra")
  [ "$frames" = "640,360,6" ] || { echo "$scene: ffprobe read $frames"; exit 1; }
  # ffmpeg converts the BGRA frames itself; both pictures must agree closely
  # (chroma filtering differs slightly, luma hardly).
  psnr=$(ffmpeg -v error -f rawvideo -pixel_format bgra -video_size 640x360 -i "$work/$scene.bgra" \
    -f rawvideo -pixel_format nv12 -video_size 640x360 -i "$work/$scene.nv12" \
    -lavfi "[0:v]scale=out_color_matrix=bt601:out_range=tv:flags=accurate_rnd+full_chroma_int,format=nv12[a];[a][1:v]psnr=stats_file=$work/psnr.log" \
    -f null - 2>&1 || true)
  # Luma within 45 dB of ffmpeg's, chroma within 40 dB, in every frame.
  awk -v s="$scene" '{
      for (i = 1; i <= NF; i++) {
        split($i, v, ":")
        if (v[1] == "psnr_y" && v[2] != "inf" && v[2] + 0 < 45) bad = bad " " $i
        if ((v[1] == "psnr_u" || v[1] == "psnr_v") && v[2] != "inf" && v[2] + 0 < 40) bad = bad " " $i
      }
      frames++
    }
    END { if (frames != 6 || bad != "") { print s ": " frames " frames compared;" bad; exit 1 } }' "$work/psnr.log" \
    || { echo "$psnr"; exit 1; }
done
echo "screen frames agree with ffmpeg"
