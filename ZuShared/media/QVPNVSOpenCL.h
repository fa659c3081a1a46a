#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ZuShared/object/NResult.h"
#include "ZuShared/object/NSmartPtr.h"

class NObject;
class NString;

// The size of one tile's result slot of the screen codec's kernel, and the
// tiles one work-group of it takes.
constexpr uint32_t kNVSOpenCLBytesPerTile = 390;
constexpr uint32_t kNVSOpenCLTilesPerWorkgroup = 192;

// The host side of the screen codec's OpenCL path: chooses the device,
// builds the kernel program (kept zlib-compressed in the program and
// inflated here), and for each frame runs the kernel "EncodeVectorized"
// over a rectangle of the frame and hands back its result slots.
//
// The device: the first GPU device of any platform; a processor device
// only when the virtual Mac's scenario allows it ("codecs" section,
// "openCLOnProcessor"). The frames are wrapped as read-only BGRA images
// over the caller's pixels, rows `pitch` bytes apart.
//
// Used by one thread (the encoder's); every call waits for the device.
class QVPNVSOpenCL {
public:
    QVPNVSOpenCL();
    ~QVPNVSOpenCL();
    QVPNVSOpenCL(const QVPNVSOpenCL&) = delete;
    QVPNVSOpenCL& operator=(const QVPNVSOpenCL&) = delete;

    // Builds everything for a grid of columns x rows tiles: 0, or -1 after
    // logging what failed (the objects made so far stay until destruction).
    // `owner` names the log lines' object.
    NResult setUp(int32_t columns, int32_t rows, const void* owner);
    bool ready() const;
    // The device's name, for the encoder's debug text; null before setUp.
    NString* deviceName() const;

    // Uploads the divisors: word i = luma[i] x 65536 + chroma[i].
    NResult setDivisors(const uint16_t luma[64], const uint16_t chroma[64]);

    // Runs the kernel over the rectangle x, y, w, h (pixels; x and y
    // multiples of 8, w and h already clipped to the frame) of a width x
    // height frame. `lastPixels` is the previous frame (same size) or null;
    // checkLast says whether unchanged tiles may be reported. On success
    // `slots` points at the mapped results, kNVSOpenCLBytesPerTile bytes per
    // tile of the rectangle, row by row, until finishFrame.
    NResult runFrame(const uint8_t* pixels, size_t pitch, const uint8_t* lastPixels, size_t lastPitch,
        bool checkLast, int32_t width, int32_t height, int32_t x, int32_t y, int32_t w, int32_t h,
        const uint8_t*& slots);
    // Unmaps the results and lets the frames' images go.
    NResult finishFrame();

    // For tests: sets every byte of the result buffer.
    NResult fillResultsForTesting(uint8_t value);
    // The global size runFrame launches for a rectangle of that many tiles.
    static void launchSize(uint32_t tilesInRect, size_t global[2], size_t local[2]);
    // The name of an OpenCL status as the headers spell it.
    static const char* errorName(int32_t code);

private:
    struct State;
    std::unique_ptr<State> m_state;
};
