#include "protocol/QVPChannelMessage.h"

#include "ZuShared/coding/MDataDecoder.h"
#include "ZuShared/coding/MDataEncoder.h"
#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/coding/NBinaryEncoder.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "protocol/QVPServerModule.h"

#define kModule "QVPChannelMessage"

NResult QVPChannelMessageEncodeType(MDataEncoder* encoder, uint8_t type)
{
    return encoder->encodeUInt8(type, 0);
}

NResult QVPChannelMessageOpen(NBinaryDecoder& decoder, const uint8_t* bytes, uint64_t length, uint8_t& type)
{
    NResult parsed = decoder.parse(bytes, length);
    if (parsed.failed())
        return parsed;
    return decoder.decodeUInt8(type, 0, 0);
}

QVPChannelMessageBuffer::QVPChannelMessageBuffer(uint64_t reserve)
{
    if (reserve > 0)
        NMutableData::withCapacity(reserve, m_data);
    else
        NMutableData::create(m_data);
    NDataOutputStream::withData(m_data, m_stream);
    NBinaryEncoder::create(m_stream, m_encoder);
}

QVPChannelMessageBuffer::~QVPChannelMessageBuffer() = default;

NResult QVPChannelMessageBuffer::encode(MDataCoding* message)
{
    m_data->setLength(0);
    return message->encode(m_encoder.get());
}

NResult QVPChannelMessageBuffer::send(QVPServerModule* module, MDataCoding* message, uint64_t* size)
{
    NResult encoded = encode(message);
    if (encoded.failed())
        return encoded;
    if (size)
        *size = m_data->length();
    return module->sendMessageData(m_data->bytes(), m_data->length());
}

const uint8_t* QVPChannelMessageBuffer::bytes() const
{
    return m_data->bytes();
}

uint64_t QVPChannelMessageBuffer::length() const
{
    return m_data->length();
}
