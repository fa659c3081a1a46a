#pragma once

#include <cstdint>

// The screen codec's 8 x 8 tiles: record types, the per-tile state the
// encoder keeps from frame to frame, and the coefficient block layout.

// Record types of the frame format; the first five and kNVSTileDCT are also
// what the tile analysis classifies a tile as.
enum : uint8_t {
    kNVSTileBlack = 0,
    kNVSTileWhite = 1,
    kNVSTileSolid = 2,
    kNVSTileMono = 3,
    kNVSTileTwoColor = 4,
    kNVSTileDCT = 7,
    kNVSTileCacheHit = 8,
    kNVSTileCacheCatchUp = 9,
    kNVSTileSkip = 10,
    // A tile that no analysis has reached yet.
    kNVSTileNone = 0xFF,
};

constexpr int32_t kNVSTileSide = 8;
constexpr int32_t kNVSBlockCoefficients = 64;
// Y, Cb and Cr blocks of 64 coefficients each, natural order.
constexpr int32_t kNVSTileCoefficients = 3 * kNVSBlockCoefficients;
constexpr int32_t kNVSTilePayloadBytes = kNVSTileCoefficients * 2;

// Payload layouts of the flat kinds (byte offsets).
constexpr int32_t kNVSSolidColorBytes = 3;       // R, G, B
constexpr int32_t kNVSMonoMaskOffset = 0;        // 8 mask bytes, set bit = white
constexpr int32_t kNVSTwoColorAOffset = 0;       // R, G, B of colour A
constexpr int32_t kNVSTwoColorBOffset = 3;       // R, G, B of colour B
constexpr int32_t kNVSTwoColorMaskOffset = 6;    // 8 mask bytes, set bit = colour B

// One tile's state in the encoder. At initialisation every tile is dirty and
// complete, with no type, so a tile that no analysed region has reached
// sends nothing.
struct QVPNVSTileState {
    // Colour bytes, masks, or the Y, Cb, Cr coefficient blocks (natural
    // order), as the type says. Aligned so the transform can store into it.
    alignas(16) int16_t coefficients[kNVSTileCoefficients];
    uint32_t hash;              // content hash, the tile cache's bucket key
    int32_t cacheGeneration;    // cache generation when linked or inserted
    uint16_t cacheSlot;         // slot inserted into or copied from
    uint8_t type;               // kNVSTile… (kNVSTileNone before the first analysis)
    uint8_t sent;               // zigzag positions already written (0..64)
    bool dirty;                 // analyse in this frame
    bool complete;              // nothing more to send
    bool coveredByLastRects;    // top-left pixel inside a previous frame's rectangle

    uint8_t* payload() { return reinterpret_cast<uint8_t*>(coefficients); }
    const uint8_t* payload() const { return reinterpret_cast<const uint8_t*>(coefficients); }

    // The state of a fresh grid.
    void reset()
    {
        hash = 0;
        cacheGeneration = 0;
        cacheSlot = 0;
        type = kNVSTileNone;
        sent = 0;
        dirty = true;
        complete = true;
        coveredByLastRects = false;
    }
};

// Zigzag position k (0..63) to natural index 8 x row + column.
extern const uint8_t kNVSZigzagToNatural[kNVSBlockCoefficients];
