#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "ZuShared/collections/NGeometry.h"
#include "platform/capture/Surface.h"
#include "platform/display/Framebuffer.h"

// What a capture delivered, collected on its queue: the dirty rectangles and
// surface of every frame (each surface kept in use until release()).
struct FrameSink {
    struct Frame {
        std::vector<NIntRect> rects;
        NSmartPtr<vmac::Surface> surface;
        bool held = false;
    };

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Frame> frames;
    int stops = 0;
    bool hold = false;  // keep each frame's surface in use

    void take(vmac::Surface* surface, const std::vector<NIntRect>& rects)
    {
        std::lock_guard<std::mutex> lock(mutex);
        Frame frame;
        frame.rects = rects;
        frame.surface = surface;
        if (hold) {
            surface->incrementUseCount();
            frame.held = true;
        }
        frames.push_back(frame);
        arrived.notify_all();
    }
    void stopped()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++stops;
        arrived.notify_all();
    }
    bool waitForFrames(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(5), [&] { return frames.size() >= count; });
    }
    bool waitForStop()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(5), [&] { return stops > 0; });
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
    Frame frame(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.at(i);
    }
    // Gives frame `i`'s surface back to its pool, if it was kept.
    void release(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        Frame& frame = frames.at(i);
        if (frame.held)
            frame.surface->decrementUseCount();
        frame.held = false;
    }
    void releaseAll()
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (Frame& frame : frames) {
            if (frame.held)
                frame.surface->decrementUseCount();
            frame.held = false;
        }
    }
};

// True when a BGRA surface holds exactly the framebuffer's pixels.
inline bool surfaceEqualsFramebuffer(vmac::Surface* surface, vmac::Framebuffer* framebuffer)
{
    NMutexLocker locker(framebuffer->lockForReading());
    if (surface->width() != framebuffer->width() || surface->height() != framebuffer->height())
        return false;
    for (int64_t y = 0; y < surface->height(); ++y) {
        if (memcmp(surface->baseAddressOfPlane(0) + y * surface->bytesPerRowOfPlane(0),
                framebuffer->pixels() + y * framebuffer->bytesPerRow(), size_t(surface->width() * 4))
            != 0)
            return false;
    }
    return true;
}
