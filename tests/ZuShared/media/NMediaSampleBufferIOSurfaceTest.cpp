#include "ZuShared/media/NMediaSampleBufferIOSurface.h"

#include <gtest/gtest.h>

#include "ZuShared/media/NMediaHelpersMac.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"
#include "platform/capture/Surface.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "platform/media/PixelBuffer.h"
#include "tests/support/NLogCapture.h"

class NMediaSampleBufferIOSurfaceTest : public ::testing::Test {
protected:
    void TearDown() override { (void)vmac::Machine::resetForTesting(); }

    NSmartPtr<vmac::Surface> makeSurface(uint32_t format)
    {
        NSmartPtr<vmac::Surface> surface;
        vmac::Surface::create(64, 32, format, surface);
        EXPECT_TRUE(surface);
        return surface;
    }
};

TEST_F(NMediaSampleBufferIOSurfaceTest, LockedForReadingUntilItGoes)
{
    NSmartPtr<vmac::Surface> surface = makeSurface(vmac::kPixelFormatBGRA);
    {
        NSmartPtr<NMediaSampleBufferIOSurface> buffer = NMakeObject<NMediaSampleBufferIOSurface>(surface);
        // In use for the buffer's life.
        EXPECT_EQ(surface->useCount(), 1);
        EXPECT_EQ(buffer->length(), 0u);
        EXPECT_EQ(buffer->bytes(), nullptr);
        MMediaSampleBufferLocking* locking = NCast<MMediaSampleBufferLocking>(buffer.get());
        ASSERT_TRUE(locking);
        EXPECT_EQ(locking->primaryObject(), buffer.get());
        EXPECT_EQ(locking->lock().m_code, 0);
        EXPECT_EQ(locking->lock().m_code, 0);
        EXPECT_EQ(surface->lockCount(), 1);
        EXPECT_EQ(buffer->length(), surface->allocSize());
        EXPECT_EQ(buffer->bytes(), surface->baseAddress());
        EXPECT_EQ(buffer->mutableBytes(), nullptr);
        // unlock leaves it locked.
        locking->unlock();
        EXPECT_EQ(surface->lockCount(), 1);
        EXPECT_EQ(buffer->length(), surface->allocSize());
        NSmartPtr<NString> text;
        buffer->description(text);
        EXPECT_EQ(text->stdString(), "NMediaSampleBufferIOSurface");
        EXPECT_TRUE(NCast<NMediaSampleBuffer>(buffer.get()));
    }
    EXPECT_EQ(surface->lockCount(), 0);
    EXPECT_EQ(surface->useCount(), 0);
}

TEST_F(NMediaSampleBufferIOSurfaceTest, FailingLockTriesAgain)
{
    NSmartPtr<vmac::Surface> surface = makeSurface(vmac::kPixelFormatBGRA);
    NSmartPtr<NMediaSampleBufferIOSurface> buffer = NMakeObject<NMediaSampleBufferIOSurface>(surface);
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("surface.lock", -7, 1);
    NLogCapture log;
    EXPECT_EQ(buffer->lock().m_code, -1);
    EXPECT_TRUE(log.contains("[NMediaSampleIOSu]")) << log.text();
    EXPECT_TRUE(log.contains("failed to lock")) << log.text();
    EXPECT_EQ(buffer->length(), 0u);
    EXPECT_EQ(buffer->lock().m_code, 0);
    EXPECT_EQ(buffer->length(), surface->allocSize());
}

TEST_F(NMediaSampleBufferIOSurfaceTest, PixelBufferFromSample)
{
    NSmartPtr<NMediaType> type;
    NMediaType::createVideo(kNMediaType420v, type);
    NSmartPtr<NMediaSample> plain;
    NMediaSample::createWithBytes(type, "abc", 3, 0, nullptr, -1, plain);
    NSmartPtr<vmac::PixelBuffer> pixels;
    {
        NLogCapture log;
        NMediaHelpersMac::pixelBufferFromSample(plain, pixels);
        EXPECT_FALSE(pixels);
        EXPECT_FALSE(log.contains("NMediaHelpersMac")) << log.text();
    }

    NSmartPtr<vmac::Surface> surface = makeSurface(vmac::kPixelFormat420VideoRange);
    NSmartPtr<NMediaSampleBufferIOSurface> buffer = NMakeObject<NMediaSampleBufferIOSurface>(surface);
    NSmartPtr<NMediaSample> frame;
    NMediaSample::create(type, buffer, 0, nullptr, 0.5, frame);
    NMediaHelpersMac::pixelBufferFromSample(frame, pixels);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->width(), 64u);
    EXPECT_EQ(pixels->height(), 32u);
    EXPECT_EQ(pixels->pixelFormat(), vmac::kPixelFormat420v);
    ASSERT_EQ(pixels->planeCount(), 2u);
    EXPECT_EQ(int64_t(pixels->bytesPerRowOfPlane(1)), surface->bytesPerRowOfPlane(1));
    EXPECT_EQ(surface->useCount(), 2);
    // Locking the pixel buffer locks the surface; the planes are the
    // surface's own memory.
    ASSERT_EQ(pixels->lockBaseAddress(vmac::kPixelBufferLockReadOnly).m_code, 0);
    EXPECT_EQ(surface->lockCount(), 1);
    EXPECT_EQ(pixels->baseAddressOfPlane(1), surface->baseAddressOfPlane(1));
    ASSERT_EQ(pixels->unlockBaseAddress(vmac::kPixelBufferLockReadOnly).m_code, 0);
    EXPECT_EQ(surface->lockCount(), 0);
    pixels = nullptr;
    EXPECT_EQ(surface->useCount(), 1);

    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext(vmac::kFaultPixelBufferCreate, -6661, 1);
    NLogCapture log;
    NMediaHelpersMac::pixelBufferFromSample(frame, pixels);
    EXPECT_FALSE(pixels);
    EXPECT_TRUE(log.contains("epic")) << log.text();
}
