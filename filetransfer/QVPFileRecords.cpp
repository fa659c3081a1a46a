#include "filetransfer/QVPFileRecords.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NLog.h"
#include "transport/QVPMultichannelFormat.h"

#define kModule "QVPFileRecords"

const uint8_t kQVPFileServedCodes[19] = { 10, 12, 14, 18, 30, 32, 34, 36, 40, 42, 50, 60, 61, 64, 62, 65, 66, 67, 68 };

namespace {

// The date fields of an attribute record, in bit order, with their keys.
struct FileRecordsDateKey {
    int64_t bit;
    NString* (*key)();
};

NString* fileRecordsCreationKey() { return kNFileManagerFileCreationDate; }
NString* fileRecordsModificationKey() { return kNFileManagerFileModificationDate; }
NString* fileRecordsAttrModificationKey() { return kNFileManagerAttributeModificationDate; }
NString* fileRecordsAccessKey() { return kNFileManagerAccessDate; }
NString* fileRecordsBackupKey() { return kNFileManagerBackupDate; }

const FileRecordsDateKey kFileRecordsDateKeys[] = {
    { kQVPFileAttrCreationDate, &fileRecordsCreationKey },
    { kQVPFileAttrModificationDate, &fileRecordsModificationKey },
    { kQVPFileAttrAttributeModificationDate, &fileRecordsAttrModificationKey },
    { kQVPFileAttrAccessDate, &fileRecordsAccessKey },
    { kQVPFileAttrBackupDate, &fileRecordsBackupKey },
};

uint64_t fileRecordsLeft(const NByteReader& reader)
{
    return reader.m_length - reader.m_position;
}

// The reference date, 2001-01-01 00:00:00 UTC, in milliseconds since 1970.
constexpr int64_t kFileRecordsReferenceMillis = 978307200000;

// The milliseconds of a date since the reference date, truncated toward
// zero. The arithmetic is done in whole milliseconds: a date is held as a
// double of seconds since 1970, which carries a date of whole milliseconds
// only to within its last bits (a microsecond and more, centuries away from
// 1970), so scaling it to microseconds and truncating would write such a
// date one millisecond early. A value within those bits of a whole
// millisecond is taken as that millisecond; any other is truncated.
int64_t fileRecordsMillisOfDate(NDate* date)
{
    double millis = date->timeIntervalSince1970() * 1000.0;
    if (!std::isfinite(millis) || std::fabs(millis) >= 9.2e18)
        return 0;
    int64_t nearest = std::llround(millis);
    double slack = std::max(0.0005, std::fabs(millis) * 4 * std::numeric_limits<double>::epsilon());
    if (std::fabs(millis - double(nearest)) <= slack)
        return nearest - kFileRecordsReferenceMillis;
    double whole = std::floor(millis);
    int64_t since = int64_t(whole) - kFileRecordsReferenceMillis;
    // Floor and truncation differ below zero: a fraction there rounds up.
    return since < 0 && millis > whole ? since + 1 : since;
}

// The date `millis` milliseconds after the reference date, made with one
// rounding: the milliseconds since 1970 are summed in integers.
void fileRecordsDateOfMillis(int64_t millis, NSmartPtr<NDate>& out)
{
    int64_t since1970 = 0;
    if (__builtin_add_overflow(millis, kFileRecordsReferenceMillis, &since1970)) {
        NDate::withTimeIntervalSinceReferenceDate(double(millis) / 1000.0, out);
        return;
    }
    NDate::withTimeIntervalSince1970(double(since1970) / 1000.0, out);
}

} // namespace

namespace QVPFileCoding {

NResult readInt32(NByteReader& reader, int32_t& out)
{
    if (fileRecordsLeft(reader) < 4)
        return NResult { kNResultInsufficientData };
    const uint8_t* at = reader.m_data + reader.m_position;
    out = int32_t(uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24);
    reader.m_position += 4;
    return NResult { kNResultOK };
}

NResult readByte(NByteReader& reader, uint8_t& out)
{
    if (fileRecordsLeft(reader) < 1)
        return NResult { kNResultInsufficientData };
    out = reader.m_data[reader.m_position++];
    return NResult { kNResultOK };
}

NResult readVarint(NByteReader& reader, int64_t& out)
{
    NResult result = reader.readVarint(&out);
    // A varint that does not end within ten bytes is as unusable as one cut
    // short by the end of the record.
    if (result.failed())
        return NResult { kNResultInsufficientData };
    return result;
}

NResult readUVarint(NByteReader& reader, int64_t& out)
{
    NResult result = readVarint(reader, out);
    if (result.failed())
        return result;
    if (out < 0)
        return NResult { kNResultOverflow };
    return result;
}

NResult readVarint32(NByteReader& reader, uint32_t& out)
{
    int64_t value = 0;
    NResult result = readVarint(reader, value);
    if (result.failed())
        return result;
    if (value < 0 || value > int64_t(UINT32_MAX))
        return NResult { kNResultOverflow };
    out = uint32_t(value);
    return result;
}

NResult readString(NByteReader& reader, NSmartPtr<NString>& out)
{
    out = nullptr;
    NByteReader probe = reader;
    int64_t count = 0;
    NResult result = readVarint(probe, count);
    if (result.failed())
        return result;
    return readVarintString(reader, out);
}

NResult readBlob(NByteReader& reader, const uint8_t*& out, uint64_t& length)
{
    int64_t count = 0;
    NResult result = readUVarint(reader, count);
    if (result.failed())
        return result;
    if (uint64_t(count) > fileRecordsLeft(reader))
        return NResult { kNResultInsufficientData };
    out = reader.m_data + reader.m_position;
    length = uint64_t(count);
    reader.m_position += length;
    return result;
}

NResult writeInt32(NWriteByteBuffer& writer, int32_t value)
{
    uint32_t bits = uint32_t(value);
    const uint8_t bytes[4] = { uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24) };
    return writer.writeBytes(bytes, 4);
}

NResult writeByte(NWriteByteBuffer& writer, uint8_t value)
{
    return writer.writeBytes(&value, 1);
}

NResult writeString(NWriteByteBuffer& writer, NString* string)
{
    return writeVarintString(writer, string);
}

NResult writeBlob(NWriteByteBuffer& writer, const uint8_t* bytes, uint64_t length)
{
    NResult result = writer.writeVarint(int64_t(length));
    if (result.failed() || !length)
        return result;
    return writer.writeBytes(bytes, length);
}

NResult encodeAttributes(NWriteByteBuffer& writer, NDictionary* attributes)
{
    int64_t mask = 0;
    int64_t values[5] = {};
    uint32_t permissions = 0;
    if (attributes) {
        for (uint64_t i = 0; i < std::size(kFileRecordsDateKeys); ++i) {
            NSmartPtr<NDate> date;
            attributes->getDate(kFileRecordsDateKeys[i].key(), date);
            if (!date)
                continue;
            mask |= kFileRecordsDateKeys[i].bit;
            values[i] = fileRecordsMillisOfDate(date);
        }
        NSmartPtr<NNumber> number;
        attributes->getNumber(kNFilePosixPermissions, number);
        if (number && number->unsignedIntValue() != 0) {
            mask |= kQVPFileAttrPermissions;
            permissions = number->unsignedIntValue();
        }
    }
    NResult result = writer.writeVarint(mask);
    for (uint64_t i = 0; result.ok() && i < std::size(kFileRecordsDateKeys); ++i) {
        if (mask & kFileRecordsDateKeys[i].bit)
            result = writer.writeVarint(values[i]);
    }
    if (result.ok() && (mask & kQVPFileAttrPermissions))
        result = writer.writeVarint(int64_t(permissions));
    return result;
}

NResult decodeAttributes(NByteReader& reader, NSmartPtr<NMutableDictionary>& out)
{
    NMutableDictionary::create(out);
    int64_t mask = 0;
    NResult result = readVarint(reader, mask);
    if (result.failed())
        return result;
    for (const FileRecordsDateKey& date : kFileRecordsDateKeys) {
        if (!(mask & date.bit))
            continue;
        int64_t value = 0;
        result = readVarint(reader, value);
        if (result.failed())
            return result;
        NSmartPtr<NDate> when;
        fileRecordsDateOfMillis(value, when);
        out->setObjectForKey(when, date.key());
    }
    if (mask & kQVPFileAttrPermissions) {
        uint32_t permissions = 0;
        result = readVarint32(reader, permissions);
        if (result.failed())
            return result;
        NSmartPtr<NNumber> number;
        NNumber::withUnsignedInt(permissions, number);
        out->setObjectForKey(number, kNFilePosixPermissions);
    }
    return result;
}

uint8_t itemKindOfFileType(NString* type)
{
    if (!type)
        return QVPFileItemOther;
    if (NIsEqual(type, kNFileManagerFileTypeDirectory))
        return QVPFileItemDirectory;
    if (NIsEqual(type, kNFileManagerFileTypeRegular))
        return QVPFileItemRegular;
    if (NIsEqual(type, kNFileManagerFileTypeSymbolicLink))
        return QVPFileItemSymbolicLink;
    if (NIsEqual(type, kNFileManagerFileTypeSocket))
        return QVPFileItemSocket;
    if (NIsEqual(type, kNFileManagerFileTypeCharacterSpecial))
        return QVPFileItemCharacterDevice;
    if (NIsEqual(type, kNFileManagerFileTypeBlockSpecial))
        return QVPFileItemBlockDevice;
    if (NIsEqual(type, kNFileManagerFileTypeFIFO))
        return QVPFileItemFIFO;
    return QVPFileItemOther;
}

} // namespace QVPFileCoding

using namespace QVPFileCoding;

NResult QVPFileStatsFields::decode(NByteReader& reader)
{
    int64_t* fields[] = { &totalBytes, &files, &forks, &folders, &links };
    for (int64_t* field : fields) {
        NResult result = readUVarint(reader, *field);
        if (result.failed())
            return result;
    }
    return NResult { kNResultOK };
}

NResult QVPFileStatsFields::encode(NWriteByteBuffer& writer) const
{
    const int64_t fields[] = { totalBytes, files, forks, folders, links };
    for (int64_t field : fields) {
        NResult result = writer.writeVarint(field);
        if (result.failed())
            return result;
    }
    return NResult { kNResultOK };
}

NResult QVPFileRecord::write(NWriteByteBuffer& writer)
{
    NResult result = writeByte(writer, code());
    if (result.ok())
        result = writer.writeVarint(m_id);
    if (result.ok())
        result = encode(writer);
    return result;
}

// Status.

QVPFileMessage_Status::QVPFileMessage_Status(int64_t id, int32_t status, NString* path)
    : QVPFileRecord(id)
    , m_status(status)
    , m_path(path)
{
}

QVPFileMessage_Status::~QVPFileMessage_Status() = default;

NResult QVPFileMessage_Status::decode(NByteReader& reader)
{
    m_message = nullptr;
    m_path = nullptr;
    int64_t status = 0;
    int64_t mask = 0;
    NResult result = readVarint(reader, status);
    if (result.ok())
        result = readVarint(reader, mask);
    if (result.failed())
        return result;
    m_status = int32_t(status);
    if (mask & 1) {
        result = readString(reader, m_message);
        if (result.failed())
            return result;
    }
    if (mask & 2)
        result = readString(reader, m_path);
    return result;
}

NResult QVPFileMessage_Status::encode(NWriteByteBuffer& writer)
{
    int64_t mask = (m_message ? 1 : 0) | (m_path ? 2 : 0);
    NResult result = writer.writeVarint(m_status);
    if (result.ok())
        result = writer.writeVarint(mask);
    if (result.ok() && m_message)
        result = writeString(writer, m_message);
    if (result.ok() && m_path)
        result = writeString(writer, m_path);
    return result;
}

// HelloReply.

QVPFileMessage_HelloReply::~QVPFileMessage_HelloReply() = default;

NResult QVPFileMessage_HelloReply::decode(NByteReader& reader)
{
    int64_t count = 0;
    NResult result = readInt32(reader, m_version);
    if (result.ok())
        result = readVarint(reader, count);
    if (result.failed())
        return result;
    // Every code takes at least one byte, so a count beyond the record's
    // bytes cannot be met.
    if (count < 0 || uint64_t(count) > fileRecordsLeft(reader))
        return NResult { kNResultInsufficientData };
    m_codeCount = 0;
    for (int64_t i = 0; i < count; ++i) {
        int64_t value = 0;
        result = readVarint(reader, value);
        if (result.failed())
            return result;
        if (m_codeCount < std::size(m_codes))
            m_codes[m_codeCount++] = uint8_t(value);
    }
    m_separator = 0;
    if (fileRecordsLeft(reader) == 0)
        return result;
    int64_t separator = 0;
    result = readVarint(reader, separator);
    if (result.ok())
        m_separator = uint16_t(separator);
    return result;
}

NResult QVPFileMessage_HelloReply::encode(NWriteByteBuffer& writer)
{
    NResult result = writeInt32(writer, m_version);
    if (result.ok())
        result = writer.writeVarint(m_codeCount);
    for (uint32_t i = 0; result.ok() && i < m_codeCount; ++i)
        result = writer.writeVarint(m_codes[i]);
    if (result.ok())
        result = writer.writeVarint(m_separator);
    return result;
}

// OpenFile and its answer.

QVPFileMessage_OpenFile::~QVPFileMessage_OpenFile() = default;

NResult QVPFileMessage_OpenFile::decode(NByteReader& reader)
{
    NResult result = readByte(reader, m_createMode);
    if (result.ok())
        result = readByte(reader, m_access);
    if (result.ok())
        result = readString(reader, m_path);
    return result;
}

NResult QVPFileMessage_OpenFile::encode(NWriteByteBuffer& writer)
{
    NResult result = writeByte(writer, m_createMode);
    if (result.ok())
        result = writeByte(writer, m_access);
    if (result.ok())
        result = writeString(writer, m_path);
    return result;
}

NResult QVPFileMessage_OpenFileReply::decode(NByteReader& reader)
{
    NResult result = readInt32(reader, m_status);
    if (result.ok())
        result = readInt32(reader, m_handle);
    if (result.ok())
        result = readUVarint(reader, m_size);
    return result;
}

NResult QVPFileMessage_OpenFileReply::encode(NWriteByteBuffer& writer)
{
    NResult result = writeInt32(writer, m_status);
    if (result.ok())
        result = writeInt32(writer, m_handle);
    if (result.ok())
        result = writer.writeVarint(m_size);
    return result;
}

// ReadFile and its answer.

NResult QVPFileMessage_ReadFile::decode(NByteReader& reader)
{
    NResult result = readInt32(reader, m_handle);
    if (result.ok())
        result = readUVarint(reader, m_offset);
    if (result.ok())
        result = readUVarint(reader, m_count);
    return result;
}

NResult QVPFileMessage_ReadFile::encode(NWriteByteBuffer& writer)
{
    NResult result = writeInt32(writer, m_handle);
    if (result.ok())
        result = writer.writeVarint(m_offset);
    if (result.ok())
        result = writer.writeVarint(m_count);
    return result;
}

NResult QVPFileMessage_ReadFileReply::decode(NByteReader& reader)
{
    NResult result = readInt32(reader, m_status);
    if (result.ok())
        result = readBlob(reader, m_data, m_length);
    return result;
}

NResult QVPFileMessage_ReadFileReply::encode(NWriteByteBuffer& writer)
{
    NResult result = writeInt32(writer, m_status);
    if (result.ok())
        result = writeBlob(writer, m_data, m_length);
    return result;
}

// WriteFile and its answer.

NResult QVPFileMessage_WriteFile::decode(NByteReader& reader)
{
    NResult result = readInt32(reader, m_handle);
    if (result.ok())
        result = readUVarint(reader, m_offset);
    if (result.ok())
        result = readBlob(reader, m_data, m_length);
    return result;
}

NResult QVPFileMessage_WriteFile::encode(NWriteByteBuffer& writer)
{
    NResult result = writeInt32(writer, m_handle);
    if (result.ok())
        result = writer.writeVarint(m_offset);
    if (result.ok())
        result = writeBlob(writer, m_data, m_length);
    return result;
}

NResult QVPFileMessage_WriteFileReply::decode(NByteReader& reader)
{
    NResult result = readInt32(reader, m_status);
    if (result.ok())
        result = readUVarint(reader, m_count);
    return result;
}

NResult QVPFileMessage_WriteFileReply::encode(NWriteByteBuffer& writer)
{
    NResult result = writeInt32(writer, m_status);
    if (result.ok())
        result = writer.writeVarint(m_count);
    return result;
}

// One path.

QVPFileMessage_Path::QVPFileMessage_Path(uint8_t code, int64_t id)
    : QVPFileRecord(id)
    , m_code(code)
{
}

QVPFileMessage_Path::~QVPFileMessage_Path() = default;

NResult QVPFileMessage_Path::decode(NByteReader& reader)
{
    return readString(reader, m_path);
}

NResult QVPFileMessage_Path::encode(NWriteByteBuffer& writer)
{
    return writeString(writer, m_path);
}

QVPFileMessage_Move::~QVPFileMessage_Move() = default;

NResult QVPFileMessage_Move::decode(NByteReader& reader)
{
    NResult result = readString(reader, m_source);
    if (result.ok())
        result = readString(reader, m_destination);
    return result;
}

NResult QVPFileMessage_Move::encode(NWriteByteBuffer& writer)
{
    NResult result = writeString(writer, m_source);
    if (result.ok())
        result = writeString(writer, m_destination);
    return result;
}

QVPFileMessage_CreateDir::~QVPFileMessage_CreateDir() = default;

NResult QVPFileMessage_CreateDir::decode(NByteReader& reader)
{
    uint8_t flag = 0;
    NResult result = readString(reader, m_path);
    if (result.ok())
        result = readByte(reader, flag);
    m_createIntermediates = flag != 0;
    return result;
}

NResult QVPFileMessage_CreateDir::encode(NWriteByteBuffer& writer)
{
    NResult result = writeString(writer, m_path);
    if (result.ok())
        result = writeByte(writer, m_createIntermediates ? 1 : 0);
    return result;
}

NResult QVPFileMessage_ReadDir::decode(NByteReader& reader)
{
    NResult result = readInt32(reader, m_handle);
    if (result.ok())
        result = readVarint32(reader, m_maxCount);
    return result;
}

NResult QVPFileMessage_ReadDir::encode(NWriteByteBuffer& writer)
{
    NResult result = writeInt32(writer, m_handle);
    if (result.ok())
        result = writer.writeVarint(int64_t(m_maxCount));
    return result;
}

// Statistics.

NResult QVPFileMessage_PathStatsReply::decode(NByteReader& reader)
{
    int64_t finished = 0;
    NResult result = m_stats.decode(reader);
    if (result.ok())
        result = readVarint(reader, finished);
    m_finished = finished != 0 ? 1 : 0;
    return result;
}

NResult QVPFileMessage_PathStatsReply::encode(NWriteByteBuffer& writer)
{
    NResult result = m_stats.encode(writer);
    if (result.ok())
        result = writer.writeVarint(m_finished);
    return result;
}

NResult QVPFileMessage_SessionStats::decode(NByteReader& reader)
{
    return m_stats.decode(reader);
}

NResult QVPFileMessage_SessionStats::encode(NWriteByteBuffer& writer)
{
    return m_stats.encode(writer);
}

// Shares.

QVPFileMessage_ShareList::~QVPFileMessage_ShareList() = default;

NResult QVPFileMessage_ShareList::decode(NByteReader& reader)
{
    m_entries.clear();
    uint32_t count = 0;
    NResult result = readVarint32(reader, count);
    for (uint32_t i = 0; result.ok() && i < count; ++i) {
        uint32_t size = 0;
        result = readVarint32(reader, size);
        if (result.failed())
            break;
        if (size > fileRecordsLeft(reader))
            return NResult { kNResultInsufficientData };
        // The entry is read inside its own byte count; what follows its
        // last field is skipped.
        NByteReader inner { reader.m_data + reader.m_position, size, 0 };
        reader.m_position += size;
        QVPFileShareEntry entry;
        result = readString(inner, entry.displayName);
        if (result.ok())
            result = readString(inner, entry.normalizedPath);
        if (result.ok())
            result = readInt32(inner, entry.flags);
        if (result.ok())
            result = readString(inner, entry.path);
        if (result.ok())
            m_entries.push_back(std::move(entry));
    }
    return result;
}

NResult QVPFileMessage_ShareList::encode(NWriteByteBuffer& writer)
{
    NResult result = writer.writeVarint(int64_t(m_entries.size()));
    for (const QVPFileShareEntry& entry : m_entries) {
        if (result.failed())
            break;
        NWriteByteBuffer inner;
        result = writeString(inner, entry.displayName);
        if (result.ok())
            result = writeString(inner, entry.normalizedPath);
        if (result.ok())
            result = writeInt32(inner, entry.flags);
        if (result.ok())
            result = writeString(inner, entry.path);
        if (result.ok())
            result = writer.writeVarint(int64_t(inner.length()));
        if (result.ok())
            result = writer.writeBytes(inner.bytes(), inner.length());
    }
    return result;
}

// Transfer sessions.

QVPFileMessage_StartSend::~QVPFileMessage_StartSend() = default;

NResult QVPFileMessage_StartSend::decode(NByteReader& reader)
{
    NMutableArray::create(m_paths);
    int64_t count = 0;
    NResult result = readVarint(reader, count);
    if (result.failed())
        return result;
    for (int64_t i = 0; i < count; ++i) {
        NSmartPtr<NString> path;
        if (readString(reader, path).failed())
            break;
        // A count of 0 or less reads as no string at all: a source that
        // names nothing cannot be sent, and the record is refused whole.
        if (!path) {
            NLog(kModule, nullptr, kNLogLevelWarn, "start send: source %lld of %lld names no path, refused",
                (long long)i, (long long)count);
            m_paths->removeAllObjects();
            return NResult { kNResultInvalidArguments };
        }
        m_paths->addObject(path);
    }
    return NResult { kNResultOK };
}

NResult QVPFileMessage_StartSend::encode(NWriteByteBuffer& writer)
{
    uint64_t count = m_paths ? m_paths->count() : 0;
    NResult result = writer.writeVarint(int64_t(count));
    for (uint64_t i = 0; result.ok() && i < count; ++i)
        result = writeString(writer, NCast<NString>(m_paths->objectAtIndexNoRetain(i)));
    return result;
}

QVPFileMessage_Empty::QVPFileMessage_Empty(uint8_t code, int64_t id)
    : QVPFileRecord(id)
    , m_code(code)
{
}

NResult QVPFileMessage_Empty::decode(NByteReader&)
{
    return NResult { kNResultOK };
}

NResult QVPFileMessage_Empty::encode(NWriteByteBuffer&)
{
    return NResult { kNResultOK };
}

QVPFileMessage_CreateItem::~QVPFileMessage_CreateItem() = default;

NResult QVPFileMessage_CreateItem::decode(NByteReader& reader)
{
    uint8_t kind = 0;
    NResult result = readByte(reader, kind);
    if (result.ok())
        result = readString(reader, m_name);
    if (result.failed())
        return result;
    m_kind = kind;
    if (m_kind == kQVPFileCreateFile) {
        result = readVarint(reader, m_size);
        if (result.ok() && m_size < 0)
            result = NResult { kNResultInsufficientData };
    } else if (m_kind == kQVPFileCreateLink) {
        result = readString(reader, m_linkTarget);
    }
    if (result.failed())
        return result;
    int64_t count = 0;
    result = readVarint(reader, count);
    if (result.failed())
        return result;
    if (count < 0 || uint64_t(count) > fileRecordsLeft(reader))
        return NResult { kNResultInsufficientData };
    NByteReader inner { reader.m_data + reader.m_position, uint64_t(count), 0 };
    reader.m_position += uint64_t(count);
    return decodeAttributes(inner, m_attributes);
}

NResult QVPFileMessage_CreateItem::encode(NWriteByteBuffer& writer)
{
    NResult result = writeByte(writer, uint8_t(m_kind));
    if (result.ok())
        result = writeString(writer, m_name);
    if (result.ok() && m_kind == kQVPFileCreateFile)
        result = writer.writeVarint(m_size);
    if (result.ok() && m_kind == kQVPFileCreateLink)
        result = writeString(writer, m_linkTarget);
    if (result.failed())
        return result;
    NWriteByteBuffer attributes;
    result = encodeAttributes(attributes, m_attributes);
    if (result.ok())
        result = writer.writeVarint(int64_t(attributes.length()));
    if (result.ok())
        result = writer.writeBytes(attributes.bytes(), attributes.length());
    return result;
}

NResult QVPFileMessage_FileData::decode(NByteReader& reader)
{
    int64_t count = 0;
    NResult result = readVarint(reader, count);
    if (result.failed())
        return result;
    if (count < 0 || uint64_t(count) > fileRecordsLeft(reader))
        return NResult { kNResultInsufficientData };
    m_data = reader.m_data + reader.m_position;
    m_length = uint64_t(count);
    reader.m_position += m_length;
    return result;
}

NResult QVPFileMessage_FileData::encode(NWriteByteBuffer& writer)
{
    return writeBlob(writer, m_data, m_length);
}
