#include "ZuShared/net/NWebSocketOutputStream.h"

#include <cstring>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NRandom.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/NRunLoop.h"

#define kModule "NWebSocketOutputStream"

namespace {

constexpr uint8_t kWsOpcodeText = 1;
constexpr uint8_t kWsOpcodeBinary = 2;
constexpr uint8_t kWsOpcodeClose = 8;
constexpr uint8_t kWsOpcodePing = 9;
constexpr uint8_t kWsOpcodePong = 10;

} // namespace

NWebSocketOutputStream::NWebSocketOutputStream(NOutputStream* inner, NWebSocketRole role)
    : m_inner(inner)
    , m_innerAsync(NCast<MOutputStreamAsyncWrite>(inner))
    , m_masking(role == NWebSocketRole::Client)
{
    NMutableData::create(m_frameBuffer);
}

NWebSocketOutputStream::~NWebSocketOutputStream() = default;

void NWebSocketOutputStream::create(NOutputStream* inner, NWebSocketRole role, NSmartPtr<NWebSocketOutputStream>& out)
{
    out = NMakeObject<NWebSocketOutputStream>(inner, role);
}

void NWebSocketOutputStream::applyMask(uint8_t* bytes, uint64_t length, const uint8_t key[4], uint64_t position)
{
    uint8_t rotated[8];
    for (int i = 0; i < 8; ++i)
        rotated[i] = key[(position + uint64_t(i)) % 4];
    uint64_t wide;
    std::memcpy(&wide, rotated, sizeof wide);
    uint64_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t chunk;
        std::memcpy(&chunk, bytes + i, sizeof chunk);
        chunk ^= wide;
        std::memcpy(bytes + i, &chunk, sizeof chunk);
    }
    for (; i < length; ++i)
        bytes[i] ^= rotated[i % 8];
}

void NWebSocketOutputStream::buildFrame(uint8_t opcode, const void* bytes, uint64_t length)
{
    uint8_t length7 = length <= 125 ? uint8_t(length) : length < 65536 ? 126 : 127;
    uint64_t header = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + (m_masking ? 4 : 0);
    m_frameBuffer->setLength(header + length);
    uint8_t* frame = m_frameBuffer->mutableBytes();
    frame[0] = uint8_t(0x80 | opcode);
    frame[1] = uint8_t((m_masking ? 0x80 : 0) | length7);
    uint64_t offset = 2;
    if (length7 == 126) {
        frame[2] = uint8_t(length >> 8);
        frame[3] = uint8_t(length);
        offset = 4;
    } else if (length7 == 127) {
        for (int i = 0; i < 8; ++i)
            frame[2 + i] = uint8_t(length >> (56 - 8 * i));
        offset = 10;
    }
    if (m_masking) {
        uint32_t random = uint32_t(NRandom::random());
        for (int i = 0; i < 4; ++i)
            m_maskKey[i] = uint8_t(random >> (8 * i));
        std::memcpy(frame + offset, m_maskKey, 4);
        offset += 4;
        m_maskPosition = 0;
    }
    if (length)
        std::memcpy(frame + offset, bytes, length);
    if (m_masking)
        applyMask(frame + offset, length, m_maskKey, 0);
}

NResult NWebSocketOutputStream::write(const void* buffer, uint64_t length)
{
    // Held across the inner write: the frame buffer is reused, and frames of
    // two writers must not interleave.
    NMutexLocker locker(m_streamMutex);
    buildFrame(kWsOpcodeBinary, buffer, length);
    NResult written = m_inner->write(m_frameBuffer->bytes(), m_frameBuffer->length());
    if (written.ok())
        addBytesWritten(m_frameBuffer->length());
    return written;
}

void NWebSocketOutputStream::close()
{
    NOutputStream::close();
    m_inner->close();
}

NResult NWebSocketOutputStream::writeFrameAsync(uint8_t opcode, NRunLoop* runLoop, const void* bytes, uint64_t length,
    NSmartPtr<NOutputStreamWriteCompletion> completion, bool count)
{
    NMutexLocker locker(m_streamMutex);
    if (!m_innerAsync)
        return NResult { kNResultFail };
    buildFrame(opcode, bytes, length);
    if (count)
        addBytesWritten(m_frameBuffer->length());
    return m_innerAsync->writeAsync(runLoop, m_frameBuffer->bytes(), m_frameBuffer->length(), std::move(completion));
}

NResult NWebSocketOutputStream::writeAsync(NRunLoop* runLoop, const void* bytes, uint64_t length,
    NSmartPtr<NOutputStreamWriteCompletion> completion)
{
    return writeFrameAsync(kWsOpcodeBinary, runLoop, bytes, length, std::move(completion), true);
}

NResult NWebSocketOutputStream::writeTextAsync(NRunLoop* runLoop, const void* bytes, uint64_t length,
    NSmartPtr<NOutputStreamWriteCompletion> completion)
{
    return writeFrameAsync(kWsOpcodeText, runLoop, bytes, length, std::move(completion), false);
}

NResult NWebSocketOutputStream::pingAsync(NRunLoop* runLoop, NSmartPtr<NOutputStreamWriteCompletion> completion)
{
    return writeFrameAsync(kWsOpcodePing, runLoop, nullptr, 0, std::move(completion), false);
}

NResult NWebSocketOutputStream::pongAsync(NRunLoop* runLoop, NSmartPtr<NOutputStreamWriteCompletion> completion)
{
    return writeFrameAsync(kWsOpcodePong, runLoop, nullptr, 0, std::move(completion), false);
}

NResult NWebSocketOutputStream::closeAsync(NRunLoop* runLoop, NSmartPtr<NOutputStreamWriteCompletion> completion)
{
    return writeFrameAsync(kWsOpcodeClose, runLoop, nullptr, 0, std::move(completion), false);
}

void NWebSocketOutputStream::cancelAsyncWrite()
{
    if (m_innerAsync)
        m_innerAsync->cancelAsyncWrite();
}
