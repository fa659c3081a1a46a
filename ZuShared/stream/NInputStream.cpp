#include "ZuShared/stream/NInputStream.h"

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NTime.h"

namespace {

// Time-outs are measured on the monotonic clock, so a change of the wall
// clock never cuts a wait short or stretches it.
double inputStreamNowSeconds()
{
    return double(NTime::now()) / 1e6;
}

constexpr uint64_t kReadToEndStep = 2048;

} // namespace

NInputStream::~NInputStream() = default;

uint32_t NInputStream::pollEvents(uint32_t requested)
{
    if (!(requested & kNPollEventRead))
        return kNPollEventError;
    NResult result = wait(0);
    switch (result.m_code) {
    case kNResultOK:
        return kNPollEventRead;
    case kNResultSocketEmpty:
        return 0;
    case kNResultEOF:
        return kNPollEventEnd;
    default:
        return kNPollEventError;
    }
}

void NInputStream::setTimeout(double seconds)
{
    NMutexLocker locker(m_mutex);
    m_timeout = seconds;
}

NResult NInputStream::waitWithTimeout()
{
    return wait(timeout());
}

NResult NInputStream::readFully(void* buffer, uint64_t length, uint64_t* got)
{
    if (!length) {
        if (got)
            *got = 0;
        return NResult { kNResultOK };
    }
    double start = inputStreamNowSeconds();
    double limit = timeout();
    uint8_t* cursor = static_cast<uint8_t*>(buffer);
    uint64_t remaining = length;
    uint64_t total = 0;
    // Set when a wait said a read could make progress: a read that then
    // brings nothing is treated as an empty one for the time-out, so a
    // stream that contradicts itself cannot keep this loop turning.
    bool waitSaidReady = false;
    NResult result { kNResultOK };
    while (remaining) {
        uint64_t chunk = 0;
        result = read(cursor, remaining, &chunk);
        if (result.m_code >= 0 && chunk > remaining) {
            // A read that claims more than it was given room for.
            result = NResult { kNResultFail };
            break;
        }
        if (result.m_code >= 0 && chunk) {
            cursor += chunk;
            remaining -= chunk;
            total += chunk;
            waitSaidReady = false;
            continue;
        }
        if (result.m_code == kNResultEOF) {
            // The end may come with a last piece.
            total += chunk <= remaining ? chunk : 0;
            break;
        }
        if (result.m_code < 0 && result.m_code != kNResultSocketEmpty)
            break;
        // Nothing now (or a read that made no progress): wait for more.
        bool stalled = waitSaidReady;
        NResult waited = wait(limit);
        if (isClosed())
            return NResult { kNResultCancelled };
        bool empty = waited.m_code == kNResultSocketEmpty || (stalled && waited.m_code == kNResultOK);
        if (empty && inputStreamNowSeconds() - start > limit) {
            result = NResult { kNResultTimeout };
            break;
        }
        if (waited.m_code < 0 && waited.m_code != kNResultSocketEmpty) {
            result = waited;
            break;
        }
        waitSaidReady = waited.m_code == kNResultOK;
        result = NResult { kNResultOK };
    }
    if (got)
        *got = total;
    return result;
}

void NInputStream::close()
{
    NMutexLocker locker(m_mutex);
    m_closed = true;
}

void NInputStream::readToEnd(NSmartPtr<NMutableData>& out)
{
    out = nullptr;
    NSmartPtr<NMutableData> data;
    NMutableData::create(data);
    NResult waited = waitWithTimeout();
    for (;;) {
        if (waited.m_code == kNResultEOF) {
            out = data;
            return;
        }
        if (waited.m_code < 0)
            return;
        uint64_t oldLength = data->length();
        data->setLength(oldLength + kReadToEndStep);
        uint64_t count = 0;
        NResult result = read(data->mutableBytes() + oldLength, kReadToEndStep, &count);
        if (result.m_code == kNResultEOF) {
            data->setLength(oldLength);
            out = data;
            return;
        }
        if (result.m_code < 0 && result.m_code != kNResultSocketEmpty)
            return;
        data->setLength(oldLength + (count <= kReadToEndStep ? count : 0));
        waited = waitWithTimeout();
    }
}

void NInputStream::runLoopSource(NSmartPtr<MRunLoopSource>& out)
{
    out = nullptr;
}

uint64_t NInputStream::totalBytesRead()
{
    NMutexLocker locker(m_mutex);
    return m_bytesRead;
}

bool NInputStream::isClosed()
{
    NMutexLocker locker(m_mutex);
    return m_closed;
}

double NInputStream::timeout()
{
    NMutexLocker locker(m_mutex);
    return m_timeout;
}

void NInputStream::addBytesRead(uint64_t count)
{
    NMutexLocker locker(m_mutex);
    m_bytesRead += count;
}

void NData::withContentsOfStream(NInputStream* stream, NSmartPtr<NMutableData>& out)
{
    out = nullptr;
    if (!stream)
        return;
    NSmartPtr<NMutableData> data;
    NMutableData::create(data);
    for (;;) {
        uint64_t oldLength = data->length();
        data->setLength(oldLength + kReadToEndStep);
        uint64_t got = 0;
        NResult result = stream->readFully(data->mutableBytes() + oldLength, kReadToEndStep, &got);
        // The bytes of the last, short piece are kept along with the end.
        data->setLength(oldLength + (got <= kReadToEndStep ? got : 0));
        if (result.m_code == kNResultEOF) {
            out = data;
            return;
        }
        if (result.failed())
            return;
    }
}
