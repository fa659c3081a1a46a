#include "ZuShared/stream/NGZipStream.h"

#include <algorithm>
#include <cstring>

NGZipStream::NGZipStream(NZLibFormat format)
    : m_format(format)
    , m_helper(NMakeObject<NZLibHelper>())
{
}

NGZipStream::~NGZipStream() = default;

NResult NGZipStream::setDestination(NOutputStream* destination)
{
    NMutexLocker locker(m_gzipMutex);
    m_destination = destination;
    return NResult { kNResultOK };
}

NResult NGZipStream::setFinishMode(int32_t mode)
{
    NMutexLocker locker(m_gzipMutex);
    m_finishMode = mode;
    return NResult { kNResultOK };
}

NResult NGZipStream::setCompressionLevel(int32_t level)
{
    NMutexLocker locker(m_gzipMutex);
    m_level = level;
    return NResult { kNResultOK };
}

// Writes the chunk's produced bytes to the destination with the mutex let
// go (a copy, so another writer cannot change them meanwhile).
NResult NGZipStream::passOn(NMutexLocker& locker, uint64_t produced)
{
    if (produced == 0)
        return NResult { kNResultOK };
    uint8_t piece[sizeof m_chunk];
    std::memcpy(piece, m_chunk, produced);
    NSmartPtr<NOutputStream> destination = m_destination;
    locker.unlock();
    NResult result = destination->write(piece, produced);
    locker.relock();
    if (result.ok())
        addBytesWritten(produced);
    return result;
}

NResult NGZipStream::write(const void* buffer, uint64_t length)
{
    NMutexLocker locker(m_gzipMutex);
    if (length == 0 || !m_destination)
        return NResult { kNResultFail };
    const uint8_t* input = static_cast<const uint8_t*>(buffer);
    uint64_t remaining = length;
    NResult result { kNResultOK };
    while (remaining > 0) {
        uint32_t inputLength = uint32_t(std::min<uint64_t>(remaining, UINT32_MAX));
        uint32_t before = inputLength;
        uint8_t* output = m_chunk;
        uint32_t outputLength = sizeof m_chunk;
        NResult step = m_helper->compressBufferPart(&input, &inputLength, &output, &outputLength, Z_NO_FLUSH, m_format,
            m_level);
        if (step.failed())
            return step;
        remaining -= before - inputLength;
        result = passOn(locker, sizeof m_chunk - outputLength);
        if (result.failed())
            return result;
    }
    return result;
}

NResult NGZipStream::finish()
{
    NMutexLocker locker(m_gzipMutex);
    if (!m_destination)
        return NResult { kNResultFail };
    int flush = m_finishMode == 0 ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        uint8_t* output = m_chunk;
        uint32_t outputLength = sizeof m_chunk;
        NResult step = m_helper->compressBufferPart(nullptr, nullptr, &output, &outputLength, flush, m_format, m_level);
        bool last = false;
        if (step.m_code == kNResultEOF)
            last = true;
        else if (step.m_code == kNResultZLibBufError)
            return NResult { kNResultOK };
        else if (step.failed())
            return step;
        uint64_t produced = sizeof m_chunk - outputLength;
        if (produced == 0)
            return NResult { kNResultOK };
        NResult written = passOn(locker, produced);
        if (written.failed())
            return written;
        if (last)
            return NResult { kNResultOK };
    }
}
