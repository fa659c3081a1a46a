#include "platform/display/CursorServer.h"

#include <atomic>
#include <cstring>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NPlatformBridge.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Scenario.h"

#define kModule "vmac.CursorServer"

namespace vmac {

N_REGISTER_CLASS(CursorServer, Service, 1);

namespace {

// Seeds are unique in the process, across machine loads, so that a reader
// that remembers one never mistakes a new image for the one it saw.
std::atomic<int32_t> gCursorSeeds { 0 };

constexpr int32_t kArrowSize = 16;

// A white arrow with a black edge, pointing to the top-left corner.
std::vector<uint8_t> arrowPixels()
{
    std::vector<uint8_t> pixels(size_t(kArrowSize) * kArrowSize * 4, 0);
    for (int32_t y = 0; y < kArrowSize; ++y) {
        for (int32_t x = 0; x < kArrowSize; ++x) {
            if (x > y || x + y >= 22)
                continue;
            bool edge = x == 0 || x == y || x + y == 21 || y == kArrowSize - 1;
            uint8_t value = edge ? 0 : 255;
            uint8_t* pixel = &pixels[(size_t(y) * kArrowSize + size_t(x)) * 4];
            pixel[0] = value;
            pixel[1] = value;
            pixel[2] = value;
            pixel[3] = 255;
        }
    }
    return pixels;
}

} // namespace

CursorServer::CursorServer()
{
    m_data = arrowPixels();
    m_rowBytes = kArrowSize * 4;
    m_rect = { 0, 0, double(kArrowSize), double(kArrowSize) };
    m_hotSpot = { 1, 1 };
    newSeedLocked();
}

CursorServer::~CursorServer() = default;

void CursorServer::current(NSmartPtr<CursorServer>& out)
{
    Machine::service(out);
}

NResult CursorServer::configure(ScenarioSection& section)
{
    Fact<bool> shown;
    NResult result = section.readBool("shown", shown);
    if (result.failed())
        return result;
    m_shown = shown.source != FactSource::Given || shown.value;
    return NResult {};
}

void CursorServer::newSeedLocked()
{
    int32_t seed = ++gCursorSeeds;
    if (seed <= 0) {
        gCursorSeeds = 1;
        seed = 1;
    }
    m_seed = seed;
}

int32_t CursorServer::currentSeed()
{
    NMutexLocker locker(m_mutex);
    return m_seed;
}

int32_t CursorServer::globalCursorDataSize(int32_t* size)
{
    if (!size)
        return kErrorIllegalArgument;
    NResult fault = Faults::check("cursor.dataSize");
    if (fault.failed())
        return fault.m_code;
    NMutexLocker locker(m_mutex);
    *size = int32_t(m_data.size());
    return 0;
}

int32_t CursorServer::globalCursorData(void* buffer, int32_t* size, int32_t* rowBytes, NRect* rect, NPoint* hotSpot,
    int32_t* depth, int32_t* components, int32_t* bitsPerComponent)
{
    if (!buffer || !size || *size < 0)
        return kErrorIllegalArgument;
    NResult fault = Faults::check("cursor.data");
    if (fault.failed())
        return fault.m_code;
    NMutexLocker locker(m_mutex);
    if (size_t(*size) < m_data.size())
        return kErrorRangeCheck;
    if (!m_data.empty())
        memcpy(buffer, m_data.data(), m_data.size());
    *size = int32_t(m_data.size());
    if (rowBytes)
        *rowBytes = m_rowBytes;
    if (rect)
        *rect = m_rect;
    if (hotSpot)
        *hotSpot = m_hotSpot;
    if (depth)
        *depth = 32;
    if (components)
        *components = 4;
    if (bitsPerComponent)
        *bitsPerComponent = 8;
    return 0;
}

bool CursorServer::setCursorImage(int64_t width, int64_t height, int64_t rowBytes, const std::vector<uint8_t>& pixels,
    NPoint hotSpot)
{
    if (width <= 0 || height <= 0 || width > 1024 || height > 1024 || rowBytes < width * 4 || rowBytes > 1 << 16
        || uint64_t(pixels.size()) < uint64_t(rowBytes * height)) {
        NLog(kModule, this, kNLogLevelWarn, "cursor of %lldx%lld with %lld bytes per row refused", (long long)width,
            (long long)height, (long long)rowBytes);
        return false;
    }
    NMutexLocker locker(m_mutex);
    m_data.assign(pixels.begin(), pixels.begin() + ptrdiff_t(rowBytes * height));
    m_rowBytes = int32_t(rowBytes);
    m_rect = { 0, 0, double(width), double(height) };
    m_hotSpot = hotSpot;
    newSeedLocked();
    return true;
}

void CursorServer::setRawCursorDataForTesting(const std::vector<uint8_t>& data, int32_t rowBytes, NRect rect,
    NPoint hotSpot)
{
    NMutexLocker locker(m_mutex);
    m_data = data;
    m_rowBytes = rowBytes;
    m_rect = rect;
    m_hotSpot = hotSpot;
    newSeedLocked();
}

bool CursorServer::isCursorShown()
{
    NMutexLocker locker(m_mutex);
    return m_shown;
}

void CursorServer::hideCursor()
{
    setShown(false);
}

void CursorServer::showCursor()
{
    setShown(true);
}

void CursorServer::setShown(bool shown)
{
    {
        NMutexLocker locker(m_mutex);
        if (m_shown == shown)
            return;
        m_shown = shown;
    }
    int32_t type = shown ? kCursorShownNotification : kCursorHiddenNotification;
    NPerformOnMainThread(NSelectorWithTarget::create(this, &CursorServer::deliver, type), false);
}

int32_t CursorServer::registerNotifyProc(CursorNotifyProc proc, int32_t type, void* userData)
{
    if (!proc)
        return kErrorIllegalArgument;
    NResult fault = Faults::check("cursor.register");
    if (fault.failed())
        return fault.m_code;
    return m_procs.add({ proc, type, userData }) ? 0 : kErrorIllegalArgument;
}

int32_t CursorServer::removeNotifyProc(CursorNotifyProc proc, int32_t type, void* userData)
{
    NResult fault = Faults::check("cursor.remove");
    if (fault.failed())
        return fault.m_code;
    Registration wanted { proc, type, userData };
    size_t removed = m_procs.removeIf([&](const Registration& known) { return known == wanted; });
    return removed ? 0 : kErrorIllegalArgument;
}

size_t CursorServer::notifyProcCount(int32_t type)
{
    return m_procs.countIf([&](const Registration& known) { return known.type == type; });
}

void CursorServer::deliver(int32_t type)
{
    m_procs.deliver([&](const Registration& known) { return known.type == type; },
        [&](const Registration& registration) { registration.proc(type, nullptr, 0, registration.userData); });
}

} // namespace vmac
