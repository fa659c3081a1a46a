#include "protocol/QVPControlRecords.h"

#include <cstring>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "ZuShared/system/NLog.h"
#include "transport/QVPMultichannelFormat.h"

#define kModule "QVPControlRecords"

NResult QVPReadBytes(NByteReader& reader, uint8_t* out, uint64_t length)
{
    if (QVPBytesLeft(reader) < length)
        return NResult { kNResultInsufficientData };
    if (!length)
        return NResult { kNResultOK };
    std::memcpy(out, reader.m_data + reader.m_position, length);
    reader.m_position += length;
    return NResult { kNResultOK };
}

NResult QVPReadUInt8(NByteReader& reader, uint8_t* value)
{
    if (QVPBytesLeft(reader) < 1)
        return NResult { kNResultInsufficientData };
    *value = reader.m_data[reader.m_position];
    reader.m_position += 1;
    return NResult { kNResultOK };
}

NResult QVPReadUInt16(NByteReader& reader, uint16_t* value)
{
    if (QVPBytesLeft(reader) < 2)
        return NResult { kNResultInsufficientData };
    const uint8_t* bytes = reader.m_data + reader.m_position;
    *value = uint16_t(bytes[0] | bytes[1] << 8);
    reader.m_position += 2;
    return NResult { kNResultOK };
}

NResult QVPReadInt32(NByteReader& reader, int32_t* value)
{
    if (QVPBytesLeft(reader) < 4)
        return NResult { kNResultInsufficientData };
    const uint8_t* bytes = reader.m_data + reader.m_position;
    *value = int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
    reader.m_position += 4;
    return NResult { kNResultOK };
}

NResult QVPWriteUInt8(NWriteByteBuffer& writer, uint8_t value)
{
    return writer.writeBytes(&value, 1);
}

NResult QVPWriteUInt16(NWriteByteBuffer& writer, uint16_t value)
{
    const uint8_t bytes[2] = { uint8_t(value), uint8_t(value >> 8) };
    return writer.writeBytes(bytes, 2);
}

NResult QVPWriteInt32(NWriteByteBuffer& writer, int32_t value)
{
    uint32_t u = uint32_t(value);
    const uint8_t bytes[4] = { uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24) };
    return writer.writeBytes(bytes, 4);
}

NResult QVPReadByteList(NByteReader& reader, std::vector<uint8_t>& out, uint64_t limit)
{
    uint64_t start = reader.m_position;
    int64_t count = 0;
    NResult result = reader.readVarint(&count);
    if (result.failed())
        return result;
    if (count < 0 || uint64_t(count) > limit) {
        NLog(kModule, nullptr, 1, "byte list of %lld bytes refused", (long long)count);
        reader.m_position = start;
        return NResult { kNResultOverflow };
    }
    if (QVPBytesLeft(reader) < uint64_t(count)) {
        reader.m_position = start;
        return NResult { kNResultInsufficientData };
    }
    const uint8_t* bytes = reader.m_data + reader.m_position;
    out.assign(bytes, bytes + count);
    reader.m_position += uint64_t(count);
    return NResult { kNResultOK };
}

NResult QVPWriteByteList(NWriteByteBuffer& writer, const std::vector<uint8_t>& bytes)
{
    NResult result = writer.writeVarint(int64_t(bytes.size()));
    if (result.failed() || bytes.empty())
        return result;
    return writer.writeBytes(bytes.data(), bytes.size());
}

NResult QVPReadVarintList(NByteReader& reader, std::vector<int64_t>& out, int64_t most)
{
    uint64_t start = reader.m_position;
    int64_t count = 0;
    NResult result = reader.readVarint(&count);
    if (result.failed())
        return result;
    out.clear();
    if (count <= 0)
        return NResult { kNResultOK };
    // Every varint takes at least one byte: a count beyond the bytes left
    // cannot be met, and nothing is sized for it.
    if (QVPBytesLeft(reader) < uint64_t(count)) {
        reader.m_position = start;
        return NResult { kNResultInsufficientData };
    }
    if (count > most) {
        reader.m_position = start;
        return NResult { kNResultOverflow };
    }
    out.reserve(size_t(count));
    for (int64_t i = 0; i < count; ++i) {
        int64_t value = 0;
        result = reader.readVarint(&value);
        if (result.failed()) {
            reader.m_position = start;
            out.clear();
            return result;
        }
        out.push_back(value);
    }
    return NResult { kNResultOK };
}

NResult QVPWriteVarintList(NWriteByteBuffer& writer, const std::vector<int64_t>& values)
{
    NResult result = writer.writeVarint(int64_t(values.size()));
    for (int64_t value : values) {
        if (result.failed())
            return result;
        result = writer.writeVarint(value);
    }
    return result;
}

NResult QVPCmdStartRelay::decode(NByteReader& reader)
{
    if (QVPBytesLeft(reader) < 4)
        return NResult { kNResultInsufficientData };
    NResult result = QVPReadUInt8(reader, &m_encryption);
    if (result.ok())
        result = QVPReadUInt8(reader, &m_inPlace);
    if (result.ok())
        result = QVPReadUInt16(reader, &m_port);
    return result;
}

NResult QVPCmdStartRelay::encode(NWriteByteBuffer& writer) const
{
    NResult result = QVPWriteUInt8(writer, m_encryption);
    if (result.ok())
        result = QVPWriteUInt8(writer, m_inPlace);
    if (result.ok())
        result = QVPWriteUInt16(writer, m_port);
    return result;
}

NResult QVPCmdRelayStarted::decode(NByteReader& reader)
{
    if (QVPBytesLeft(reader) < 5)
        return NResult { kNResultInsufficientData };
    NResult result = QVPReadInt32(reader, &m_status);
    if (result.ok())
        result = QVPReadUInt8(reader, &m_encrypted);
    return result;
}

NResult QVPCmdRelayStarted::encode(NWriteByteBuffer& writer) const
{
    NResult result = QVPWriteInt32(writer, m_status);
    if (result.ok())
        result = QVPWriteUInt8(writer, m_encrypted);
    return result;
}

NResult QVPCmdStartEncryption::decode(NByteReader& reader)
{
    if (QVPBytesLeft(reader) < 1) {
        NLog(kModule, this, 1, "encryption request without a mode");
        return NResult { kNResultIncomplete };
    }
    return QVPReadUInt8(reader, &m_mode);
}

NResult QVPCmdStartEncryption::encode(NWriteByteBuffer& writer) const
{
    return QVPWriteUInt8(writer, m_mode);
}

NResult QVPCmdEncryptionStarted::decode(NByteReader& reader)
{
    if (QVPBytesLeft(reader) < 5)
        return NResult { kNResultInsufficientData };
    NResult result = QVPReadInt32(reader, &m_status);
    if (result.ok())
        result = QVPReadUInt8(reader, &m_flag);
    return result;
}

NResult QVPCmdEncryptionStarted::encode(NWriteByteBuffer& writer) const
{
    NResult result = QVPWriteInt32(writer, m_status);
    if (result.ok())
        result = QVPWriteUInt8(writer, m_flag);
    return result;
}

NResult QVPCmdVirtualDispatcherStarted::decode(NByteReader& reader)
{
    return QVPReadInt32(reader, &m_status);
}

NResult QVPCmdVirtualDispatcherStarted::encode(NWriteByteBuffer& writer) const
{
    return QVPWriteInt32(writer, m_status);
}

QVPCmdClientInfo::QVPCmdClientInfo() = default;
QVPCmdClientInfo::~QVPCmdClientInfo() = default;

NResult QVPCmdClientInfo::decode(NByteReader& reader)
{
    m_firstList.clear();
    m_thirdString = nullptr;
    m_secondList.clear();
    NResult result = readVarintString(reader, m_firstString);
    if (result.ok())
        result = readVarintString(reader, m_secondString);
    if (result.ok() && QVPBytesLeft(reader))
        result = QVPReadVarintList(reader, m_firstList, kMaxListEntries);
    if (result.ok() && QVPBytesLeft(reader))
        result = readVarintString(reader, m_thirdString);
    if (result.ok() && QVPBytesLeft(reader))
        result = QVPReadVarintList(reader, m_secondList, kMaxListEntries);
    return result;
}

NResult QVPCmdClientInfo::encode(NWriteByteBuffer& writer) const
{
    NResult result = writeVarintString(writer, m_firstString);
    if (result.ok())
        result = writeVarintString(writer, m_secondString);
    if (result.ok())
        result = QVPWriteVarintList(writer, m_firstList);
    if (result.ok())
        result = writeVarintString(writer, m_thirdString);
    if (result.ok())
        result = QVPWriteVarintList(writer, m_secondList);
    return result;
}

QVPCmdServerInfo::QVPCmdServerInfo() = default;
QVPCmdServerInfo::~QVPCmdServerInfo() = default;

NResult QVPCmdServerInfo::decode(NByteReader& reader)
{
    NResult result = readVarintString(reader, m_osName);
    if (result.ok())
        result = readVarintString(reader, m_osVersion);
    if (result.ok())
        result = QVPReadVarintList(reader, m_commands);
    if (result.ok())
        result = QVPReadVarintList(reader, m_flags);
    return result;
}

NResult QVPCmdServerInfo::encode(NWriteByteBuffer& writer) const
{
    NResult result = writeVarintString(writer, m_osName);
    if (result.ok())
        result = writeVarintString(writer, m_osVersion);
    if (result.ok())
        result = QVPWriteVarintList(writer, m_commands);
    if (result.ok())
        result = QVPWriteVarintList(writer, m_flags);
    return result;
}

QVPCmdSessionList::QVPCmdSessionList() = default;
QVPCmdSessionList::~QVPCmdSessionList() = default;

NResult QVPCmdSessionList::decode(NByteReader& reader)
{
    std::vector<uint8_t> list;
    NResult result = QVPReadByteList(reader, list);
    if (result.failed())
        return result;
    NSmartPtr<NObject> root;
    NPropertyList::withBinaryBytes(list.data(), list.size(), root);
    NDictionary* dictionary = NCast<NDictionary>(root.get());
    NSmartPtr<NArray> sessions;
    if (dictionary)
        dictionary->getArray(NSTR("sessions"), sessions);
    if (!sessions) {
        NLog(kModule, this, 1, "session list of %llu bytes is no property list with sessions",
            (unsigned long long)list.size());
        return NResult { kNResultFail };
    }
    m_sessions = sessions;
    return NResult { kNResultOK };
}

NResult QVPCmdSessionList::encode(NWriteByteBuffer& writer) const
{
    NSmartPtr<NArray> sessions = m_sessions;
    if (!sessions)
        NArray::newEmpty(sessions);
    NSmartPtr<NDictionary> dictionary;
    NDictionary::withObjectForKey(sessions, NSTR("sessions"), dictionary);
    NSmartPtr<NMutableData> data;
    NPropertyList::binaryData(dictionary, data);
    if (!data) {
        NLog(kModule, this, 1, "session list cannot be written as a property list");
        return NResult { kNResultFail };
    }
    NResult result = writer.writeVarint(int64_t(data->length()));
    if (result.ok())
        result = writer.writeBytes(data->bytes(), data->length());
    return result;
}

QVPCmdSelectSession::QVPCmdSelectSession() = default;
QVPCmdSelectSession::~QVPCmdSelectSession() = default;

NResult QVPCmdSelectSession::decode(NByteReader& reader)
{
    return readVarintString(reader, m_sessionId);
}

NResult QVPCmdSelectSession::encode(NWriteByteBuffer& writer) const
{
    return writeVarintString(writer, m_sessionId);
}

NResult QVPCmdVarint::decode(NByteReader& reader)
{
    return reader.readVarint(&m_value);
}

NResult QVPCmdVarint::encode(NWriteByteBuffer& writer) const
{
    return writer.writeVarint(m_value);
}

QVPCmdOpenChannel::QVPCmdOpenChannel() = default;
QVPCmdOpenChannel::~QVPCmdOpenChannel() = default;

NResult QVPCmdOpenChannel::decode(NByteReader& reader)
{
    NResult result = reader.readVarint(&m_channel);
    if (result.failed())
        return result;
    std::vector<uint8_t> name;
    result = QVPReadByteList(reader, name);
    if (result.failed())
        return result;
    NSmartPtr<NString> text;
    NString::withBytes(name.data(), name.size(), kNStringEncodingUTF8, text);
    if (!text) {
        NLog(kModule, this, 1, "name of channel %lld is not UTF-8", (long long)m_channel);
        return NResult { kNResultFail };
    }
    m_name = text;
    return NResult { kNResultOK };
}

NResult QVPCmdOpenChannel::encode(NWriteByteBuffer& writer) const
{
    NResult result = writer.writeVarint(m_channel);
    if (result.ok())
        result = writeVarintString(writer, m_name);
    return result;
}

NResult QVPCmdOpenChannelResult::decode(NByteReader& reader)
{
    NResult result = reader.readVarint(&m_channel);
    if (result.ok())
        result = reader.readVarint(&m_status);
    return result;
}

NResult QVPCmdOpenChannelResult::encode(NWriteByteBuffer& writer) const
{
    NResult result = writer.writeVarint(m_channel);
    if (result.ok())
        result = writer.writeVarint(m_status);
    return result;
}

NResult QVPCmdNetworkInfo::decode(NByteReader& reader)
{
    NResult result = QVPReadInt32(reader, &m_hasInfo);
    if (result.ok())
        result = reader.readVarint(&m_roundTripTime);
    return result;
}

NResult QVPCmdNetworkInfo::encode(NWriteByteBuffer& writer) const
{
    NResult result = QVPWriteInt32(writer, m_hasInfo);
    if (result.ok())
        result = writer.writeVarint(m_roundTripTime);
    return result;
}

QVPCmdError::QVPCmdError() = default;

QVPCmdError::QVPCmdError(int64_t code, NString* text)
    : m_code(code)
    , m_text(text)
{
}

QVPCmdError::~QVPCmdError() = default;

NResult QVPCmdError::decode(NByteReader& reader)
{
    NResult result = reader.readVarint(&m_code);
    if (result.ok())
        result = readVarintString(reader, m_text);
    return result;
}

NResult QVPCmdError::encode(NWriteByteBuffer& writer) const
{
    NResult result = writer.writeVarint(m_code);
    if (result.ok())
        result = writeVarintString(writer, m_text);
    return result;
}
