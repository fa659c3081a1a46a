#!/usr/bin/python3
# An independent transcription, in numpy, of the canvas's fixed-point rules
# for scaled drawing (16.16 across, 8.8 down) and of its source-over blend.
# Reads one JSON list of cases on standard input and prints one line per
# case: its resulting pixel values, row-major, separated by spaces.
import json
import sys

import numpy as np


def widen(pixels, fmt):
    """Pixels of a format as an (..., 4) array of 8-bit channels."""
    p = pixels.astype(np.int64)
    if fmt in (0, 2):
        return np.stack([(p >> s) & 0xFF for s in (0, 8, 16, 24)], axis=-1)
    if fmt == 1:
        r, g, b = (p >> 10) & 31, (p >> 5) & 31, p & 31
        return np.stack([r << 3, g << 3, b << 3, np.full_like(p, 255)], axis=-1)
    r, g, b = p >> 11, (p >> 5) & 63, p & 31
    return np.stack([(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2), np.full_like(p, 255)], axis=-1)


def narrow(channels, fmt):
    c = channels.astype(np.int64)
    if fmt in (0, 2):
        return c[..., 0] | (c[..., 1] << 8) | (c[..., 2] << 16) | (c[..., 3] << 24)
    if fmt == 1:
        return ((c[..., 0] >> 3) << 10) | ((c[..., 1] >> 3) << 5) | (c[..., 2] >> 3)
    return ((c[..., 0] >> 3) << 11) | ((c[..., 1] >> 2) << 5) | (c[..., 2] >> 3)


def mix(a, b, w, fmt):
    """Two pixels weighed by w (0..0xFFFF), each channel in 16.16."""
    wa, wb = widen(a, fmt), widen(b, fmt)
    w = np.asarray(w, dtype=np.int64)[..., None]
    return narrow((wa * (0x10000 - w) + wb * w) >> 16, fmt)


def scale(case):
    fmt = case["format"]
    sw, sh = case["sourceWidth"], case["sourceHeight"]
    src = np.array(case["source"], dtype=np.int64).reshape(sh, sw)
    sx, sy, w, h = case["sourceRect"]
    W, H = case["width"], case["height"]
    step = 0 if W == 1 else ((w << 16) - 0x10000) // (W - 1)
    k = np.arange(W, dtype=np.int64)
    p = k * step
    col = sx + (p >> 16)
    frac = p & 0xFFFF
    last = k == W - 1
    # A weight of 0 takes the first pixel whole: at the area's last column
    # the second one does not count, whatever it would be.
    nxt = np.where(last, col, np.minimum(col + 1, sx + w - 1))
    frac = np.where(last, 0, frac)

    def across(row):
        line = src[row]
        mixed = mix(line[col], line[nxt], frac, fmt)
        return np.where(last, line[col], mixed)

    out = np.zeros((H, W), dtype=np.int64)
    for j in range(H):
        pos = (sy << 8) + (0 if H == 1 else (h - 1) * 256 * j // (H - 1))
        r = pos >> 8
        upper = across(r)
        if r + 1 < sh:
            out[j] = mix(upper, across(r + 1), np.full(W, (pos & 0xFF) << 8), fmt)
        else:
            out[j] = upper
    return out.ravel().tolist()


def blend(case):
    n = case["bytes"]
    src = np.array(case["source"], dtype=np.uint8).reshape(-1, 4)
    dst = np.array(case["destination"], dtype=np.uint8).reshape(-1, case["destinationPixel"]).copy()
    a = src[:, 3].astype(np.float32) / np.float32(255)
    k = np.ones_like(a) if case["premultiplied"] else a
    one = np.float32(1)
    for b in range(n):
        value = src[:, b].astype(np.float32) * k + dst[:, b].astype(np.float32) * (one - a)
        dst[:, b] = np.clip(value.astype(np.int64), 0, 255)
    return dst.ravel().tolist()


def main():
    cases = json.load(sys.stdin)
    results = [scale(c) if c["kind"] == "scale" else blend(c) for c in cases]
    for values in results:
        print(" ".join(str(v) for v in values))


main()
