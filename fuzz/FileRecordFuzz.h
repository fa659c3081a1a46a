#pragma once

// The record class of each file-channel code that has a body of its own,
// shared by the targets that decode file-channel records.

#include <cstdint>
#include <memory>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "ZuShared/text/NString.h"
#include "filetransfer/QVPFileRecords.h"

// Null for the codes whose body is read in place (a handle or a value).
inline std::unique_ptr<QVPFileRecord> fuzzRecordFor(uint8_t code)
{
    switch (code) {
    case kQVPFileMessage_HelloReply:
        return std::make_unique<QVPFileMessage_HelloReply>();
    case kQVPFileMessage_Status:
        return std::make_unique<QVPFileMessage_Status>();
    case kQVPFileMessage_OpenFile:
        return std::make_unique<QVPFileMessage_OpenFile>();
    case kQVPFileMessage_OpenFileReply:
        return std::make_unique<QVPFileMessage_OpenFileReply>();
    case kQVPFileMessage_ReadFile:
        return std::make_unique<QVPFileMessage_ReadFile>();
    case kQVPFileMessage_ReadFileReply:
        return std::make_unique<QVPFileMessage_ReadFileReply>();
    case kQVPFileMessage_WriteFile:
        return std::make_unique<QVPFileMessage_WriteFile>();
    case kQVPFileMessage_WriteFileReply:
        return std::make_unique<QVPFileMessage_WriteFileReply>();
    case kQVPFileMessage_GetIcon:
    case kQVPFileMessage_OpenDir:
    case kQVPFileMessage_Delete:
    case kQVPFileMessage_PathStats:
    case kQVPFileMessage_StartReceive:
        return std::make_unique<QVPFileMessage_Path>(code);
    case kQVPFileMessage_ReadDir:
        return std::make_unique<QVPFileMessage_ReadDir>();
    case kQVPFileMessage_CreateDir:
        return std::make_unique<QVPFileMessage_CreateDir>();
    case kQVPFileMessage_Move:
        return std::make_unique<QVPFileMessage_Move>();
    case kQVPFileMessage_PathStatsReply:
        return std::make_unique<QVPFileMessage_PathStatsReply>();
    case kQVPFileMessage_ShareList:
        return std::make_unique<QVPFileMessage_ShareList>();
    case kQVPFileMessage_StartSend:
        return std::make_unique<QVPFileMessage_StartSend>();
    case kQVPFileMessage_SessionFinish:
    case kQVPFileMessage_LevelUp:
        return std::make_unique<QVPFileMessage_Empty>(code);
    case kQVPFileMessage_SessionStats:
        return std::make_unique<QVPFileMessage_SessionStats>();
    case kQVPFileMessage_CreateItem:
        return std::make_unique<QVPFileMessage_CreateItem>();
    case kQVPFileMessage_FileData:
        return std::make_unique<QVPFileMessage_FileData>();
    default:
        return nullptr;
    }
}

// The record (code, id, body) with every path and name it carries passed
// through `change` and written again; as it came when it does not decode
// whole.
template<typename Change>
std::vector<uint8_t> fuzzChangePaths(const uint8_t* bytes, size_t length, Change change)
{
    std::vector<uint8_t> raw(bytes, bytes + length);
    if (length == 0)
        return raw;
    std::unique_ptr<QVPFileRecord> record = fuzzRecordFor(bytes[0]);
    if (!record)
        return raw;
    NByteReader reader { bytes, length, 1 };
    int64_t id = 0;
    if (reader.readVarint(&id).failed() || record->decode(reader).failed() || reader.m_position != length)
        return raw;
    record->m_id = id;
    if (auto* path = dynamic_cast<QVPFileMessage_Path*>(record.get()))
        change(path->m_path);
    else if (auto* open = dynamic_cast<QVPFileMessage_OpenFile*>(record.get()))
        change(open->m_path);
    else if (auto* create = dynamic_cast<QVPFileMessage_CreateDir*>(record.get()))
        change(create->m_path);
    else if (auto* move = dynamic_cast<QVPFileMessage_Move*>(record.get())) {
        change(move->m_source);
        change(move->m_destination);
    } else if (auto* item = dynamic_cast<QVPFileMessage_CreateItem*>(record.get())) {
        change(item->m_name);
        change(item->m_linkTarget);
    } else if (auto* send = dynamic_cast<QVPFileMessage_StartSend*>(record.get())) {
        for (uint64_t i = 0; send->m_paths && i < send->m_paths->count(); ++i) {
            NSmartPtr<NString> path(NCast<NString>(send->m_paths->objectAtIndexNoRetain(i)));
            change(path);
            if (path)
                send->m_paths->replaceObjectAtIndex(i, path);
        }
    } else {
        return raw;
    }
    NWriteByteBuffer writer;
    if (record->write(writer).failed())
        return raw;
    return std::vector<uint8_t>(writer.bytes(), writer.bytes() + writer.length());
}
