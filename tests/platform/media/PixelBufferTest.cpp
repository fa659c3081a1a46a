#include "platform/media/PixelBuffer.h"

#include <gtest/gtest.h>

#include "ZuShared/collections/NData.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"

namespace {



} // namespace

class PixelBufferTest : public ::testing::Test {
protected:
    void TearDown() override { (void)vmac::Machine::resetForTesting(); }
};

TEST_F(PixelBufferTest, Layouts)
{
    struct Case {
        uint32_t format;
        uint32_t width;
        uint32_t height;
        uint32_t planes;
        uint64_t bytesPerRow0;
        uint64_t bytesPerRow1;
        uint32_t width1;
        uint32_t height1;
    };
    const Case cases[] = {
        { vmac::kPixelFormatBGRA, 100, 10, 1, 448, 0, 0, 0 },
        { vmac::kPixelFormat2vuy, 641, 480, 1, 1344, 0, 0, 0 },
        { vmac::kPixelFormat420v, 1920, 1080, 2, 1920, 1920, 960, 540 },
        { vmac::kPixelFormat420f, 33, 17, 2, 64, 64, 17, 9 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        NSmartPtr<vmac::PixelBuffer> buffer;
        ASSERT_EQ(vmac::PixelBuffer::create(c.width, c.height, c.format, buffer).m_code, 0);
        EXPECT_EQ(buffer->planeCount(), c.planes);
        EXPECT_EQ(buffer->bytesPerRowOfPlane(0), c.bytesPerRow0);
        EXPECT_EQ(buffer->bytesPerRowOfPlane(1), c.bytesPerRow1);
        EXPECT_EQ(buffer->widthOfPlane(1), c.width1);
        EXPECT_EQ(buffer->heightOfPlane(1), c.height1);
        EXPECT_EQ(buffer->isPlanar(), c.planes == 2);
        // Bytes only while locked.
        EXPECT_EQ(buffer->baseAddress(), nullptr);
        ASSERT_EQ(buffer->lockBaseAddress(vmac::kPixelBufferLockReadOnly).m_code, 0);
        uint8_t* base = buffer->baseAddress();
        ASSERT_NE(base, nullptr);
        if (c.planes == 2) {
            uint8_t* chroma = buffer->baseAddressOfPlane(1);
            EXPECT_GE(uint64_t(chroma - base), c.bytesPerRow0 * c.height);
            EXPECT_EQ(uint64_t(chroma - base) + c.bytesPerRow1 * c.height1, buffer->dataSize());
        }
        ASSERT_EQ(buffer->unlockBaseAddress(vmac::kPixelBufferLockReadOnly).m_code, 0);
        EXPECT_EQ(buffer->unlockBaseAddress(vmac::kPixelBufferLockReadOnly).m_code, kNResultFail);
    }
    NSmartPtr<vmac::PixelBuffer> buffer;
    EXPECT_EQ(vmac::PixelBuffer::create(0, 10, vmac::kPixelFormatBGRA, buffer).m_code, kNResultInvalidArguments);
    EXPECT_EQ(vmac::PixelBuffer::create(10, 10, vmac::FourCC("y420"), buffer).m_code, kNResultInvalidArguments);
    EXPECT_EQ(vmac::PixelBuffer::create(16385, 10, vmac::kPixelFormatBGRA, buffer).m_code, kNResultInvalidArguments);
}

TEST_F(PixelBufferTest, OverLentMemory)
{
    NSmartPtr<NData> memory;
    NData::withBytes(std::vector<uint8_t>(4096).data(), 4096, memory);
    vmac::PixelBuffer::Plane planes[2];
    uint32_t count = 0;
    uint64_t size = vmac::PixelBuffer::layoutFor(32, 32, vmac::kPixelFormat420v, 16, planes, &count);
    EXPECT_EQ(size, 32u * 32 + 32 * 16);
    uint8_t* bytes = const_cast<uint8_t*>(memory->bytes());
    NSmartPtr<vmac::PixelBuffer> buffer;
    ASSERT_EQ(vmac::PixelBuffer::createOver(32, 32, vmac::kPixelFormat420v, planes, count, bytes, 4096, memory, buffer)
                  .m_code,
        0);
    EXPECT_EQ(buffer->owner(), memory.get());
    EXPECT_EQ(memory->retainCount(), 2);
    // A plane past the memory, or the wrong plane count.
    EXPECT_EQ(vmac::PixelBuffer::createOver(32, 32, vmac::kPixelFormat420v, planes, count, bytes, size - 1, memory,
                  buffer)
                  .m_code,
        kNResultInvalidArguments);
    EXPECT_EQ(vmac::PixelBuffer::createOver(32, 32, vmac::kPixelFormatBGRA, planes, 2, bytes, 4096, memory, buffer)
                  .m_code,
        kNResultInvalidArguments);
}

TEST_F(PixelBufferTest, LockFault)
{
    NSmartPtr<vmac::PixelBuffer> buffer;
    ASSERT_EQ(vmac::PixelBuffer::create(8, 8, vmac::kPixelFormatBGRA, buffer).m_code, 0);
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext(vmac::kFaultPixelBufferLock, -6, 1);
    EXPECT_EQ(buffer->lockBaseAddress(0).m_code, -6);
    EXPECT_FALSE(buffer->isLocked());
    EXPECT_EQ(buffer->lockBaseAddress(0).m_code, 0);
    EXPECT_TRUE(buffer->isLocked());
}

TEST_F(PixelBufferTest, OverASurface)
{
    NSmartPtr<vmac::PixelBuffer> buffer;
    EXPECT_EQ(vmac::PixelBuffer::createWithSurface(nullptr, buffer).m_code, kNResultInvalidArguments);
    NSmartPtr<vmac::Surface> surface;
    vmac::Surface::create(100, 10, vmac::kPixelFormatBGRA, surface);
    ASSERT_TRUE(surface);
    ASSERT_EQ(vmac::PixelBuffer::createWithSurface(surface, buffer).m_code, 0);
    EXPECT_EQ(buffer->surface(), surface.get());
    EXPECT_EQ(int64_t(buffer->bytesPerRow()), surface->bytesPerRow());
    EXPECT_EQ(buffer->dataSize(), surface->allocSize());
    EXPECT_EQ(surface->useCount(), 1);

    // The surface's lock failing fails the buffer's.
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("surface.lock", -7, 1);
    EXPECT_EQ(buffer->lockBaseAddress(vmac::kPixelBufferLockReadOnly).m_code, -7);
    EXPECT_FALSE(buffer->isLocked());
    EXPECT_EQ(surface->lockCount(), 0);
    ASSERT_EQ(buffer->lockBaseAddress(vmac::kPixelBufferLockReadOnly).m_code, 0);
    EXPECT_EQ(buffer->baseAddress(), surface->baseAddress());
    EXPECT_EQ(surface->lockCount(), 1);
    ASSERT_EQ(buffer->unlockBaseAddress(vmac::kPixelBufferLockReadOnly).m_code, 0);
    EXPECT_EQ(surface->lockCount(), 0);
    buffer = nullptr;
    EXPECT_EQ(surface->useCount(), 0);
}
