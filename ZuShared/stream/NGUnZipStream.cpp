#include "ZuShared/stream/NGUnZipStream.h"

#include <algorithm>
#include <cstring>

#include "ZuShared/system/NLog.h"

#define kModule "NGUnZipStream"

namespace {

// Compressed bytes are taken from the source in steps of this size (fewer
// when the expected length says so): enough for inflate to produce a good
// run of output per call.
constexpr uint64_t kGUnZipSourceStep = 16384;

} // namespace

NGUnZipStream::NGUnZipStream(NZLibFormat format)
    : m_format(format)
    , m_helper(NMakeObject<NZLibHelper>())
{
}

NGUnZipStream::~NGUnZipStream()
{
    m_pending.freeStorage();
}

NResult NGUnZipStream::setSource(NInputStream* source)
{
    NMutexLocker locker(m_gunzipMutex);
    m_source = source;
    return NResult { kNResultOK };
}

void NGUnZipStream::setCompressedLength(int64_t length)
{
    NMutexLocker locker(m_gunzipMutex);
    m_expectedLength = length;
    m_taken = 0;
    m_hasPending = false;
}

NResult NGUnZipStream::wait(double seconds)
{
    NMutexLocker locker(m_gunzipMutex);
    if (m_hasPending || m_ended)
        return NResult { kNResultOK };
    NSmartPtr<NInputStream> source = m_source;
    locker.unlock();
    if (!source)
        return NResult { kNResultNotReady };
    return source->wait(seconds);
}

void NGUnZipStream::runLoopSource(NSmartPtr<MRunLoopSource>& out)
{
    NMutexLocker locker(m_gunzipMutex);
    if (m_source)
        m_source->runLoopSource(out);
    else
        out = nullptr;
}

// Inflates the pending input into the buffer, with a sync flush once the
// whole expected body has been taken. The pending input stays marked while
// the buffer was filled completely: more output may follow from it.
NResult NGUnZipStream::inflatePending(uint8_t*& buffer, uint64_t& room, uint64_t& produced)
{
    produced = 0;
    const uint8_t* pending = m_pending.items + m_pendingStart;
    uint64_t pendingLength = m_pending.count - m_pendingStart;
    if (m_betweenMembers) {
        // Only another gzip member may follow one.
        if (!NZLibHelper::startsGZipMember(pending, pendingLength))
            return trailingBytes(pendingLength);
        m_betweenMembers = false;
    }
    const uint8_t* input = pending;
    uint32_t inputLength = uint32_t(std::min<uint64_t>(pendingLength, UINT32_MAX));
    uint8_t* output = buffer;
    uint32_t outputLength = uint32_t(std::min<uint64_t>(room, UINT32_MAX));
    uint32_t outputBefore = outputLength;
    bool flush = m_expectedLength >= 0 && m_taken == m_expectedLength;
    NResult result = m_helper->decompressBufferPart(&input, &inputLength, &output, &outputLength, flush, m_format);
    if (result.failed() && result.m_code != kNResultEOF) {
        m_hasPending = false;
        produced = 0;
        return result;
    }
    produced = outputBefore - outputLength;
    buffer += produced;
    room -= produced;
    consumePending(uint64_t(input - pending));
    m_hasPending = outputLength == 0;
    if (result.m_code == kNResultEOF) {
        if (m_format == kNZLibFormatGZip) {
            // The end of one member: gzip -d goes on with the next, if any.
            m_helper->resetInflate();
            m_betweenMembers = true;
            m_hasPending = m_pending.count > m_pendingStart;
            return NResult { kNResultOK };
        }
        m_hasPending = false;
        uint64_t after = m_pending.count - m_pendingStart;
        if (m_expectedLength >= 0)
            after += uint64_t(m_expectedLength - m_taken);
        if (after)
            return trailingBytes(after);
        m_ended = true;
    }
    return NResult { kNResultOK };
}

void NGUnZipStream::consumePending(uint64_t count)
{
    // Moved only when new input is added (takePending); inflate usually
    // takes it all, and then nothing is moved at all.
    m_pendingStart += count;
    if (m_pendingStart == m_pending.count) {
        m_pending.resize(0);
        m_pendingStart = 0;
    }
}

uint8_t* NGUnZipStream::pendingRoom(uint64_t count)
{
    if (m_pendingStart) {
        uint64_t left = m_pending.count - m_pendingStart;
        std::memmove(m_pending.items, m_pending.items + m_pendingStart, left);
        m_pending.resize(left);
        m_pendingStart = 0;
    }
    uint64_t length = m_pending.count;
    m_pending.resize(length + count);
    m_pending.count = length;
    return m_pending.items + length;
}

NResult NGUnZipStream::trailingBytes(uint64_t count)
{
    NLog(kModule, this, 1, "%llu bytes after the end of the compressed stream", (unsigned long long)count);
    m_hasPending = false;
    m_ended = true;
    m_endResult = NResult { kNResultZLibError };
    return m_endResult;
}

NResult NGUnZipStream::read(void* buffer, uint64_t length, uint64_t* got)
{
    NMutexLocker locker(m_gunzipMutex);
    if (m_ended)
        return m_endResult;
    if (length == 0) {
        if (got)
            *got = 0;
        return NResult { kNResultOK };
    }
    uint8_t* cursor = static_cast<uint8_t*>(buffer);
    uint64_t room = length;
    uint64_t total = 0;
    NResult result { kNResultOK };
    for (;;) {
        if (m_hasPending) {
            uint64_t produced = 0;
            NResult step = inflatePending(cursor, room, produced);
            total += produced;
            if (step.m_code == kNResultZLibBufError) {
                if (m_expectedLength >= 0 && m_taken >= m_expectedLength) {
                    NLog(kModule, this, 2, "compressed body of %lld bytes ends before its stream",
                        (long long)m_expectedLength);
                    result = NResult { kNResultFail };
                    break;
                }
            } else if (step.failed()) {
                result = step;
                break;
            }
        }
        if (m_ended || room == 0)
            break;
        // Input left over after a gzip member begins the next one.
        if (m_hasPending && m_betweenMembers)
            continue;
        bool mayTake = m_expectedLength < 0 || m_taken < m_expectedLength;
        if (mayTake) {
            if (!m_source) {
                result = NResult { kNResultNotReady };
                break;
            }
            uint64_t step = kGUnZipSourceStep;
            if (m_expectedLength >= 0)
                step = std::min<uint64_t>(step, uint64_t(m_expectedLength - m_taken));
            uint8_t* piece = pendingRoom(step);
            uint64_t count = 0;
            NResult taken = m_source->read(piece, step, &count);
            if (taken.m_code == kNResultSocketEmpty)
                break;
            if (taken.m_code == kNResultEOF && count == 0 && m_betweenMembers && !m_hasPending) {
                // The source ends where a gzip member did: all read.
                m_ended = true;
                break;
            }
            if (taken.m_code == kNResultEOF && count == 0) {
                // The source ended, but the compressed stream did not.
                NLog(kModule, this, 2, "compressed data ends before its stream after %lld bytes", (long long)m_taken);
                result = NResult { kNResultIncomplete };
                break;
            }
            if (taken.failed() && count == 0) {
                result = taken;
                break;
            }
            if (count == 0)
                break;
            count = std::min(count, step);
            m_taken += int64_t(count);
            m_pending.count += count;
            m_hasPending = true;
            continue;
        }
        if (!m_hasPending && m_betweenMembers) {
            m_ended = true;
            break;
        }
        if (!m_hasPending) {
            NLog(kModule, this, 2, "compressed body of %lld bytes ends before its stream", (long long)m_expectedLength);
            result = NResult { kNResultFail };
            break;
        }
    }
    if (got)
        *got = total;
    if (result.ok() && total > 0)
        addBytesRead(total);
    // The end found with nothing more to give is answered at once.
    if (result.ok() && total == 0 && m_ended)
        return m_endResult;
    return result;
}
