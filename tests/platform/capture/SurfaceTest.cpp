#include "platform/capture/Surface.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/machine/Faults.h"

namespace {

// This process's resident bytes.
int64_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0;
    int64_t resident = 0;
    statm >> size >> resident;
    return resident * int64_t(sysconf(_SC_PAGESIZE));
}

TEST(SurfacePool, SurfacesLetGoOfLeaveTheProcessAndNewOnesAreBlank)
{
    // Three 1080p frames drawn and let go of: their memory leaves the
    // process at once (a frame freed into the heap stays resident, and the
    // next surface comes on top of it), and a surface made afterwards shows
    // none of their pixels.
    constexpr int64_t kWidth = 1920;
    constexpr int64_t kHeight = 1080;
    const int64_t frameBytes = int64_t(vmac::Surface::bytesFor(kWidth, kHeight, vmac::kPixelFormatBGRA));
    NSmartPtr<vmac::SurfacePool> pool = NMakeObject<vmac::SurfacePool>(kWidth, kHeight, vmac::kPixelFormatBGRA, 3);
    int64_t before = residentBytes();
    {
        std::vector<NSmartPtr<vmac::Surface>> drawn;
        for (int i = 0; i < 3; ++i) {
            NSmartPtr<vmac::Surface> surface;
            pool->acquire(surface);
            ASSERT_TRUE(surface);
            surface->incrementUseCount();
            memset(surface->baseAddress(), 0x5A, size_t(surface->allocSize()));
            drawn.push_back(surface);
        }
        EXPECT_GE(residentBytes() - before, 3 * frameBytes * 9 / 10);
        for (const NSmartPtr<vmac::Surface>& surface : drawn)
            surface->decrementUseCount();
    }
    pool->setCapacity(0);
    EXPECT_EQ(pool->surfaceCount(), 0u);
    EXPECT_LT(residentBytes() - before, frameBytes / 2);

    pool->setCapacity(1);
    NSmartPtr<vmac::Surface> fresh;
    pool->acquire(fresh);
    ASSERT_TRUE(fresh);
    const uint8_t* bytes = fresh->baseAddress();
    size_t nonZero = 0;
    for (uint64_t i = 0; i < fresh->allocSize(); ++i)
        nonZero += bytes[i] != 0;
    EXPECT_EQ(nonZero, 0u);
}

TEST(Surface, PlanesOfEachFormat)
{
    struct Case {
        uint32_t format;
        int64_t width;
        int64_t height;
        size_t planes;
        int64_t chromaWidth;
        int64_t chromaHeight;
        int64_t bytesPerRow; // of plane 0
    };
    const Case cases[] = {
        { vmac::kPixelFormatBGRA, 1920, 1080, 1, 0, 0, 7680 },
        { vmac::kPixelFormatBGRA, 17, 3, 1, 0, 0, 128 },
        { vmac::kPixelFormat420VideoRange, 1920, 1080, 2, 960, 540, 1920 },
        { vmac::kPixelFormat420FullRange, 33, 17, 2, 17, 9, 64 },
        { vmac::kPixelFormat420VideoRange, 1, 1, 2, 1, 1, 64 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        NSmartPtr<vmac::Surface> surface;
        vmac::Surface::create(c.width, c.height, c.format, surface);
        ASSERT_TRUE(surface);
        EXPECT_EQ(surface->planeCount(), c.planes);
        EXPECT_EQ(surface->bytesPerRowOfPlane(0), c.bytesPerRow);
        EXPECT_EQ(surface->bytesPerRowOfPlane(0) % 64, 0);
        uint8_t* last = surface->baseAddressOfPlane(c.planes - 1);
        int64_t lastRow = surface->bytesPerRowOfPlane(c.planes - 1);
        if (c.planes == 2) {
            EXPECT_EQ(surface->widthOfPlane(1), c.chromaWidth);
            EXPECT_EQ(surface->heightOfPlane(1), c.chromaHeight);
            EXPECT_EQ(surface->bytesPerElementOfPlane(1), 2);
            EXPECT_EQ(surface->bytesPerRow(), 0);
            EXPECT_EQ(surface->baseAddressOfPlane(1), surface->baseAddress() + c.bytesPerRow * c.height);
            EXPECT_GE(lastRow, c.chromaWidth * 2);
        }
        // The last plane ends inside the allocation.
        EXPECT_LE(uint64_t(last - surface->baseAddress() + lastRow * surface->heightOfPlane(c.planes - 1)),
            surface->allocSize());
        EXPECT_FALSE(surface->baseAddressOfPlane(2));
    }
    for (int64_t side : { int64_t(0), int64_t(-4), int64_t(16385) }) {
        NSmartPtr<vmac::Surface> none;
        vmac::Surface::create(side, 8, vmac::kPixelFormatBGRA, none);
        EXPECT_FALSE(none);
    }
    NSmartPtr<vmac::Surface> none;
    vmac::Surface::create(8, 8, 0x32767579 /* '2vuy' */, none);
    EXPECT_FALSE(none);
}

// The pixels are closed by an inaccessible page: in a child process, a
// write of the first byte past the last row dies of a segmentation fault
// (the default action, put back in the child so that it is not reported as
// a finding), and a write of the last byte of the last row lives, for sizes
// whose bytes fill their last page and sizes whose bytes do not.
TEST(Surface, AWritePastTheLastRowFaults)
{
    struct Case {
        uint32_t format;
        int64_t width;
        int64_t height;
    };
    const Case cases[] = {
        { vmac::kPixelFormatBGRA, 17, 3 },
        { vmac::kPixelFormatBGRA, 1920, 1080 },
        { vmac::kPixelFormat420FullRange, 33, 17 },
        { vmac::kPixelFormat420VideoRange, 1, 1 },
    };
    // How the child ends after writing at `offset` from the first row: the
    // signal that killed it, or 0 when it exited by itself.
    auto writeInChild = [](vmac::Surface* surface, int64_t offset) {
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGSEGV, SIG_DFL);
            signal(SIGBUS, SIG_DFL);
            volatile uint8_t* target = surface->baseAddress() + offset;
            *target = 0x5A;
            _exit(0);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid)
            return -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        NSmartPtr<vmac::Surface> surface;
        vmac::Surface::create(c.width, c.height, c.format, surface);
        ASSERT_TRUE(surface);
        size_t planes = surface->planeCount();
        uint8_t* lastPlane = surface->baseAddressOfPlane(planes - 1);
        int64_t end = (lastPlane - surface->baseAddress())
            + surface->bytesPerRowOfPlane(planes - 1) * surface->heightOfPlane(planes - 1);
        EXPECT_EQ(uint64_t(end), surface->allocSize());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(surface->baseAddress()) % 64, 0u);
        EXPECT_EQ(writeInChild(surface, end - 1), 0);
        EXPECT_EQ(writeInChild(surface, end), SIGSEGV);
    }
}

TEST(Surface, LocksNestAndCountsNeverGoBelowZero)
{
    NSmartPtr<vmac::Surface> surface;
    vmac::Surface::create(8, 8, vmac::kPixelFormatBGRA, surface);
    uint32_t seed = surface->seed();
    EXPECT_EQ(surface->lock(vmac::kSurfaceLockReadOnly).m_code, 0);
    EXPECT_EQ(surface->seed(), seed);
    EXPECT_EQ(surface->lock(0).m_code, 0);
    EXPECT_NE(surface->seed(), seed);
    EXPECT_EQ(surface->lockCount(), 2);
    EXPECT_EQ(surface->unlock(0).m_code, 0);
    EXPECT_EQ(surface->unlock(vmac::kSurfaceLockReadOnly).m_code, 0);
    EXPECT_EQ(surface->unlock(0).m_code, kNResultFail);

    surface->incrementUseCount();
    EXPECT_TRUE(surface->isInUse());
    surface->decrementUseCount();
    surface->decrementUseCount();
    EXPECT_EQ(surface->useCount(), 0);

    ASSERT_EQ(vmac::Machine::resetForTesting(R"({"faults": {"surface.lock": {"code": -1, "times": 1}}})").m_code, 0);
    EXPECT_EQ(surface->lock(vmac::kSurfaceLockReadOnly).m_code, -1);
    EXPECT_EQ(surface->lockCount(), 0);
    EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
}

TEST(SurfacePool, ReusesOnlyUnusedSurfacesAndNeverGrowsPastItsCapacity)
{
    auto pool = NMakeObject<vmac::SurfacePool>(16, 16, vmac::kPixelFormatBGRA, 3);
    std::vector<NSmartPtr<vmac::Surface>> held;
    for (int i = 0; i < 3; ++i) {
        NSmartPtr<vmac::Surface> surface;
        pool->acquire(surface);
        ASSERT_TRUE(surface);
        surface->incrementUseCount();
        surface->setContentFrame(uint64_t(i + 1));
        held.push_back(surface);
    }
    NSmartPtr<vmac::Surface> none;
    pool->acquire(none);
    EXPECT_FALSE(none);
    EXPECT_EQ(pool->surfaceCount(), 3u);

    // Retained without a use count counts as free; the newest content wins.
    held[0]->decrementUseCount();
    held[2]->decrementUseCount();
    NSmartPtr<vmac::Surface> again;
    pool->acquire(again);
    EXPECT_EQ(again.get(), held[2].get());
    EXPECT_EQ(pool->surfaceCount(), 3u);
}

} // namespace
