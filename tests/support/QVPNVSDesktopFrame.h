#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A deterministic synthetic desktop in B, G, R, X pixels for the screen
// codec's tests and benchmarks: a flat background with a few icons, windows
// with title bars in a soft gradient, white client areas with black
// one-pixel text and grey anti-aliased text, a toolbar of two-colour
// buttons, a terminal (white text on black), and a photo-like area of
// smooth colour and noise. The mix of
// flat, two-colour and detailed tiles is roughly that of an office screen.
struct QVPNVSDesktopFrame {
    int32_t width = 0;
    int32_t height = 0;
    size_t pitch = 0;
    std::vector<uint8_t> pixels;

    uint8_t* at(int32_t x, int32_t y) { return pixels.data() + size_t(y) * pitch + size_t(x) * 4; }

    void put(int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b)
    {
        if (x < 0 || y < 0 || x >= width || y >= height)
            return;
        uint8_t* p = at(x, y);
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 0xFF;
    }

    void fill(int32_t x0, int32_t y0, int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b)
    {
        for (int32_t y = y0; y < y0 + h; ++y)
            for (int32_t x = x0; x < x0 + w; ++x)
                put(x, y, r, g, b);
    }

    static QVPNVSDesktopFrame make(int32_t width, int32_t height, uint32_t seed = 1)
    {
        QVPNVSDesktopFrame frame;
        frame.width = width;
        frame.height = height;
        frame.pitch = size_t(width) * 4 + 64;  // rows padded like a capture buffer
        frame.pixels.assign(frame.pitch * size_t(height), 0);
        uint32_t state = seed * 2654435761u + 1;
        auto next = [&state]() {
            state = state * 1664525u + 1013904223u;
            return state >> 8;
        };

        frame.fill(0, 0, width, height, 0x2A, 0x6F, 0x8C);
        // Icons down the left edge: a coloured square with a white glyph.
        for (int32_t i = 0; i < height / 96; ++i) {
            int32_t y = 24 + 96 * i;
            frame.fill(24, y, 48, 48, uint8_t(next()), uint8_t(next()), uint8_t(next()));
            for (int32_t k = 0; k < 40; ++k)
                frame.put(32 + int32_t(next() % 32), y + 8 + int32_t(next() % 32), 255, 255, 255);
        }
        // Windows.
        const int32_t windows[][5] = { { 120, 60, 900, 640, 0 }, { 700, 300, 1000, 700, 0 }, { 200, 760, 600, 300, 1 } };
        for (const auto& wdw : windows) {
            int32_t x0 = wdw[0] * width / 1920, y0 = wdw[1] * height / 1080;
            int32_t w = wdw[2] * width / 1920, h = wdw[3] * height / 1080;
            bool terminal = wdw[4] != 0;
            uint8_t paper = terminal ? 0 : 255, ink = terminal ? 255 : 0;
            for (int32_t y = 0; y < 28 && y < h; ++y)
                frame.fill(x0, y0 + y, w, 1, uint8_t(200 + y), uint8_t(200 + y), uint8_t(205 + y));
            frame.fill(x0, y0 + 28, w, h - 28, paper, paper, paper);
            // Toolbar buttons, two colours each (terminals have none).
            for (int32_t bx = x0 + 8; !terminal && bx + 40 < x0 + w && bx < x0 + 400; bx += 48) {
                frame.fill(bx, y0 + 36, 40, 24, 0xE0, 0xE0, 0xE0);
                frame.fill(bx + 12, y0 + 42, 16, 12, 0x30, 0x60, 0xC0);
            }
            // Text lines: one-pixel glyph strokes in the ink colour, every third
            // line grey anti-aliased.
            for (int32_t ty = y0 + 72; ty + 12 < y0 + h; ty += 18) {
                int32_t line = (ty - y0) / 18;
                if (line % 5 == 4)
                    continue;  // a blank line between paragraphs
                bool smooth = line % 3 == 0;
                int32_t lineEnd = x0 + 16 + int32_t(next() % uint32_t(w > 64 ? w - 48 : 16));
                for (int32_t gx = x0 + 16; gx + 7 < lineEnd; gx += 7) {
                    if (next() % 6 == 0)
                        continue;  // a space
                    for (int32_t k = 0; k < 14; ++k) {
                        int32_t px = gx + int32_t(next() % 6), py = ty + int32_t(next() % 11);
                        uint8_t level = smooth ? uint8_t(next() % 200) : ink;
                        frame.put(px, py, level, level, level);
                    }
                }
            }
        }
        // A photo-like area: smooth colour with a little noise.
        int32_t px0 = width * 1150 / 1920, py0 = height * 80 / 1080;
        int32_t pw = width * 640 / 1920, ph = height * 180 / 1080;
        for (int32_t y = 0; y < ph; ++y)
            for (int32_t x = 0; x < pw; ++x)
                frame.put(px0 + x, py0 + y, uint8_t(x * 255 / (pw ? pw : 1)), uint8_t(y * 255 / (ph ? ph : 1)),
                    uint8_t(128 + int32_t(next() % 17) - 8));
        // A task bar along the bottom.
        frame.fill(0, height - 40, width, 40, 0x20, 0x20, 0x24);
        for (int32_t x = 8; x + 32 < width; x += 56)
            frame.fill(x, height - 32, 32, 24, uint8_t(next()), uint8_t(next()), uint8_t(next()));
        return frame;
    }
};
