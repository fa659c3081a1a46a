#include "transport/NCryptOutputStream.h"

#include <cstring>

#include "ZuShared/coding/NAESCryptorCBC.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NRandomStream.h"

#define kModule "NCryptOutputStream"

NCryptOutputStream::NCryptOutputStream(NOutputStream* inner)
    : m_inner(inner)
{
    NMutableData::withLength(0x8000, m_record);
    NRandomStream::newInstance(m_random);
}

NCryptOutputStream::~NCryptOutputStream() = default;

NResult NCryptOutputStream::setKey(NData* key)
{
    if (!key || key->length() < 16) {
        NLog(kModule, this, 1, "stream key of %d bytes refused", key ? int(key->length()) : 0);
        return NResult { kNResultInvalidArguments };
    }
    static const uint8_t zeroIV[NAESCryptorCBC::kIVLength] = {};
    NSmartPtr<NAESCryptorCBC> cipher;
    NResult result = NAESCryptorCBC::create(key->bytes(), 128, zeroIV, cipher);
    if (result.failed())
        return result;
    NMutexLocker locker(m_writeMutex);
    m_cipher = cipher;
    return result;
}

NResult NCryptOutputStream::takeRandom(uint8_t* out, uint64_t n)
{
    while (n) {
        if (!m_randomLeft) {
            if (!m_random)
                return NResult { kNResultNotReady };
            uint64_t got = 0;
            NResult result = m_random->readFully(m_randomPool, kRandomPool, &got);
            if (result.failed()) {
                NLog(kModule, this, 1, "no random bytes: %d", int(result.m_code));
                return result;
            }
            m_randomLeft = kRandomPool;
        }
        uint64_t piece = n < m_randomLeft ? n : m_randomLeft;
        std::memcpy(out, m_randomPool + (kRandomPool - m_randomLeft), piece);
        m_randomLeft -= piece;
        out += piece;
        n -= piece;
    }
    return NResult { kNResultOK };
}

NResult NCryptOutputStream::sealRecord(const uint8_t* bytes, uint64_t length, uint8_t* out)
{
    NResult result { kNResultOK };
    if (m_firstRecord) {
        // The random first block makes two streams under one key differ
        // from their first byte on.
        result = takeRandom(out, kBlock);
        if (result.ok())
            result = m_cipher->encrypt(out, kBlock, nullptr);
        if (result.failed())
            return result;
        m_firstRecord = false;
        out += kBlock;
    }
    uint64_t inHeader = length < kBlock - 2 ? length : kBlock - 2;
    out[0] = uint8_t(length >> 8);
    out[1] = uint8_t(length);
    std::memcpy(out + 2, bytes, inHeader);
    result = takeRandom(out + 2 + inHeader, kBlock - 2 - inHeader);
    if (result.ok())
        result = m_cipher->encrypt(out, kBlock, nullptr);
    bytes += inHeader;
    uint64_t rest = length - inHeader;
    out += kBlock;
    // Whole blocks go straight from the caller's bytes in one cipher call.
    uint64_t whole = rest / kBlock * kBlock;
    if (result.ok() && whole)
        result = m_cipher->encrypt(bytes, whole, out);
    uint64_t tail = rest - whole;
    if (result.ok() && tail) {
        std::memcpy(out + whole, bytes + whole, tail);
        result = takeRandom(out + whole + tail, kBlock - tail);
        if (result.ok())
            result = m_cipher->encrypt(out + whole, kBlock, nullptr);
    }
    return result;
}

NResult NCryptOutputStream::sealBatch(const uint8_t* bytes, uint64_t length, uint64_t* consumed)
{
    // The records of one batch, the random block included when it is due.
    uint64_t wire = m_firstRecord ? kBlock : 0;
    uint64_t taken = 0;
    while (taken < length) {
        uint64_t piece = length - taken < kMaxRecord ? length - taken : kMaxRecord;
        if (taken && wire + recordSize(piece) > kMaxBatch)
            break;
        wire += recordSize(piece);
        taken += piece;
    }
    if (uint64_t(m_record->length()) < wire)
        m_record->setLength(wire);
    uint8_t* out = m_record->mutableBytes();
    uint64_t used = 0;
    for (uint64_t done = 0; done < taken;) {
        uint64_t piece = taken - done < kMaxRecord ? taken - done : kMaxRecord;
        uint64_t size = recordSize(piece) + (m_firstRecord ? kBlock : 0);
        NResult result = sealRecord(bytes + done, piece, out + used);
        if (result.failed())
            return result;
        used += size;
        done += piece;
    }
    m_recordLength = used;
    *consumed = taken;
    return NResult { kNResultOK };
}

NResult NCryptOutputStream::write(const void* buffer, uint64_t length)
{
    NMutexLocker locker(m_writeMutex);
    if (!m_cipher || !m_inner)
        return NResult { kNResultNotReady };
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    while (length) {
        uint64_t piece = 0;
        NResult result = sealBatch(bytes, length, &piece);
        if (result.failed())
            return result;
        result = m_inner->write(m_record->bytes(), m_recordLength);
        if (result.failed())
            return result;
        addBytesWritten(piece);
        bytes += piece;
        length -= piece;
    }
    return NResult { kNResultOK };
}

NResult NCryptOutputStream::writeAsync(NRunLoop* runLoop, const void* bytes, uint64_t length,
    NSmartPtr<NOutputStreamWriteCompletion> completion)
{
    MOutputStreamAsyncWrite* async = m_inner ? NCast<MOutputStreamAsyncWrite>(m_inner.get()) : nullptr;
    if (!async)
        return NResult { kNResultFail };
    NMutexLocker locker(m_writeMutex);
    if (!m_cipher)
        return NResult { kNResultNotReady };
    const uint8_t* cursor = static_cast<const uint8_t*>(bytes);
    while (length) {
        uint64_t piece = 0;
        NResult result = sealBatch(cursor, length, &piece);
        if (result.failed())
            return result;
        // The inner stream copies the records before it returns, so the
        // record buffer can take the next batch at once.
        result = async->writeAsync(runLoop, m_record->bytes(), m_recordLength, completion);
        if (result.failed())
            return result;
        addBytesWritten(piece);
        cursor += piece;
        length -= piece;
    }
    return NResult { kNResultOK };
}

void NCryptOutputStream::cancelAsyncWrite()
{
    if (MOutputStreamAsyncWrite* async = m_inner ? NCast<MOutputStreamAsyncWrite>(m_inner.get()) : nullptr)
        async->cancelAsyncWrite();
}

void NCryptOutputStream::close()
{
    NOutputStream::close();
    // Not under m_writeMutex: closing the inner stream is what ends a write
    // that blocks in it.
    m_inner->close();
}

void NCryptOutputStream::substream(NSmartPtr<NStream>& out)
{
    out = m_inner.get();
}
