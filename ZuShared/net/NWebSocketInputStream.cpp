#include "ZuShared/net/NWebSocketInputStream.h"

#include <algorithm>

#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NWebSocketOutputStream.h"
#include "ZuShared/stream/NInputStreamAsyncReader.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/NRunLoop.h"

#define kModule "NWebSocketInputStream"

namespace {

constexpr int kFrameHeader = 0;
constexpr int kFrameBinary = 1;
constexpr int kFrameText = 2;
constexpr int kFrameControl = 3;

constexpr int kOpcodeContinuation = 0;
constexpr int kOpcodeText = 1;
constexpr int kOpcodeBinary = 2;

// The whole header's length as its first two bytes announce it.
int wsHeaderLength(const uint8_t* header)
{
    int length7 = header[1] & 0x7F;
    int length = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0);
    return length + ((header[1] & 0x80) ? 4 : 0);
}

} // namespace

NWebSocketInputStream::NWebSocketInputStream(NInputStream* inner)
    : m_inner(inner)
{
}

NWebSocketInputStream::~NWebSocketInputStream()
{
    if (m_asyncReader)
        m_asyncReader->cancel();
}

void NWebSocketInputStream::create(NInputStream* inner, NSmartPtr<NWebSocketInputStream>& out)
{
    out = NMakeObject<NWebSocketInputStream>(inner);
}

void NWebSocketInputStream::resetHeader()
{
    m_headerHave = 0;
    m_headerNeed = 2;
    m_frameState = kFrameHeader;
}

void NWebSocketInputStream::parseHeader()
{
    const uint8_t* header = m_headerBuffer;
    m_finalFlag = (header[0] & 0x80) != 0;
    m_opcode = header[0] & 0x0F;
    m_masked = (header[1] & 0x80) != 0;
    int length7 = header[1] & 0x7F;
    int offset = 2;
    uint64_t length = uint64_t(length7);
    if (length7 == 126) {
        length = (uint64_t(header[2]) << 8) | header[3];
        offset = 4;
    } else if (length7 == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i)
            length = (length << 8) | header[2 + i];
        offset = 10;
    }
    if (length > uint64_t(INT64_MAX)) {
        NLog(kModule, this, 1, "websocket frame length with the top bit set refused");
        m_lengthInvalid = true;
        return;
    }
    m_remaining = int64_t(length);
    if (m_masked)
        std::copy(header + offset, header + offset + 4, m_maskKey);
    m_maskPosition = 0;
    switch (m_opcode) {
    case kOpcodeContinuation:
        m_frameState = m_lastOpcode == kOpcodeText ? kFrameText : m_lastOpcode == kOpcodeBinary ? kFrameBinary : kFrameControl;
        break;
    case kOpcodeText:
        m_frameState = kFrameText;
        m_lastOpcode = kOpcodeText;
        break;
    case kOpcodeBinary:
        m_frameState = kFrameBinary;
        m_lastOpcode = kOpcodeBinary;
        break;
    default:
        m_frameState = kFrameControl;
        m_lastOpcode = m_opcode;
        m_controlPending = true;
        break;
    }
}

int32_t NWebSocketInputStream::collectHeader()
{
    while (m_frameState == kFrameHeader) {
        if (m_lengthInvalid)
            return kNResultFail;
        if (m_headerHave < m_headerNeed) {
            uint64_t got = 0;
            NResult read = m_inner->read(m_headerBuffer + m_headerHave, uint64_t(m_headerNeed - m_headerHave), &got);
            if (read.failed())
                return read.m_code;
            if (!got)
                return kNResultSocketEmpty;
            addBytesRead(got);
            m_headerHave += int(got);
            if (m_headerHave < m_headerNeed)
                continue;
        }
        int whole = wsHeaderLength(m_headerBuffer);
        if (m_headerHave < whole) {
            m_headerNeed = whole;
            continue;
        }
        parseHeader();
    }
    return kNResultOK;
}

int32_t NWebSocketInputStream::readPayload(void* buffer, uint64_t length, uint64_t* got)
{
    uint64_t count = 0;
    NResult read = m_inner->read(buffer, length, &count);
    if (read.failed())
        return read.m_code;
    count = std::min(count, length);
    addBytesRead(count);
    if (m_masked)
        NWebSocketOutputStream::applyMask(static_cast<uint8_t*>(buffer), count, m_maskKey, m_maskPosition);
    m_maskPosition = uint8_t(m_maskPosition + count);
    m_remaining -= int64_t(count);
    *got = count;
    return kNResultOK;
}

NResult NWebSocketInputStream::read(void* buffer, uint64_t length, uint64_t* got)
{
    NMutexLocker locker(m_streamMutex);
    uint64_t count = 0;
    if (got)
        *got = 0;
    m_lastGot = 0;
    int32_t code = collectHeader();
    if (code < 0)
        return NResult { code };
    int32_t answer = kNResultOK;
    if (m_frameState == kFrameControl && m_controlPending) {
        m_controlPending = false;
        return NResult { kNResultWebSocketControlFrame };
    }
    uint64_t wanted = std::min(length, uint64_t(m_remaining));
    if (wanted) {
        code = readPayload(buffer, wanted, &count);
        if (code < 0)
            return NResult { code };
    }
    int state = m_frameState;
    if (m_remaining == 0)
        resetHeader();
    if (state == kFrameBinary)
        answer = count ? kNResultOK : kNResultSocketEmpty;
    else
        answer = state == kFrameText ? kNResultWebSocketTextFrame : kNResultWebSocketControlFrame;
    if (got)
        *got = count;
    m_lastGot = count;
    return NResult { answer };
}

NResult NWebSocketInputStream::wait(double seconds)
{
    return m_inner->wait(seconds);
}

void NWebSocketInputStream::close()
{
    NInputStream::close();
    m_inner->close();
}

void NWebSocketInputStream::runLoopSource(NSmartPtr<MRunLoopSource>& out)
{
    m_inner->runLoopSource(out);
}

void NWebSocketInputStream::socket(NSmartPtr<NSocket>& out)
{
    out = nullptr;
    if (MStreamSocketInfo* info = NCast<MStreamSocketInfo>(m_inner.get()))
        info->socket(out);
}

NResult NWebSocketInputStream::frameInfo(int32_t* opcode, int64_t* remaining)
{
    NMutexLocker locker(m_streamMutex);
    if (opcode)
        *opcode = m_opcode;
    if (remaining)
        *remaining = m_remaining;
    return NResult { kNResultOK };
}

void NWebSocketInputStream::readAsync(NRunLoop* runLoop, NSmartPtr<NWebSocketReadCompletion> completion)
{
    NMutexLocker locker(m_streamMutex);
    m_asyncCompletion = std::move(completion);
    if (!m_asyncReader)
        m_asyncReader = NMakeObject<NInputStreamAsyncReader>();
    NSmartPtr<NInputStreamAsyncReader> reader = m_asyncReader;
    locker.unlock();
    reader->read(this, runLoop, m_asyncBuffer, kAsyncReadSize, &m_asyncCount,
        NInputStreamReadCompletion::create(this, &NWebSocketInputStream::onAsyncRead));
}

void NWebSocketInputStream::cancelAsyncRead()
{
    NMutexLocker locker(m_streamMutex);
    NSmartPtr<NInputStreamAsyncReader> reader = m_asyncReader;
    m_asyncCompletion = nullptr;
    locker.unlock();
    if (reader)
        reader->cancel();
}

void NWebSocketInputStream::onAsyncRead(int32_t code)
{
    NMutexLocker locker(m_streamMutex);
    NSmartPtr<NWebSocketReadCompletion> completion = std::move(m_asyncCompletion);
    bool frameCode = code == kNResultWebSocketControlFrame || code == kNResultWebSocketTextFrame;
    uint64_t count = frameCode || code == kNResultOK ? m_lastGot : 0;
    int32_t opcode = m_opcode ? m_opcode : m_lastOpcode;
    bool final = m_remaining == 0 && m_finalFlag;
    locker.unlock();
    if (!completion || !completion->retainTargetUnlessReleased())
        return;
    completion->invoke(this, NResult { frameCode ? kNResultOK : code }, opcode, m_asyncBuffer, count, final);
    completion->releaseTarget();
}
