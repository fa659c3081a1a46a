#include "transport/NCryptInputStream.h"

#include <cstring>

#include "ZuShared/coding/NAESCryptorCBC.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/system/NLog.h"

#define kModule "NCryptInputStream"

namespace {

// Ciphertext read from the inner stream waits here.
constexpr uint64_t kCryptRingSize = 0x8000;

} // namespace

NCryptInputStream::NCryptInputStream(NInputStream* inner)
    : m_inner(inner)
    , m_ring(kCryptRingSize)
{
}

NCryptInputStream::~NCryptInputStream() = default;

NResult NCryptInputStream::setKey(NData* key)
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
    NMutexLocker locker(m_mutex);
    m_cipher = cipher;
    return result;
}

NResult NCryptInputStream::refill()
{
    // Only an empty ring is refilled, so it can start over at offset 0 and
    // take one long read.
    m_ring.clear();
    uint64_t total = 0;
    for (;;) {
        uint64_t room = m_ring.contiguousFree();
        if (!room)
            break;
        uint64_t got = 0;
        NResult result = m_inner->read(m_ring.writePointer(), room, &got);
        if (result.ok() && got) {
            m_ring.commitWrite(got < room ? got : room);
            total += got;
            continue;
        }
        if (result.ok() || result.m_code == kNResultSocketEmpty)
            return NResult { total ? kNResultOK : kNResultSocketEmpty };
        // What came before a failure is decrypted first; the inner stream
        // answers the failure again on the next refill.
        return total ? NResult { kNResultOK } : result;
    }
    return NResult { kNResultOK };
}

NResult NCryptInputStream::takeBlock()
{
    while (m_blockFill < kBlock) {
        if (!m_ring.size()) {
            NResult result = refill();
            if (result.failed())
                return result;
        }
        m_blockFill += m_ring.read(m_block + m_blockFill, kBlock - m_blockFill);
    }
    return NResult { kNResultOK };
}

bool NCryptInputStream::insideRecord() const
{
    return !m_headerExpected || m_blockFill > 0;
}

NResult NCryptInputStream::produceHeader()
{
    NResult result = takeBlock();
    if (result.failed())
        return result;
    m_blockFill = 0;
    result = m_cipher->decrypt(m_block, kBlock, nullptr);
    if (result.failed())
        return result;
    if (m_skipFirstBlock) {
        m_skipFirstBlock = false;
        return result;
    }
    uint64_t length = uint64_t(m_block[0]) << 8 | m_block[1];
    if (!length) {
        // No writer makes an empty record: the key or the stream is wrong.
        NLog(kModule, this, 1, "record of 0 bytes, failing");
        return NResult { kNResultFail };
    }
    m_ready = m_block + 2;
    if (length <= kBlock - 2) {
        m_readyCount = length;
        return result;
    }
    m_readyCount = kBlock - 2;
    m_bodyLeft = kBlock * ((length + 1) / kBlock);
    uint64_t tail = (length - (kBlock - 2)) % kBlock;
    m_lastBlockValid = tail ? tail : kBlock;
    m_headerExpected = false;
    return result;
}

void NCryptInputStream::bodyDecrypted(uint64_t n)
{
    m_ready = m_plain;
    m_readyCount = n;
    m_bodyLeft -= n;
    if (!m_bodyLeft) {
        m_readyCount -= kBlock - m_lastBlockValid;
        m_headerExpected = true;
    }
}

NResult NCryptInputStream::produce()
{
    if (m_headerExpected)
        return produceHeader();
    if (!m_blockFill && !m_ring.size()) {
        NResult result = refill();
        if (result.failed())
            return result;
    }
    if (!m_blockFill) {
        // Every whole block of the body that lies in one piece of the ring
        // goes through one cipher call.
        uint64_t n = m_ring.contiguousReadable() / kBlock * kBlock;
        if (n > m_bodyLeft)
            n = m_bodyLeft;
        if (n > kPlainSize)
            n = kPlainSize;
        if (n) {
            NResult result = m_cipher->decrypt(m_ring.readPointer(), n, m_plain);
            if (result.failed())
                return result;
            m_ring.consume(n);
            bodyDecrypted(n);
            return result;
        }
    }
    NResult result = takeBlock();
    if (result.failed())
        return result;
    m_blockFill = 0;
    result = m_cipher->decrypt(m_block, kBlock, m_plain);
    if (result.failed())
        return result;
    bodyDecrypted(kBlock);
    return result;
}

NResult NCryptInputStream::decryptBodyInto(uint8_t* out, uint64_t room, uint64_t* delivered)
{
    *delivered = 0;
    if (m_headerExpected || m_blockFill)
        return NResult { kNResultOK };
    if (!m_ring.size()) {
        // Nothing buffered: a caller with room for whole blocks has the
        // ciphertext read straight into its buffer and decrypted there.
        uint64_t want = room / kBlock * kBlock;
        if (want > m_bodyLeft)
            want = m_bodyLeft;
        if (want) {
            uint64_t got = 0;
            NResult result = m_inner->read(out, want, &got);
            if (result.ok() && !got)
                result = NResult { kNResultSocketEmpty };
            if (result.failed())
                return result;
            if (got > want)
                return NResult { kNResultFail };
            uint64_t whole = got / kBlock * kBlock;
            // A block cut by the read waits in the block buffer for its rest.
            std::memcpy(m_block, out + whole, size_t(got - whole));
            m_blockFill = got - whole;
            if (whole)
                result = m_cipher->decrypt(out, whole, nullptr);
            if (result.failed())
                return result;
            bodyDelivered(whole, delivered);
            return result;
        }
        NResult result = refill();
        if (result.failed())
            return result;
    }
    // Whole body blocks go straight into the caller's buffer, as long as it
    // has room for them, padding of the record's last block included.
    uint64_t n = m_ring.contiguousReadable() / kBlock * kBlock;
    if (n > m_bodyLeft)
        n = m_bodyLeft;
    if (n != m_bodyLeft && n > room / kBlock * kBlock)
        n = room / kBlock * kBlock;
    if (!n || n > room)
        return NResult { kNResultOK };
    NResult result = m_cipher->decrypt(m_ring.readPointer(), n, out);
    if (result.failed())
        return result;
    m_ring.consume(n);
    bodyDelivered(n, delivered);
    return result;
}

void NCryptInputStream::bodyDelivered(uint64_t n, uint64_t* delivered)
{
    *delivered = n;
    m_bodyLeft -= n;
    if (n && !m_bodyLeft) {
        *delivered -= kBlock - m_lastBlockValid;
        m_headerExpected = true;
    }
}

NResult NCryptInputStream::read(void* buffer, uint64_t length, uint64_t* got)
{
    NMutexLocker locker(m_mutex);
    if (got)
        *got = 0;
    if (!m_cipher || !m_inner)
        return NResult { kNResultNotReady };
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t delivered = 0;
    NResult result { kNResultOK };
    while (delivered < length) {
        if (m_readyCount) {
            uint64_t piece = length - delivered < m_readyCount ? length - delivered : m_readyCount;
            std::memcpy(out + delivered, m_ready, piece);
            m_ready += piece;
            m_readyCount -= piece;
            delivered += piece;
            continue;
        }
        if (m_error) {
            result = NResult { m_error };
            break;
        }
        uint64_t direct = 0;
        result = decryptBodyInto(out + delivered, length - delivered, &direct);
        if (result.failed())
            break;
        if (direct) {
            delivered += direct;
            continue;
        }
        result = produce();
        if (result.failed())
            break;
    }
    if (result.failed() && result.m_code != kNResultSocketEmpty && !m_error) {
        if (result.m_code == kNResultEOF && insideRecord()) {
            NLog(kModule, this, 1, "stream ended inside a record");
            result = NResult { kNResultIncomplete };
        }
        m_error = result.m_code;
    }
    if (got)
        *got = delivered;
    if (delivered) {
        addBytesRead(delivered);
        return NResult { kNResultOK };
    }
    return result;
}

NResult NCryptInputStream::wait(double seconds)
{
    NSmartPtr<NInputStream> inner;
    {
        NMutexLocker locker(m_mutex);
        if (m_readyCount || m_blockFill + m_ring.size() >= kBlock)
            return NResult { kNResultOK };
        if (m_error)
            return NResult { m_error };
        inner = m_inner;
    }
    if (!inner)
        return NResult { kNResultNotReady };
    return inner->wait(seconds);
}

void NCryptInputStream::close()
{
    NInputStream::close();
    if (m_inner)
        m_inner->close();
}

void NCryptInputStream::runLoopSource(NSmartPtr<MRunLoopSource>& out)
{
    out = nullptr;
    if (m_inner)
        m_inner->runLoopSource(out);
}

void NCryptInputStream::substream(NSmartPtr<NStream>& out)
{
    out = m_inner.get();
}
