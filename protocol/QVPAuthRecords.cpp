#include "protocol/QVPAuthRecords.h"

#include <algorithm>

#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "ZuShared/system/NLog.h"
#include "protocol/QVPControlRecords.h"
#include "transport/QVPMultichannelFormat.h"

#define kModule "QVPAuthRecords"

NResult QVPCmdIntents::decode(NByteReader& reader)
{
    return QVPReadByteList(reader, m_intents);
}

NResult QVPCmdIntents::encode(NWriteByteBuffer& writer) const
{
    return QVPWriteByteList(writer, m_intents);
}

int32_t QVPCmdIntents::intent() const
{
    return m_intents.empty() ? kIntentNone : int32_t(m_intents.front());
}

NResult QVPCmdAuthMethods::decode(NByteReader& reader)
{
    return QVPReadByteList(reader, m_methods);
}

NResult QVPCmdAuthMethods::encode(NWriteByteBuffer& writer) const
{
    return QVPWriteByteList(writer, m_methods);
}

NResult QVPCmdAuthMethodRequest::decode(NByteReader& reader)
{
    return QVPReadUInt8(reader, &m_method);
}

NResult QVPCmdAuthMethodRequest::encode(NWriteByteBuffer& writer) const
{
    return QVPWriteUInt8(writer, m_method);
}

NResult QVPCmdDHParameters::decode(NByteReader& reader)
{
    uint64_t start = reader.m_position;
    uint16_t length = 0;
    NResult result = QVPReadUInt16(reader, &m_generator);
    if (result.ok())
        result = QVPReadUInt16(reader, &length);
    if (result.ok() && QVPBytesLeft(reader) < 2 * uint64_t(length))
        result = NResult { kNResultInsufficientData };
    if (result.failed()) {
        reader.m_position = start;
        return result;
    }
    m_prime.resize(length);
    m_publicKey.resize(length);
    result = QVPReadBytes(reader, m_prime.data(), length);
    if (result.ok())
        result = QVPReadBytes(reader, m_publicKey.data(), length);
    return result;
}

NResult QVPCmdDHParameters::encode(NWriteByteBuffer& writer) const
{
    uint64_t length = m_prime.size();
    if (length > 0xFFFF || m_publicKey.size() > length) {
        NLog(kModule, this, 1, "Diffie-Hellman key of %llu bytes does not fit a prime of %llu bytes",
            (unsigned long long)m_publicKey.size(), (unsigned long long)length);
        return NResult { kNResultInvalidArguments };
    }
    NResult result = QVPWriteUInt16(writer, m_generator);
    if (result.ok())
        result = QVPWriteUInt16(writer, uint16_t(length));
    if (result.ok() && length)
        result = writer.writeBytes(m_prime.data(), length);
    // A null source writes zero bytes: the key's left padding.
    uint64_t padding = length - m_publicKey.size();
    if (result.ok() && padding)
        result = writer.writeBytes(nullptr, padding);
    if (result.ok() && !m_publicKey.empty())
        result = writer.writeBytes(m_publicKey.data(), m_publicKey.size());
    return result;
}

NResult QVPCmdDHResponse::decode(NByteReader& reader)
{
    if (QVPBytesLeft(reader) < 2 * kQVPDHKeyLength)
        return NResult { kNResultInsufficientData };
    NResult result = QVPReadBytes(reader, m_credentials.data(), kQVPDHKeyLength);
    if (result.ok())
        result = QVPReadBytes(reader, m_publicKey.data(), kQVPDHKeyLength);
    return result;
}

NResult QVPCmdDHResponse::encode(NWriteByteBuffer& writer) const
{
    NResult result = writer.writeBytes(m_credentials.data(), kQVPDHKeyLength);
    if (result.ok())
        result = writer.writeBytes(m_publicKey.data(), kQVPDHKeyLength);
    return result;
}

NResult QVPCmdDHResponse2::decode(NByteReader& reader)
{
    uint64_t start = reader.m_position;
    std::vector<uint8_t> block;
    NResult result = QVPReadByteList(reader, block, kMaxBlockLength);
    if (result.failed())
        return result;
    // The credentials are decrypted in whole 128-byte units and the key is
    // taken from the end: any other length would send the decryption past
    // the block.
    if (block.size() < kQVPDHKeyLength || block.size() % kQVPDHKeyLength) {
        NLog(kModule, this, 1, "Diffie-Hellman response of %llu bytes refused", (unsigned long long)block.size());
        reader.m_position = start;
        return NResult { kNResultOverflow };
    }
    uint64_t credentials = block.size() - kQVPDHKeyLength;
    m_credentials.assign(block.begin(), block.begin() + credentials);
    std::copy(block.begin() + credentials, block.end(), m_publicKey.begin());
    return NResult { kNResultOK };
}

NResult QVPCmdDHResponse2::encode(NWriteByteBuffer& writer) const
{
    uint64_t length = m_credentials.size() + kQVPDHKeyLength;
    if (m_credentials.size() % kQVPDHKeyLength || length > kMaxBlockLength) {
        NLog(kModule, this, 1, "Diffie-Hellman credentials of %llu bytes cannot be sent",
            (unsigned long long)m_credentials.size());
        return NResult { kNResultInvalidArguments };
    }
    NResult result = writer.writeVarint(int64_t(length));
    if (result.ok() && !m_credentials.empty())
        result = writer.writeBytes(m_credentials.data(), m_credentials.size());
    if (result.ok())
        result = writer.writeBytes(m_publicKey.data(), kQVPDHKeyLength);
    return result;
}

QVPCmdAuthResult::QVPCmdAuthResult() = default;
QVPCmdAuthResult::~QVPCmdAuthResult() = default;

NResult QVPCmdAuthResult::decode(NByteReader& reader)
{
    uint64_t start = reader.m_position;
    uint8_t hasToken = 0;
    uint8_t hasText = 0;
    NResult result = QVPReadInt32(reader, &m_result);
    if (result.ok())
        result = QVPReadUInt8(reader, &hasToken);
    if (result.ok() && hasToken)
        result = QVPReadBytes(reader, m_token.data(), kTokenLength);
    if (result.ok())
        result = QVPReadUInt8(reader, &hasText);
    m_text = nullptr;
    if (result.ok() && hasText)
        result = readVarintString(reader, m_text);
    if (result.failed()) {
        reader.m_position = start;
        return result;
    }
    m_hasToken = hasToken != 0;
    return result;
}

NResult QVPCmdAuthResult::encode(NWriteByteBuffer& writer) const
{
    NResult result = QVPWriteInt32(writer, m_result);
    if (result.ok())
        result = QVPWriteUInt8(writer, m_hasToken ? 1 : 0);
    if (result.ok() && m_hasToken)
        result = writer.writeBytes(m_token.data(), kTokenLength);
    if (result.ok())
        result = QVPWriteUInt8(writer, m_text ? 1 : 0);
    if (result.ok() && m_text)
        result = writeVarintString(writer, m_text);
    return result;
}
