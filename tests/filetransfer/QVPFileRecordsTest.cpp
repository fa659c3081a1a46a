#include "filetransfer/QVPFileRecords.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/system/NFileManager.h"
#include "tests/filetransfer/FileServerTestSupport.h"
#include "tests/support/NLogCapture.h"

using namespace filerecordtest;

namespace {

// Decodes `body` (the bytes after code and id) into a fresh record.
template<typename Record>
int32_t decodeBody(Record& record, const Bytes& body)
{
    NByteReader reader { body.data(), body.size(), 0 };
    return record.decode(reader).m_code;
}

template<typename Record>
Bytes bodyOf(Record& record)
{
    NWriteByteBuffer writer;
    EXPECT_EQ(record.encode(writer).m_code, 0);
    return Bytes(writer.bytes(), writer.bytes() + writer.length());
}

TEST(QVPFileRecords, BodiesOnTheWire)
{
    // Each record encoded by hand from the field tables, then decoded back
    // into a record that encodes to the same bytes.
    struct Case {
        const char* name;
        std::function<std::unique_ptr<QVPFileRecord>()> make;
        const char* hex;
    };
    const Case cases[] = {
        { "status with message and path",
            [] {
                auto r = std::make_unique<QVPFileMessage_Status>(5, -4, utf8("/a").get());
                r->m_message = utf8("no");
                return r;
            },
            "03 0a 07 06 04 6e 6f 04 2f 61" },
        { "status with path only",
            [] { return std::make_unique<QVPFileMessage_Status>(1, 0, utf8("/x").get()); }, "03 02 00 04 04 2f 78" },
        { "status bare", [] { return std::make_unique<QVPFileMessage_Status>(2, -6, nullptr); }, "03 04 0b 00" },
        { "open file",
            [] {
                auto r = std::make_unique<QVPFileMessage_OpenFile>(3);
                r->m_createMode = 1;
                r->m_access = 2;
                r->m_path = utf8("/f");
                return r;
            },
            "0a 06 01 02 04 2f 66" },
        { "open file reply",
            [] {
                auto r = std::make_unique<QVPFileMessage_OpenFileReply>(3);
                r->m_handle = 7;
                r->m_size = 300;
                return r;
            },
            "0b 06 00 00 00 00 07 00 00 00 d8 04" },
        { "read file",
            [] {
                auto r = std::make_unique<QVPFileMessage_ReadFile>(-1);
                r->m_handle = 1;
                r->m_offset = 64;
                r->m_count = 4294967295;
                return r;
            },
            "0c 01 01 00 00 00 80 01 fe ff ff ff 1f" },
        { "write file reply",
            [] {
                auto r = std::make_unique<QVPFileMessage_WriteFileReply>(9);
                r->m_status = -11;
                return r;
            },
            "0f 12 f5 ff ff ff 00" },
        { "read dir",
            [] {
                auto r = std::make_unique<QVPFileMessage_ReadDir>(4);
                r->m_handle = 2;
                r->m_maxCount = 100;
                return r;
            },
            "20 08 02 00 00 00 c8 01" },
        { "create dir",
            [] {
                auto r = std::make_unique<QVPFileMessage_CreateDir>(1);
                r->m_path = utf8("/d");
                r->m_createIntermediates = true;
                return r;
            },
            "24 02 04 2f 64 01" },
        { "move",
            [] {
                auto r = std::make_unique<QVPFileMessage_Move>(1);
                r->m_source = utf8("/a");
                r->m_destination = utf8("/b");
                return r;
            },
            "2a 02 04 2f 61 04 2f 62" },
        { "path stats reply",
            [] {
                auto r = std::make_unique<QVPFileMessage_PathStatsReply>(1);
                r->m_stats = { 30, 2, 0, 1, 3 };
                r->m_finished = 1;
                return r;
            },
            "2c 02 3c 04 00 02 06 02" },
        { "level up", [] { return std::make_unique<QVPFileMessage_Empty>(kQVPFileMessage_LevelUp, 8); }, "44 10" },
        { "session finish", [] { return std::make_unique<QVPFileMessage_Empty>(kQVPFileMessage_SessionFinish, 8); },
            "3e 10" },
        { "file data",
            [] {
                auto r = std::make_unique<QVPFileMessage_FileData>(8);
                static const uint8_t bytes[] = { 1, 2, 3 };
                r->m_data = bytes;
                r->m_length = 3;
                return r;
            },
            "43 10 06 01 02 03" },
        { "start send",
            [] {
                auto r = std::make_unique<QVPFileMessage_StartSend>(8);
                NMutableArray::create(r->m_paths);
                r->m_paths->addObject(utf8("/a"));
                r->m_paths->addObject(utf8("/bc"));
                return r;
            },
            "3d 10 04 04 2f 61 06 2f 62 63" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QVPFileRecord> record = c.make();
        Bytes bytes = recordBytes(*record);
        EXPECT_EQ(hexOf(bytes), c.hex);

        std::unique_ptr<QVPFileRecord> decoded = c.make();
        NByteReader reader { bytes.data(), bytes.size(), 1 };
        int64_t id = 0;
        ASSERT_EQ(reader.readVarint(&id).m_code, 0);
        EXPECT_EQ(id, record->m_id);
        // Decode into the same class and write again: nothing is lost.
        decoded->m_id = id;
        ASSERT_EQ(decoded->decode(reader).m_code, 0);
        EXPECT_EQ(reader.m_position, reader.m_length);
        EXPECT_EQ(hexOf(recordBytes(*decoded)), c.hex);
    }
}

TEST(QVPFileRecords, HelloReplyListsTheServedCodes)
{
    QVPFileMessage_HelloReply reply(1);
    std::memcpy(reply.m_codes, kQVPFileServedCodes, sizeof(kQVPFileServedCodes));
    reply.m_codeCount = 19;
    reply.m_separator = 47;
    EXPECT_EQ(hexOf(recordBytes(reply)),
        "02 02 01 00 00 00 26 14 18 1c 24 3c 40 44 48 50 54 64 78 7a 80 01 7c 82 01 84 01 86 01 88 01 5e");

    // The separator is optional when reading.
    QVPFileMessage_HelloReply shorter;
    EXPECT_EQ(decodeBody(shorter, hexBytes("01 00 00 00 04 14 18")), 0);
    EXPECT_EQ(shorter.m_codeCount, 2u);
    EXPECT_EQ(shorter.m_separator, 0);
    // A count the record cannot hold.
    QVPFileMessage_HelloReply tooMany;
    EXPECT_EQ(decodeBody(tooMany, hexBytes("01 00 00 00 fe ff ff ff 0f 14")), kNResultInsufficientData);
}

TEST(QVPFileRecords, StatusMasksAndStrings)
{
    struct Case {
        const char* body;
        int32_t result;
        int32_t status;
        const char* message;
        const char* path;
    };
    const Case cases[] = {
        { "07 00", 0, -4, "<none>", "<none>" },             // mask 0: neither string
        { "07 04 04 2f 61", 0, -4, "<none>", "/a" },        // mask 2: the path only
        { "07 02 04 68 69", 0, -4, "hi", "<none>" },        // mask 1: the message only
        { "07 06 00 04 2f 61", 0, -4, "<none>", "/a" },     // a count of 0 is no string
        { "07 06 01 04 2f 61", 0, -4, "<none>", "/a" },     // a negative count too
        { "07 04 08 2f 61", kNResultInsufficientData, -4, "<none>", "<none>" }, // cut string
        { "07", kNResultInsufficientData, -4, "<none>", "<none>" },
        { "ff ff ff ff ff ff ff ff ff ff 01", kNResultInsufficientData, 0, "<none>", "<none>" }, // 11-byte varint
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        QVPFileMessage_Status status;
        EXPECT_EQ(decodeBody(status, hexBytes(c.body)), c.result);
        if (c.result != 0)
            continue;
        EXPECT_EQ(status.m_status, c.status);
        EXPECT_EQ(textOf(status.m_message), c.message);
        EXPECT_EQ(textOf(status.m_path), c.path);
    }
}

TEST(QVPFileRecords, BoundsOfCountsAndVarints)
{
    struct Case {
        const char* name;
        std::function<int32_t(const Bytes&)> decode;
        const char* body;
        int32_t result;
    };
    auto fileData = [](const Bytes& b) {
        QVPFileMessage_FileData r;
        return decodeBody(r, b);
    };
    auto writeFile = [](const Bytes& b) {
        QVPFileMessage_WriteFile r;
        return decodeBody(r, b);
    };
    auto readFile = [](const Bytes& b) {
        QVPFileMessage_ReadFile r;
        return decodeBody(r, b);
    };
    auto readDir = [](const Bytes& b) {
        QVPFileMessage_ReadDir r;
        return decodeBody(r, b);
    };
    auto createItem = [](const Bytes& b) {
        QVPFileMessage_CreateItem r;
        return decodeBody(r, b);
    };
    const Case cases[] = {
        { "file data count past the end", fileData, "08 01 02 03", kNResultInsufficientData },
        { "file data count below zero", fileData, "03 01", kNResultInsufficientData },
        { "file data exact", fileData, "06 01 02 03", 0 },
        { "write file blob past the end", writeFile, "01 00 00 00 00 0a 01", kNResultInsufficientData },
        { "write file negative offset", writeFile, "01 00 00 00 01 00", kNResultOverflow },
        { "read file negative count", readFile, "01 00 00 00 00 01", kNResultOverflow },
        { "read file handle cut", readFile, "01 00 00", kNResultInsufficientData },
        { "read file 11-byte varint", readFile, "01 00 00 00 ff ff ff ff ff ff ff ff ff ff 01 00",
            kNResultInsufficientData },
        { "read dir count 2^32", readDir, "01 00 00 00 80 80 80 80 20", kNResultOverflow },
        { "read dir count below zero", readDir, "01 00 00 00 01", kNResultOverflow },
        { "create item size below zero", createItem, "00 04 61 62 01 00", kNResultInsufficientData },
        { "create item attributes past the end", createItem, "00 04 61 62 02 0a 00", kNResultInsufficientData },
        { "create item attribute count below zero", createItem, "02 04 61 62 01", kNResultInsufficientData },
        { "create item date cut inside its count", createItem, "02 04 61 62 02 02 b8", kNResultInsufficientData },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.decode(hexBytes(c.body)), c.result);
    }
}

TEST(QVPFileRecords, AttributeRecords)
{
    // 2001-01-01 00:00:01.5 UTC is 1500 ms; permissions 0644.
    NSmartPtr<NMutableDictionary> attributes;
    NMutableDictionary::create(attributes);
    NSmartPtr<NDate> date;
    NDate::withTimeIntervalSinceReferenceDate(1.5, date);
    attributes->setObjectForKey(date, kNFileManagerFileCreationDate);
    NSmartPtr<NNumber> permissions;
    NNumber::withUnsignedInt(0644, permissions);
    attributes->setObjectForKey(permissions, kNFilePosixPermissions);

    NWriteByteBuffer writer;
    ASSERT_EQ(QVPFileCoding::encodeAttributes(writer, attributes).m_code, 0);
    EXPECT_EQ(hexOf(writer.bytes(), writer.length()), "42 b8 17 c8 06"); // mask 33, 1500, 420

    NByteReader reader { writer.bytes(), writer.length(), 0 };
    NSmartPtr<NMutableDictionary> decoded;
    ASSERT_EQ(QVPFileCoding::decodeAttributes(reader, decoded).m_code, 0);
    NSmartPtr<NDate> back;
    decoded->getDate(kNFileManagerFileCreationDate, back);
    ASSERT_TRUE(back);
    EXPECT_DOUBLE_EQ(back->timeIntervalSinceReferenceDate(), 1.5);
    EXPECT_EQ(decoded->int64ForKey(kNFilePosixPermissions), 0644);

    // Every date bit in bit order, before 2001 too (truncated toward zero).
    struct Case {
        NString* key;
        double seconds;
        const char* hex;
    };
    const Case dates[] = {
        { kNFileManagerFileModificationDate, -0.0015, "04 01" },      // -1.5 ms -> -1
        { kNFileManagerAttributeModificationDate, 0.0, "08 00" },
        { kNFileManagerAccessDate, 86400.25, "10 f4 f3 b2 52" },
        { kNFileManagerBackupDate, 1.0, "20 d0 0f" },
    };
    for (const Case& c : dates) {
        SCOPED_TRACE(c.hex);
        NSmartPtr<NMutableDictionary> one;
        NMutableDictionary::create(one);
        NSmartPtr<NDate> when;
        NDate::withTimeIntervalSinceReferenceDate(c.seconds, when);
        one->setObjectForKey(when, c.key);
        NWriteByteBuffer out;
        ASSERT_EQ(QVPFileCoding::encodeAttributes(out, one).m_code, 0);
        EXPECT_EQ(hexOf(out.bytes(), out.length()), c.hex);
    }

    // A date read from a record is written back to the same millisecond,
    // centuries and millennia away from 2001 too (550 and 10,000 years on,
    // 550 years before).
    for (int64_t millis : { int64_t(123456789123), int64_t(-987654321987), int64_t(1), int64_t(999),
             int64_t(17356000000002), int64_t(34712000000004), int64_t(315569520000002),
             int64_t(-17355999999996), int64_t(-315569519999999) }) {
        NWriteByteBuffer in;
        ASSERT_EQ(in.writeVarint(kQVPFileAttrAccessDate).m_code, 0);
        ASSERT_EQ(in.writeVarint(millis).m_code, 0);
        NByteReader dateReader { in.bytes(), in.length(), 0 };
        NSmartPtr<NMutableDictionary> read;
        ASSERT_EQ(QVPFileCoding::decodeAttributes(dateReader, read).m_code, 0);
        NWriteByteBuffer out;
        ASSERT_EQ(QVPFileCoding::encodeAttributes(out, read).m_code, 0);
        EXPECT_EQ(hexOf(out.bytes(), out.length()), hexOf(in.bytes(), in.length())) << millis;
    }

    // A file's date of whole milliseconds, as the file system gives it
    // (seconds and nanoseconds since 1970), is written as those
    // milliseconds, far from 1970 too.
    struct FileDate {
        int64_t seconds;
        int64_t nanoseconds;
        int64_t millis;
    };
    const FileDate fileDates[] = {
        { 18334307200, 2000000, 17356000000002 },
        { 316547827200, 1000000, 315569520000001 },
        { -16377692800, 9000000, -17355999999991 },
        { 978307201, 999999000, 1999 },
    };
    for (const FileDate& c : fileDates) {
        SCOPED_TRACE(c.millis);
        NSmartPtr<NMutableDictionary> one;
        NMutableDictionary::create(one);
        NSmartPtr<NDate> when;
        NDate::withTimeIntervalSince1970(double(c.seconds) + double(c.nanoseconds) / 1e9, when);
        one->setObjectForKey(when, kNFileManagerFileModificationDate);
        NWriteByteBuffer out;
        ASSERT_EQ(QVPFileCoding::encodeAttributes(out, one).m_code, 0);
        NWriteByteBuffer want;
        ASSERT_EQ(want.writeVarint(kQVPFileAttrModificationDate).m_code, 0);
        ASSERT_EQ(want.writeVarint(c.millis).m_code, 0);
        EXPECT_EQ(hexOf(out.bytes(), out.length()), hexOf(want.bytes(), want.length()));
    }

    // Permissions 0 are never written; no dictionary is mask 0.
    NSmartPtr<NMutableDictionary> zero;
    NMutableDictionary::create(zero);
    NSmartPtr<NNumber> none;
    NNumber::withUnsignedInt(0, none);
    zero->setObjectForKey(none, kNFilePosixPermissions);
    NWriteByteBuffer empty;
    ASSERT_EQ(QVPFileCoding::encodeAttributes(empty, zero).m_code, 0);
    EXPECT_EQ(hexOf(empty.bytes(), empty.length()), "00");
}

TEST(QVPFileRecords, CreateItemKinds)
{
    struct Case {
        int32_t kind;
        const char* hex;
    };
    const Case cases[] = {
        { kQVPFileCreateFile, "42 0e 00 04 61 62 c8 01 06 04 b8 17" },
        { kQVPFileCreateLink, "42 0e 01 04 61 62 04 2f 74 06 04 b8 17" },
        { kQVPFileCreateFolder, "42 0e 02 04 61 62 06 04 b8 17" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        QVPFileMessage_CreateItem item(7);
        item.m_kind = c.kind;
        item.m_name = utf8("ab");
        item.m_size = 100;
        item.m_linkTarget = utf8("/t");
        NMutableDictionary::create(item.m_attributes);
        NSmartPtr<NDate> date;
        NDate::withTimeIntervalSinceReferenceDate(1.5, date);
        item.m_attributes->setObjectForKey(date, kNFileManagerFileModificationDate);
        Bytes bytes = recordBytes(item);
        // The attribute record: mask 2 (a date of modification), 1500 ms.
        EXPECT_EQ(hexOf(bytes), c.hex);

        QVPFileMessage_CreateItem back;
        NByteReader reader { bytes.data(), bytes.size(), 2 };
        ASSERT_EQ(back.decode(reader).m_code, 0);
        EXPECT_EQ(back.m_kind, c.kind);
        EXPECT_EQ(textOf(back.m_name), "ab");
        EXPECT_EQ(back.m_size, c.kind == kQVPFileCreateFile ? 100 : 0);
        EXPECT_EQ(textOf(back.m_linkTarget), c.kind == kQVPFileCreateLink ? "/t" : "<none>");
        NSmartPtr<NDate> when;
        back.m_attributes->getDate(kNFileManagerFileModificationDate, when);
        ASSERT_TRUE(when);
        EXPECT_DOUBLE_EQ(when->timeIntervalSinceReferenceDate(), 1.5);
    }
}

TEST(QVPFileRecords, ShareListEntries)
{
    QVPFileMessage_ShareList list(3);
    list.m_entries.push_back({ utf8("Home"), utf8("/home/u"), 27, utf8("/home/u/") });
    list.m_entries.push_back({ utf8("/"), utf8("/"), 7, utf8("/") });
    Bytes bytes = recordBytes(list);
    EXPECT_EQ(hexOf(bytes),
        "33 06 04 "
        "34 08 48 6f 6d 65 0e 2f 68 6f 6d 65 2f 75 1b 00 00 00 10 2f 68 6f 6d 65 2f 75 2f "
        "14 02 2f 02 2f 07 00 00 00 02 2f");

    // An entry with bytes after its last string: they are skipped.
    Bytes body = hexBytes("04 1a 02 41 02 2f 03 00 00 00 02 2f ee ee ee 14 02 42 02 2f 01 00 00 00 02 2f");
    QVPFileMessage_ShareList decoded;
    ASSERT_EQ(decodeBody(decoded, body), 0);
    ASSERT_EQ(decoded.m_entries.size(), 2u);
    EXPECT_EQ(textOf(decoded.m_entries[0].displayName), "A");
    EXPECT_EQ(decoded.m_entries[0].flags, 3);
    EXPECT_EQ(textOf(decoded.m_entries[1].displayName), "B");
    EXPECT_EQ(textOf(decoded.m_entries[1].path), "/");

    // An entry count past its bytes, and an entry whose count runs past the record.
    QVPFileMessage_ShareList cut;
    EXPECT_EQ(decodeBody(cut, hexBytes("04 1a 02 41")), kNResultInsufficientData);
}

TEST(QVPFileRecords, StartSendStopsAtTheFirstBadString)
{
    QVPFileMessage_StartSend send;
    ASSERT_EQ(decodeBody(send, hexBytes("06 04 2f 61 08 2f 62")), 0);
    ASSERT_TRUE(send.m_paths);
    EXPECT_EQ(send.m_paths->count(), 1u);
}

// A source whose count is 0 or below names no path: the record is refused
// whole, wherever that source stands in the list.
TEST(QVPFileRecords, StartSendWithAnEmptyPathIsRefused)
{
    const char* bodies[] = { "02 00", "04 04 2f 61 00", "04 01 04 2f 61", "02 03" };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        NLogCapture log;
        QVPFileMessage_StartSend send;
        EXPECT_EQ(decodeBody(send, hexBytes(body)), kNResultInvalidArguments);
        ASSERT_TRUE(send.m_paths);
        EXPECT_EQ(send.m_paths->count(), 0u);
        EXPECT_TRUE(log.contains("names no path, refused"));
    }
}

TEST(QVPFileRecords, ItemKindsOfFileTypes)
{
    struct Case {
        NString* type;
        uint8_t kind;
    };
    const Case cases[] = {
        { kNFileManagerFileTypeDirectory, 1 }, { kNFileManagerFileTypeRegular, 2 },
        { kNFileManagerFileTypeSymbolicLink, 3 }, { kNFileManagerFileTypeSocket, 4 },
        { kNFileManagerFileTypeCharacterSpecial, 5 }, { kNFileManagerFileTypeBlockSpecial, 6 },
        { kNFileManagerFileTypeFIFO, 7 }, { kNFileManagerFileTypeUnknown, 0 }, { nullptr, 0 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(QVPFileCoding::itemKindOfFileType(c.type), c.kind) << textOf(c.type);
}

} // namespace
