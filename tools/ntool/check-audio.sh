#!/usr/bin/env bash
# Checks ntool's sound coding against outside tools: Ogg Opus files that
# opus-tools' opusinfo accepts and opusdec decodes back to the tone, ADTS AAC
# that ffmpeg decodes back to the tone (both at least 20 dB signal to noise,
# measured with numpy), and PCM conversion that equals, sample for sample,
# an independent numpy transcription of the converter run on the same slices.
# usage: check-audio.sh PATH-TO-NTOOL
set -euo pipefail
ntool=$1
python=/usr/bin/python3
work=$(mktemp -d)
source "$(dirname "$0")/batch.sh"
trap 'ntool_batch_stop >/dev/null || true; rm -rf "$work"' EXIT
ntool_batch_start "$ntool" "$work"
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Signal to noise of a tone at HZ in raw 16-bit PCM of RATE and CHANNELS:
# the least-squares fit of a sine at HZ against what is left over, in 20 ms
# windows on the codecs' frame grid (an encoder that switches mode on a pure
# tone shifts it by a few samples at that frame), leaving out the first and
# last 60 ms (start-up and the encoder's look-ahead at the end). Prints the
# median window of the worst channel and the share of windows under 20 dB.
snr() {
  "$python" - "$@" <<'PY'
import sys
import numpy as np
path, hz, rate, channels = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
x = np.frombuffer(open(path, 'rb').read(), dtype='<i2').astype(np.float64)
x = x[: len(x) // channels * channels].reshape(-1, channels)
window = rate // 50
medians, poor = [], []
for c in range(channels):
    y = x[3 * window:-3 * window, c]
    values = []
    for start in range(0, len(y) - window + 1, window):
        part = y[start:start + window]
        t = np.arange(window) / rate
        basis = np.stack([np.sin(2 * np.pi * hz * t), np.cos(2 * np.pi * hz * t), np.ones_like(t)], axis=1)
        fit, *_ = np.linalg.lstsq(basis, part, rcond=None)
        model = basis @ fit
        noise = part - model
        values.append(10 * np.log10(np.sum(model ** 2) / max(np.sum(noise ** 2), 1e-9)))
    medians.append(float(np.median(values)))
    poor.append(sum(v < 20 for v in values) / len(values))
print('%.1f %.2f' % (min(medians), max(poor)))
PY
}

if command -v opusdec > /dev/null && command -v opusinfo > /dev/null; then
  for tone in "440 1 48000 2" "1000 0.5 16000 1" "300 1 24000 2" "2000 1 48000 1"; do
    set -- $tone
    out="$work/tone.opus"
    nt opus-encode --sine "$1" --seconds "$2" --rate "$3" --channels "$4" --out "$out" || { fail "opus-encode $tone"; continue; }
    opusinfo "$out" > "$work/info" 2>&1 || { fail "opusinfo refuses $tone"; cat "$work/info"; continue; }
    grep -q "Channels: $4" "$work/info" || fail "opusinfo channels $tone"
    grep -q "Original sample rate: $3 Hz" "$work/info" || fail "opusinfo rate $tone"
    opusdec --quiet --rate 48000 --force-wav "$out" "$work/tone.wav" 2> /dev/null || { fail "opusdec $tone"; continue; }
    "$python" -c "import wave,sys; w=wave.open(sys.argv[1]); open(sys.argv[2],'wb').write(w.readframes(w.getnframes()))" \
      "$work/tone.wav" "$work/tone.raw"
    read -r value poor < <(snr "$work/tone.raw" "$1" 48000 "$4")
    echo "opus $tone: median ${value} dB, ${poor} of windows under 20 dB"
    "$python" -c "import sys; sys.exit(0 if float(sys.argv[1]) >= 20 and float(sys.argv[2]) <= 0.1 else 1)" "$value" "$poor" \
      || fail "opus SNR $value dB ($poor under 20 dB) for $tone"
  done
else
  echo "SKIP: opus-tools missing"
fi

if command -v ffmpeg > /dev/null; then
  for tone in "440 1 48000 2" "1000 1 44100 1" "500 0.5 22050 2"; do
    set -- $tone
    out="$work/tone.aac"
    nt aac-encode --sine "$1" --seconds "$2" --rate "$3" --channels "$4" --out "$out" || { fail "aac-encode $tone"; continue; }
    ffmpeg -y -v error -f aac -i "$out" -f s16le -ar "$3" -ac "$4" "$work/aac.raw" || { fail "ffmpeg refuses $tone"; continue; }
    read -r value poor < <(snr "$work/aac.raw" "$1" "$3" "$4")
    echo "aac $tone: median ${value} dB, ${poor} of windows under 20 dB"
    "$python" -c "import sys; sys.exit(0 if float(sys.argv[1]) >= 20 and float(sys.argv[2]) <= 0.1 else 1)" "$value" "$poor" \
      || fail "aac SNR $value dB ($poor under 20 dB) for $tone"
  done
else
  echo "SKIP: ffmpeg missing"
fi

# The converter against its numpy transcription.
for tone in "48000/2/16 44100/16 512" "96000/2/16 48000/16 512" "96000/2/16 44100/16 300" "44100/2/16 48000/16 512" \
  "44100/2/32 96000/32 100" "48000/2/16 96000/32 512" "96000/6/32 44100/16 512" "48000/4/16 48000/32 512" \
  "48000/2/32 44100/32 77"; do
  set -- $tone
  "$python" - "$1" "$work/in.raw" <<'PY'
import sys
import numpy as np
rate, channels, bits = (int(v) for v in sys.argv[1].split('/'))
rng = np.random.default_rng(7)
n = 4000 + 13
t = np.arange(n) / rate
frames = []
for c in range(channels):
    tone = 0.45 * np.sin(2 * np.pi * (700 + 900 * c) * t) + 0.3 * np.sin(2 * np.pi * 19000 * t + c)
    tone += 0.05 * rng.standard_normal(n)
    frames.append(tone)
x = np.clip(np.stack(frames, axis=1), -1, 1)
full = 2 ** (bits - 1)
pcm = np.clip(np.round(x * full), -full, full - 1).astype('<i2' if bits == 16 else '<i4')
open(sys.argv[2], 'wb').write(pcm.tobytes())
PY
  nt -i "$work/in.raw" -o "$work/ours.raw" pcm-convert --from "$1" --to "$2" --slice "$3" || { fail "pcm-convert $tone"; continue; }
  "$python" - "$1" "$2" "$3" "$work/in.raw" "$work/oracle.raw" <<'PY'
import math, sys
import numpy as np

in_rate, in_channels, in_bits = (int(v) for v in sys.argv[1].split('/'))
out_rate, out_bits = (int(v) for v in sys.argv[2].split('/'))
slice_frames = int(sys.argv[3])
raw = open(sys.argv[4], 'rb').read()
dtype = '<i2' if in_bits == 16 else '<i4'
data = np.frombuffer(raw, dtype=dtype).astype(np.int64)
data = data[: len(data) // in_channels * in_channels].reshape(-1, in_channels)
lo, hi = (-32768, 32767) if in_bits == 16 else (-2147483648, 2147483647)

factors = {(44100, 48000): (160, 147), (44100, 96000): (320, 147), (48000, 44100): (147, 160),
           (48000, 96000): (2, 1), (96000, 44100): (147, 320), (96000, 48000): (1, 2)}
L, M = factors.get((in_rate, out_rate), (1, 1))

def bessel(x):
    s, term = 1.0, 1.0
    for k in range(1, 20):
        term *= x / (float(k) * float(k))
        s += term
    return s

h = None
if out_rate < in_rate:
    N = math.ceil(32.05 / (2.285 * 2 * math.pi * 800 / in_rate))
    T = N + 1
    # The cut-off: the output's Nyquist frequency at the up-sampled rate.
    fc = float(min(in_rate, out_rate)) / (2.0 * float(in_rate) * float(L))
    h = [0.0] * T
    if T % 2:
        h[T // 2] = 2 * fc
    for i in range(max(1, T // 2)):
        t = (float(i) - float(T - 1) / 2) * math.pi
        h[i] = h[T - 1 - i] = math.sin(2 * t * fc) / t
    b2 = (3.395321052261458 / 2) * (3.395321052261458 / 2)
    scale = bessel(b2)
    for j in range(T):
        x = 2 * float(j) / float(N) - 1
        h[j] *= bessel(b2 * (1 - x * x)) / scale
    total = 0.0
    for v in h:
        total += v

wa = np.array([1.0] + [1.0 - float(k) / float(L) for k in range(1, L)])
wb = np.array([0.0] + [float(k) / float(L) for k in range(1, L)])

def interpolate(a, b):
    # Frames a, then the L - 1 frames between a and b, for each row pair.
    run = np.floor(a[:, None, :] * wa[None, :, None] + b[:, None, :] * wb[None, :, None])
    run[:, 0, :] = a
    return run.reshape(-1, 2)

carry = np.zeros((0, 2))
consumed = False
outputs = []
for start in range(0, len(data), slice_frames):
    block = data[start:start + slice_frames, :2].astype(np.float64)
    n = len(block)
    if in_rate != out_rate and n:
        parts = []
        if len(carry):
            if not consumed:
                parts.append(carry)
            parts.append(interpolate(carry[-1:], block[:1])[1:])
        if n > 1:
            parts.append(interpolate(block[:-1], block[1:]))
        parts.append(block[-1:])
        up = np.concatenate(parts)
        U = len(up)
        if h is None:
            count = U // M
            out = up[np.arange(count) * M]
        else:
            T = len(h)
            count = U // M - (1 if U % M < T else 0)
            # Windows stay inside the block.
            count = max(0, min(count, (U - T) // M + 1 if U >= T else 0))
            acc = np.zeros((count, 2))
            base = np.arange(count) * M
            for k in range(T):
                acc += h[k] * up[base + k]
            out = np.clip(np.floor(acc / total), lo, hi)
        rest = U - count * M
        carry = up[U - max(rest, 1):]
        consumed = rest == 0
        block = out
    elif in_rate != out_rate:
        block = np.zeros((0, 2))
    block = block.astype(np.int64)
    if in_bits == 16 and out_bits == 32:
        u = block & 0xFFFF
        block = ((u << 16) | u).astype(np.uint32).view(np.int32).astype(np.int64)
    elif in_bits == 32 and out_bits == 16:
        block = block >> 16
    outputs.append(block)
result = np.concatenate(outputs) if outputs else np.zeros((0, 2), dtype=np.int64)
open(sys.argv[5], 'wb').write(result.astype('<i2' if out_bits == 16 else '<i4').tobytes())
PY
  if cmp -s "$work/ours.raw" "$work/oracle.raw"; then
    echo "pcm-convert $tone: $(stat -c %s "$work/ours.raw") bytes equal"
  else
    fail "pcm-convert $tone differs from the numpy transcription ($(stat -c %s "$work/ours.raw") vs $(stat -c %s "$work/oracle.raw") bytes)"
    cmp "$work/ours.raw" "$work/oracle.raw" | head -1 || true
  fi
done

# Refused arguments.
if nt pcm-convert --from 48000/2/24 --to 44100/16 2> /dev/null; then fail "24-bit input accepted"; fi
if nt opus-encode --sine 440 --seconds 1 --rate 44100 --channels 2 --out "$work/x.opus" 2> /dev/null; then
  fail "44100 Hz Opus accepted"
fi

ntool_batch_stop || fail "ntool batch"
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all audio checks passed"
