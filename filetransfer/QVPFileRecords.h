#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/text/NString.h"

struct NByteReader;
class NArray;
class NDictionary;
class NWriteByteBuffer;

// The records of the file channel. Each channel message on it is one
// record: a code byte, a zig-zag varint id (a request id the answer echoes,
// or a transfer session's id), then the body of that kind, its fields in a
// fixed order. Multi-byte integers are little-endian.
//
// Every length and count read from a record is bounded by the bytes the
// record holds: a field that runs past the end, a negative count and a
// varint longer than ten bytes fail with -10 (a uvarint below 0 and a
// varint32 outside 0 to 2^32-1 with -4). Bytes after a body are ignored.

enum QVPFileMessageCode : uint8_t {
    kQVPFileMessage_Hello = 1,
    kQVPFileMessage_HelloReply = 2,
    kQVPFileMessage_Status = 3,
    kQVPFileMessage_OpenFile = 10,
    kQVPFileMessage_OpenFileReply = 11,
    kQVPFileMessage_ReadFile = 12,
    kQVPFileMessage_ReadFileReply = 13,
    kQVPFileMessage_WriteFile = 14,
    kQVPFileMessage_WriteFileReply = 15,
    kQVPFileMessage_CloseFile = 18,
    kQVPFileMessage_GetIcon = 19,
    kQVPFileMessage_IconReply = 20,
    kQVPFileMessage_OpenDir = 30,
    kQVPFileMessage_OpenDirReply = 31,
    kQVPFileMessage_ReadDir = 32,
    kQVPFileMessage_ReadDirReply = 33,
    kQVPFileMessage_CloseDir = 34,
    kQVPFileMessage_CreateDir = 36,
    kQVPFileMessage_Delete = 40,
    kQVPFileMessage_Move = 42,
    kQVPFileMessage_PathStats = 43,
    kQVPFileMessage_PathStatsReply = 44,
    kQVPFileMessage_ListShares = 50,
    kQVPFileMessage_ShareList = 51,
    kQVPFileMessage_StartReceive = 60,
    kQVPFileMessage_StartSend = 61,
    kQVPFileMessage_SessionFinish = 62,
    kQVPFileMessage_CancelSession = 64,
    kQVPFileMessage_SessionStats = 65,
    kQVPFileMessage_CreateItem = 66,
    kQVPFileMessage_FileData = 67,
    kQVPFileMessage_LevelUp = 68,
};

// The status of answers and of status records.
enum QVPFileStatus : int32_t {
    QVPFileStatusOK = 0,
    QVPFileStatusFail = -1,
    QVPFileStatusEOF = -2,
    QVPFileStatusBadHandle = -3,
    QVPFileStatusAccessDenied = -4,
    QVPFileStatusInvalidArguments = -5,
    QVPFileStatusUnknownMessage = -6,
    QVPFileStatusNotImplemented = -7,
    QVPFileStatusExists = -8,
    QVPFileStatusNoSuchFile = -9,
    QVPFileStatusQuotaExceeded = -10,
    QVPFileStatusNoSpace = -11,
    QVPFileStatusNotFound = -12,
    QVPFileStatusCancelled = -14,
};

// The record codes the host accepts, in the order of the hello answer.
extern const uint8_t kQVPFileServedCodes[19];
// The path separator the hello answer names ("/").
constexpr int64_t kQVPFilePathSeparator = 47;

// Flags of a directory entry.
enum : int64_t {
    kQVPFileEntryRegular = 1,
    kQVPFileEntryHidden = 2,
    kQVPFileEntryLinkTarget = 4,
    kQVPFileEntryCreationTime = 32,
    kQVPFileEntryModificationTime = 64,
};

// Kinds of items in directory entries.
enum QVPFileItemKind : uint8_t {
    QVPFileItemOther = 0,
    QVPFileItemDirectory = 1,
    QVPFileItemRegular = 2,
    QVPFileItemSymbolicLink = 3,
    QVPFileItemSocket = 4,
    QVPFileItemCharacterDevice = 5,
    QVPFileItemBlockDevice = 6,
    QVPFileItemFIFO = 7,
};

// Flags of a share.
enum : int32_t {
    kQVPFileShareReadable = 1,
    kQVPFileShareWritable = 2,
    kQVPFileShareDrive = 4,
    kQVPFileShareStandardFolder = 8,
    kQVPFileShareHome = 16,
    kQVPFileShareDesktop = 32,
    kQVPFileShareDocuments = 64,
    kQVPFileShareDownloads = 128,
    kQVPFileShareMusic = 256,
    kQVPFileSharePictures = 512,
    kQVPFileShareMovies = 1024,
    kQVPFileShareVolumes = 2048,
};

// Bits of an attribute record.
enum : int64_t {
    kQVPFileAttrCreationDate = 1,
    kQVPFileAttrModificationDate = 2,
    kQVPFileAttrAttributeModificationDate = 4,
    kQVPFileAttrAccessDate = 8,
    kQVPFileAttrBackupDate = 16,
    kQVPFileAttrPermissions = 32,
};

// Kinds of items a transfer session creates.
enum : int32_t {
    kQVPFileCreateFile = 0,
    kQVPFileCreateLink = 1,
    kQVPFileCreateFolder = 2,
};

// The primitive fields. The readers move the position only as far as they
// read; a failure leaves the record unusable anyway.
namespace QVPFileCoding {
NResult readInt32(NByteReader& reader, int32_t& out);
NResult readByte(NByteReader& reader, uint8_t& out);
NResult readVarint(NByteReader& reader, int64_t& out);
NResult readUVarint(NByteReader& reader, int64_t& out);
NResult readVarint32(NByteReader& reader, uint32_t& out);
// A count of 0 or less gives no string; -1 for bytes that are not UTF-8.
NResult readString(NByteReader& reader, NSmartPtr<NString>& out);
// A uvarint count and the bytes; `out` points into the record.
NResult readBlob(NByteReader& reader, const uint8_t*& out, uint64_t& length);

NResult writeInt32(NWriteByteBuffer& writer, int32_t value);
NResult writeByte(NWriteByteBuffer& writer, uint8_t value);
NResult writeString(NWriteByteBuffer& writer, NString* string);
NResult writeBlob(NWriteByteBuffer& writer, const uint8_t* bytes, uint64_t length);

// The attribute record from an attributes dictionary (dates under their
// file-manager keys, permissions under kNFilePosixPermissions), and back.
NResult encodeAttributes(NWriteByteBuffer& writer, NDictionary* attributes);
NResult decodeAttributes(NByteReader& reader, NSmartPtr<NMutableDictionary>& out);

// The item kind of a file-manager type value (kNFileManagerFileType...).
uint8_t itemKindOfFileType(NString* type);
} // namespace QVPFileCoding

// The five counters of a statistics answer, in wire order.
struct QVPFileStatsFields {
    int64_t totalBytes = 0;
    int64_t files = 0;
    int64_t forks = 0;
    int64_t folders = 0;
    int64_t links = 0;

    NResult decode(NByteReader& reader);
    NResult encode(NWriteByteBuffer& writer) const;
};

// The base of the record classes. Not reference counted: records live on
// the stack of the code that reads or writes them.
class QVPFileRecord {
public:
    explicit QVPFileRecord(int64_t id = 0)
        : m_id(id)
    {
    }
    virtual ~QVPFileRecord() = default;

    // Reads the body from a reader positioned after the id.
    virtual NResult decode(NByteReader& reader) = 0;
    virtual NResult encode(NWriteByteBuffer& writer) = 0;
    virtual uint8_t code() const = 0;

    // The whole record: code byte, id, body.
    NResult write(NWriteByteBuffer& writer);

    int64_t m_id;
};

class QVPFileMessage_Status : public QVPFileRecord {
public:
    using QVPFileRecord::QVPFileRecord;
    QVPFileMessage_Status(int64_t id, int32_t status, NString* path);
    ~QVPFileMessage_Status() override;
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) override;
    uint8_t code() const override { return kQVPFileMessage_Status; }

    int32_t m_status = 0;
    NSmartPtr<NString> m_message;
    NSmartPtr<NString> m_path;
};

class QVPFileMessage_HelloReply : public QVPFileRecord {
public:
    using QVPFileRecord::QVPFileRecord;
    ~QVPFileMessage_HelloReply() override;
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) override;
    uint8_t code() const override { return kQVPFileMessage_HelloReply; }

    int32_t m_version = 1;
    // Each code is truncated to a byte when decoded.
    uint8_t m_codes[256] = {};
    uint32_t m_codeCount = 0;
    // 0 when the record ends after the list.
    uint16_t m_separator = 0;
};

class QVPFileMessage_OpenFile : public QVPFileRecord {
public:
    using QVPFileRecord::QVPFileRecord;
    ~QVPFileMessage_OpenFile() override;
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) override;
    uint8_t code() const override { return kQVPFileMessage_OpenFile; }

    uint8_t m_createMode = 0;
    uint8_t m_access = 0;
    NSmartPtr<NString> m_path;
};

class QVPFileMessage_OpenFileReply : public QVPFileRecord {
public:
    using QVPFileRecord::QVPFileRecord;
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) override;
    uint8_t code() const override { return kQVPFileMessage_OpenFileReply; }

    int32_t m_status = 0;
    int32_t m_handle = 0;
    int64_t m_size = 0;
};

class QVPFileMessage_ReadFile : public QVPFileRecord {
public:
    using QVPFileRecord::QVPFileRecord;
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) override;
    uint8_t code() const override { return kQVPFileMessage_ReadFile; }

    int32_t m_handle = 0;
    int64_t m_offset = 0;
    // Used as an unsigned 32-bit count.
    int64_t m_count = 0;
};

class QVPFileMessage_ReadFileReply : public QVPFileRecord {
public:
    using QVPFileRecord::QVPFileRecord;
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) override;
    uint8_t code() const override { return kQVPFileMessage_ReadFileReply; }

    int32_t m_status = 0;
    // Points into the decoded record, or at the caller's buffer.
    const uint8_t* m_data = nullptr;
    uint64_t m_length = 0;
};

class QVPFileMessage_WriteFile : public QVPFileRecord {
public:
    using QVPFileRecord::QVPFileRecord;
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) override;
    uint8_t code() const override { return kQVPFileMessage_WriteFile; }

    int32_t m_handle = 0;
    int64_t m_offset = 0;
    const uint8_t* m_data = nullptr;
    uint64_t m_length = 0;
};

class QVPFileMessage_WriteFileReply : public QVPFileRecord {
public:
    using QVPFileRecord::QVPFileRecord;
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) override;
    uint8_t code() const override { return kQVPFileMessage_WriteFileReply; }

    int32_t m_status = 0;
    int64_t m_count = 0;
};

// One path: OpenDir, Delete, PathStats, GetIcon and StartReceive.
class QVPFileMessage_Path : public QVPFileRecord {
public:
    QVPFileMessage_Path(uint8_t code, int64_t id = 0);
    ~QVPFileMessage_Path() override;
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) override;
    uint8_t code() const override { return m_code; }

    NSmartPtr<NString> m_path;

private:
    uint8_t m_code;
};

class QVPFileMessage_Move : public QVPFileRecord {
public:
    using QVPFileRecord::QVPFileRecord;
    ~QVPFileMessage_Move() override;
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) override;
    uint8_t code() const override { return kQVPFileMessage_Move; }

    NSmartPtr<NString> m_source;
    NSmartPtr<NString> m_destination;
};

class QVPFileMessage_CreateDir : public QVPFileRecord {
public:
    using QVPFileRecord::QVPFileRecord;
    ~QVPFileMessage_CreateDir() override;
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) override;
    uint8_t code() const override { return kQVPFileMessage_CreateDir; }

    NSmartPtr<NString> m_path;
    bool m_createIntermediates = false;
};

class QVPFileMessage_ReadDir : public QVPFileRecord {
public:
    using QVPFileRecord::QVPFileRecord;
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) override;
    uint8_t code() const override { return kQVPFileMessage_ReadDir; }

    int32_t m_handle = 0;
    uint32_t m_maxCount = 0;
};

class QVPFileMessage_PathStatsReply : public QVPFileRecord {
public:
    using QVPFileRecord::QVPFileRecord;
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) override;
    uint8_t code() const override { return kQVPFileMessage_PathStatsReply; }

    QVPFileStatsFields m_stats;
    uint8_t m_finished = 0;
};

// One entry of the share list.
struct QVPFileShareEntry {
    NSmartPtr<NString> displayName;
    NSmartPtr<NString> normalizedPath;
    int32_t flags = 0;
    NSmartPtr<NString> path;
};

class QVPFileMessage_ShareList : public QVPFileRecord {
public:
    using QVPFileRecord::QVPFileRecord;
    ~QVPFileMessage_ShareList() override;
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) override;
    uint8_t code() const override { return kQVPFileMessage_ShareList; }

    std::vector<QVPFileShareEntry> m_entries;
};

class QVPFileMessage_StartSend : public QVPFileRecord {
public:
    using QVPFileRecord::QVPFileRecord;
    ~QVPFileMessage_StartSend() override;
    // Stops at the first string that fails to read; the paths read before
    // it stay.
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) override;
    uint8_t code() const override { return kQVPFileMessage_StartSend; }

    NSmartPtr<NMutableArray> m_paths;
};

// SessionFinish and LevelUp: empty bodies.
class QVPFileMessage_Empty : public QVPFileRecord {
public:
    QVPFileMessage_Empty(uint8_t code, int64_t id = 0);
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) override;
    uint8_t code() const override { return m_code; }

private:
    uint8_t m_code;
};

class QVPFileMessage_SessionStats : public QVPFileRecord {
public:
    using QVPFileRecord::QVPFileRecord;
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) override;
    uint8_t code() const override { return kQVPFileMessage_SessionStats; }

    QVPFileStatsFields m_stats;
};

class QVPFileMessage_CreateItem : public QVPFileRecord {
public:
    using QVPFileRecord::QVPFileRecord;
    ~QVPFileMessage_CreateItem() override;
    // A kind outside 0 to 2 carries no kind-specific field; a size below 0
    // fails with -10.
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) override;
    uint8_t code() const override { return kQVPFileMessage_CreateItem; }

    int32_t m_kind = 0;
    NSmartPtr<NString> m_name;
    NSmartPtr<NString> m_linkTarget;
    int64_t m_size = 0;
    NSmartPtr<NMutableDictionary> m_attributes;
};

class QVPFileMessage_FileData : public QVPFileRecord {
public:
    using QVPFileRecord::QVPFileRecord;
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) override;
    uint8_t code() const override { return kQVPFileMessage_FileData; }

    const uint8_t* m_data = nullptr;
    uint64_t m_length = 0;
};
