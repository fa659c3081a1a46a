#include "ZuShared/http/NHTTPChunkedInputStream.h"

#include <algorithm>
#include <cstdint>

#include "ZuShared/object/NChar.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/MRunLoopSource.h"

#define kModule "NHTTPChunkedInputStream"

namespace {

// Extensions and trailers are skipped, but not without end.
constexpr uint32_t kChunkedMaxSkippedBytes = 16384;

} // namespace

NHTTPChunkedInputStream::NHTTPChunkedInputStream() = default;

NHTTPChunkedInputStream::~NHTTPChunkedInputStream() = default;

void NHTTPChunkedInputStream::create(NSmartPtr<NHTTPChunkedInputStream>& out)
{
    out = NMakeObject<NHTTPChunkedInputStream>();
}

void NHTTPChunkedInputStream::reset()
{
    m_ended = false;
    m_failure = 0;
    m_state = State::Size;
    m_size = 0;
    m_sizeDigits = 0;
    m_remaining = -1;
    m_skippedBytes = 0;
}

NResult NHTTPChunkedInputStream::setSource(NInputStream* source)
{
    NMutexLocker locker(m_lock);
    m_source = source;
    // Everything starts again, also whether the last chunk was seen: a
    // stream given a new body must not end it after its first chunk.
    reset();
    return NResult { kNResultOK };
}

NResult NHTTPChunkedInputStream::wait(double seconds)
{
    NMutexLocker locker(m_lock);
    if (m_ended || m_failure)
        return NResult { kNResultOK };
    if (isClosed())
        return NResult { kNResultCancelled };
    NSmartPtr<NInputStream> source = m_source;
    if (!source)
        return NResult { kNResultNotReady };
    // Unlocked, so that setSource and read on another thread are not held
    // up by a long wait.
    locker.unlock();
    NResult result = source->wait(seconds);
    if (isClosed())
        return NResult { kNResultCancelled };
    return result;
}

void NHTTPChunkedInputStream::runLoopSource(NSmartPtr<MRunLoopSource>& out)
{
    NMutexLocker locker(m_lock);
    out = nullptr;
    if (m_source)
        m_source->runLoopSource(out);
}

NHTTPChunkedInputStream::Step NHTTPChunkedInputStream::feed(uint8_t byte)
{
    switch (m_state) {
    case State::Size:
        if (NCharIsHexDigit(byte)) {
            int digit = NCharDigitValue(byte);
            if (m_size > (uint64_t(INT64_MAX) - uint64_t(digit)) / 16)
                return Step::Overflow;
            m_size = m_size * 16 + uint64_t(digit);
            // Leading zeros never overflow the size; bound them like an extension.
            return ++m_sizeDigits > kChunkedMaxSkippedBytes ? Step::Overflow : Step::Continue;
        }
        // The size ends at the line end, a blank or the ";" of an extension;
        // any other byte ("0x5", "5g") makes no size this decoder can trust,
        // and taking the digits before it would end the body early.
        if (byte != '\r' && byte != ';' && byte != ' ' && byte != '\t')
            return Step::FramingError;
        [[fallthrough]];
    case State::Extension:
        if (byte == '\r') {
            m_state = State::SizeLineEnd;
            return Step::Continue;
        }
        if (byte == '\n')
            return Step::FramingError;
        m_state = State::Extension;
        return ++m_skippedBytes > kChunkedMaxSkippedBytes ? Step::Overflow : Step::Continue;
    case State::SizeLineEnd:
        if (byte != '\n' || m_sizeDigits == 0)
            return Step::FramingError;
        m_remaining = int64_t(m_size);
        m_state = m_size > 0 ? State::Data : State::TrailerStart;
        m_size = 0;
        m_sizeDigits = 0;
        m_skippedBytes = 0;
        return Step::Continue;
    case State::Data:
        // Data is read in runs by read(), never byte by byte.
        return Step::FramingError;
    case State::DataEnd:
        if (byte != '\r')
            return Step::FramingError;
        m_state = State::DataLineEnd;
        return Step::Continue;
    case State::DataLineEnd:
        if (byte != '\n')
            return Step::FramingError;
        m_state = State::Size;
        return Step::Continue;
    case State::TrailerStart:
        if (byte == '\r') {
            m_state = State::FinalLineEnd;
            return Step::Continue;
        }
        [[fallthrough]];
    case State::TrailerLine:
        if (byte == '\r') {
            m_state = State::TrailerLineEnd;
            return Step::Continue;
        }
        if (byte == '\n')
            return Step::FramingError;
        m_state = State::TrailerLine;
        return ++m_skippedBytes > kChunkedMaxSkippedBytes ? Step::Overflow : Step::Continue;
    case State::TrailerLineEnd:
        if (byte != '\n')
            return Step::FramingError;
        m_state = State::TrailerStart;
        return Step::Continue;
    case State::FinalLineEnd:
        return byte == '\n' ? Step::Ended : Step::FramingError;
    }
    return Step::FramingError;
}

NResult NHTTPChunkedInputStream::read(void* buffer, uint64_t length, uint64_t* got)
{
    NMutexLocker locker(m_lock);
    if (m_ended)
        return NResult { kNResultEOF };
    if (m_failure)
        return NResult { m_failure };
    uint64_t delivered = 0;
    auto finish = [&](int32_t code) {
        if (got)
            *got = delivered;
        return NResult { code };
    };
    if (length == 0)
        return finish(kNResultOK);
    if (!m_source)
        return finish(kNResultNotReady);

    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (bool first = true;; first = false) {
        uint64_t count = 0;
        uint8_t byte = 0;
        NResult result;
        bool inData = m_state == State::Data;
        if (inData) {
            // Only this chunk's bytes, so nothing beyond the body is taken
            // from the source.
            uint64_t want = std::min(uint64_t(m_remaining), length - delivered);
            result = m_source->read(out + delivered, want, &count);
            count = std::min(count, want);
        } else {
            result = m_source->read(&byte, 1, &count);
        }

        if (result.failed()) {
            if (result.m_code == kNResultSocketEmpty)
                return first ? finish(kNResultSocketEmpty) : finish(kNResultOK);
            if (result.m_code == kNResultEOF) {
                // Every chunk is in once the last one's size line is: a
                // missing final empty line loses nothing.
                if (m_state == State::TrailerStart) {
                    m_ended = true;
                    return finish(kNResultOK);
                }
                m_failure = kNResultIncomplete;
                result.m_code = kNResultIncomplete;
            }
            NLog(kModule, this, 3, "chunked fail");
            return finish(result.m_code);
        }
        if (count == 0)
            return finish(kNResultOK);

        if (inData) {
            delivered += count;
            m_remaining -= int64_t(count);
            if (m_remaining == 0)
                m_state = State::DataEnd;
            if (delivered == length)
                return finish(kNResultOK);
            continue;
        }
        switch (feed(byte)) {
        case Step::Continue:
            break;
        case Step::Ended:
            m_ended = true;
            return finish(kNResultOK);
        case Step::FramingError:
            NLog(kModule, this, 3, "chunked framing error at byte 0x%02x", byte);
            m_failure = kNResultFail;
            return NResult { m_failure };
        case Step::Overflow:
            NLog(kModule, this, 3, "chunk size, extension or trailer too large");
            m_failure = kNResultOverflow;
            return NResult { m_failure };
        }
    }
}
