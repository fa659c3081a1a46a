#!/usr/bin/env bash
# Checks the software H.264 encoder against ffmpeg: the Annex B stream that
# ntool writes decodes frame for frame, its luma stays within the PSNR goal of
# the encoder's own I420 input, quality 1 (QP 0) comes closer still, and the
# key frames are the first one and the forced one.
set -euo pipefail
ntool="$1"
if ! command -v ffmpeg >/dev/null || ! command -v ffprobe >/dev/null; then
  echo "ffmpeg or ffprobe not installed: H.264 checks skipped"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo '{"displays": {"list": [{"id": 1, "modes": [{"id": 1, "width": 640, "height": 360}]}]}}' >"$work/screen.json"
echo '{"displays": {"list": [{"id": 1, "modes": [{"id": 1, "width": 321, "height": 181}]}]}}' >"$work/odd.json"

# encode NAME SCENARIO SCENE FRAMES QUALITY IDR
encode() {
  "$ntool" h264-encode --scenario "$2" --scene "$3" --frames "$4" --quality "$5" --idr-at "$6" \
    --annexb "$work/$1.h264" --ref "$work/$1.yuv" >"$work/$1.out"
  ffmpeg -v error -f h264 -i "$work/$1.h264" -f rawvideo -pix_fmt yuv420p -y "$work/$1.dec.yuv"
}

# psnr NAME SIZE: the average luma PSNR of the decoded frames.
psnr() {
  ffmpeg -hide_banner -f rawvideo -pix_fmt yuv420p -s "$2" -i "$work/$1.dec.yuv" \
    -f rawvideo -pix_fmt yuv420p -s "$2" -i "$work/$1.yuv" -lavfi psnr -f null - 2>&1 |
    sed -n 's/.*PSNR y:\([0-9.inf]*\).*/\1/p'
}

encode scroll "$work/screen.json" scroll 12 0.5 7
frames=$(($(stat -c %s "$work/scroll.dec.yuv") / (640 * 360 * 3 / 2)))
[ "$frames" = 12 ] || { echo "decoded $frames frames of 12"; exit 1; }
cmp -s <(stat -c %s "$work/scroll.dec.yuv") <(stat -c %s "$work/scroll.yuv") || { echo "decoded size differs"; exit 1; }
y=$(psnr scroll 640x360)
awk -v y="$y" 'BEGIN { exit !(y >= 35) }' || { echo "scroll at quality 0.5: luma PSNR $y dB below 35"; exit 1; }
keys=$(ffprobe -v error -show_entries frame=key_frame,pict_type -of csv=p=0 "$work/scroll.h264" |
  awk -F, '$1 == 1 { printf "%d%s ", NR - 1, $2 }')
[ "$keys" = "0I 7I " ] || { echo "key frames: $keys (wanted 0 and 7)"; exit 1; }
[ "$(grep -c idr "$work/scroll.out")" = 2 ] || { cat "$work/scroll.out"; exit 1; }

# Quality 1 is QP 0: nearly lossless, and larger than quality 0.5.
encode typing "$work/screen.json" typing 4 1.0 -1
encode typing-half "$work/screen.json" typing 4 0.5 -1
y=$(psnr typing 640x360)
yTyping=$y
awk -v y="$y" 'BEGIN { exit !(y == "inf" || y >= 48) }' || { echo "typing at quality 1: luma PSNR $y dB"; exit 1; }
[ "$(stat -c %s "$work/typing.h264")" -gt "$(stat -c %s "$work/typing-half.h264")" ] ||
  { echo "quality 1 is not larger than quality 0.5"; exit 1; }

# An odd screen: the library codes its even part; every frame decodes.
encode odd "$work/odd.json" typing 3 0.75 -1
size=$(ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$work/odd.h264")
[ "$size" = "320,180" ] || { echo "odd screen coded as $size"; exit 1; }
[ "$(stat -c %s "$work/odd.dec.yuv")" = $((320 * 180 * 3 / 2 * 3)) ] || { echo "odd screen: frames lost"; exit 1; }
# The hardware encoder over the machine's compression session (its engine is
# the same library): every frame decodes, the luma stays within the goal, the
# key frames are the first and the forced one. A machine without a hardware
# encoder refuses it.
echo '{"displays": {"list": [{"id": 1, "modes": [{"id": 1, "width": 640, "height": 360}]}]},
  "videoCodecs": {"hardwareH264": true}}' >"$work/hw.json"
"$ntool" h264-encode --scenario "$work/hw.json" --scene scroll --frames 8 --idr-at 5 --encoder NVTH264Encoder \
  --annexb "$work/hw.h264" --ref "$work/hw.yuv" >"$work/hw.out"
ffmpeg -v error -f h264 -i "$work/hw.h264" -f rawvideo -pix_fmt yuv420p -y "$work/hw.dec.yuv"
[ "$(stat -c %s "$work/hw.dec.yuv")" = $((640 * 360 * 3 / 2 * 8)) ] || { echo "hardware: frames lost"; exit 1; }
yHardware=$(psnr hw 640x360)
awk -v y="$yHardware" 'BEGIN { exit !(y >= 35) }' || { echo "hardware: luma PSNR $yHardware dB below 35"; exit 1; }
keys=$(ffprobe -v error -show_entries frame=key_frame,pict_type -of csv=p=0 "$work/hw.h264" |
  awk -F, '$1 == 1 { printf "%d%s ", NR - 1, $2 }')
[ "$keys" = "0I 5I " ] || { echo "hardware key frames: $keys (wanted 0 and 5)"; exit 1; }
if "$ntool" h264-encode --scenario "$work/screen.json" --scene scroll --frames 1 --encoder NVTH264Encoder \
  --annexb "$work/none.h264" --ref "$work/none.yuv" >/dev/null 2>&1; then
  echo "hardware encoder made on a machine without one"; exit 1
fi
echo "h264 checks passed (luma PSNR: scroll at 0.5 $(psnr scroll 640x360) dB, typing at 1.0 $yTyping dB, hardware $yHardware dB)"
