#include "filetransfer/QVPFileServer.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/mac/NFileIconExtractor.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/stream/NVarint.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "ZuShared/system/NDirectoryEnumerator.h"
#include "ZuShared/system/NFileHandle.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "filetransfer/QVPFTUtils.h"
#include "filetransfer/QVPFileRecords.h"
#include "filetransfer/QVPFileServerShare.h"
#include "filetransfer/QVPFileServerTask.h"
#include "filetransfer/QVPFileServerWriteBehind.h"
#include "protocol/QVPServerParams.h"
#include "transport/MNetworkRateInfo.h"
#include "transport/QVPTransportDest.h"

#define kModule "QVPFileServer"

// Joins the channel modules' chain in QVPServerModulesRegister, by name.
N_REGISTER_CLASS_NAME(QVPFileServer);

using namespace QVPFileCoding;

namespace {

void fileServerNumber(int32_t value, NSmartPtr<NNumber>& out)
{
    NNumber::withInt(value, out);
}

// The code of a file record and, for the records that name a file or a
// listing, its handle (the first field after the id): false when the record
// is too short to tell.
bool fileRecordHandle(const uint8_t* bytes, uint64_t length, uint8_t& code, int32_t& handle)
{
    if (!length)
        return false;
    code = bytes[0];
    NByteReader reader { bytes, length, 1 };
    int64_t id = 0;
    return reader.readVarint(&id).ok() && readInt32(reader, handle).ok();
}

int32_t fileServerSeconds(NDictionary* attributes, NString* key, bool& present)
{
    NSmartPtr<NDate> date;
    if (attributes)
        attributes->getDate(key, date);
    present = date != nullptr;
    if (!date)
        return 0;
    double seconds = std::trunc(date->timeIntervalSince1970());
    if (!std::isfinite(seconds) || seconds > 2147483647.0 || seconds < -2147483648.0)
        return 0;
    return int32_t(seconds);
}

} // namespace

QVPFileServerFileEntry::QVPFileServerFileEntry(NString* path, NFileHandle* handle, QVPFileServerShare* share)
    : m_path(path)
    , m_handle(handle)
    , m_share(share)
{
}

QVPFileServerFileEntry::~QVPFileServerFileEntry() = default;

QVPFileServerDirEnum::QVPFileServerDirEnum(NString* path, NDirectoryEnumerator* enumerator)
    : m_path(path)
    , m_enumerator(enumerator)
{
}

QVPFileServerDirEnum::~QVPFileServerDirEnum() = default;

QVPFileServer::QVPFileServer()
{
    NMutableDictionary::create(m_openFiles);
    NMutableDictionary::create(m_openDirs);
    NMutableArray::create(m_pendingTasks);
    NMutableArray::create(m_runningTasks);
    NMutableArray::create(m_taskThreads);
    NMutableArray::create(m_shortTaskThreads);
    NMutableDictionary::create(m_receiveSessions);
    m_writeBehind = NMakeObject<QVPFileServerWriteBehind>();
    m_allowance = NMakeObject<QVPConnectionAllowance>();
    NFileManager::sharedInstance(m_fileManager);
    NFileIconExtractor::create(m_iconExtractor);
    if (m_iconExtractor)
        m_iconExtractor->setIconSize(32, 32);
}

QVPFileServer::~QVPFileServer()
{
    NLog(kModule, this, kNLogLevelDebug, "~QVPFileServer");
    // Its thread points at it without a reference.
    m_writeBehind->stop();
    // The files and listings still open close with the server.
    m_allowance->removeRoomListeners(this);
    m_allowance->give(QVPConnectionAllowance::Kind::OpenFiles, m_openFiles->count());
    m_allowance->give(QVPConnectionAllowance::Kind::OpenListings, m_openDirs->count());
    NSmartPtr<NMutableArray> entries;
    m_openFiles->allValues(entries);
    for (uint64_t i = 0; entries && i < entries->count(); ++i) {
        QVPFileServerFileEntry* entry = NCast<QVPFileServerFileEntry>(entries->objectAtIndexNoRetain(i));
        if (!entry || !entry->m_share || !entry->m_share->ownerAccountName())
            continue;
        NSmartPtr<NDictionary> owner;
        NDictionary::withObjectForKey(entry->m_share->ownerAccountName(), kNFileOwnerAccountName, owner);
        NResult result = m_fileManager->setAttributesOfItemAtPath(owner, entry->m_path);
        if (result.failed())
            NLog("QVPFileServerFileEntry", entry, kNLogLevelDebug, "failed to set file owner, err %d", result.m_code);
    }
}

bool QVPFileServer::acceptsChannel(int64_t channel, NData* name)
{
    NMutexLocker locker(m_mutex);
    // A started server answers on its own channel's stream and its stop
    // ends the tasks of every request it took: a second channel taken here
    // would be answered on the first one's number and lose its server
    // when either closes.
    if (m_started || !name || name->length() < 4 || std::memcmp(name->bytes(), "FILE", 4) != 0)
        return false;
    setChannel(channel);
    return true;
}

bool QVPFileServer::requiresRemoteControl()
{
    return true;
}

NResult QVPFileServer::start(QVPChannelParams* params)
{
    NMutexLocker locker(m_mutex);
    m_started = true;
    if (!m_shareProvider && params && params->m_params) {
        NSmartPtr<NObject> provider;
        params->m_params->fileShareProvider(provider);
        if (MQVPFileShareProvider* shareProvider = NCast<MQVPFileShareProvider>(provider.get())) {
            m_shareProviderObject = provider;
            m_shareProvider = shareProvider;
        }
    }
    NSmartPtr<NOutputStream> stream;
    channelOutputStream(params, stream);
    setChannelStream(stream, params);
    if (params && params->m_transportDest)
        params->m_transportDest->networkRateInfo(m_rateInfo);
    connectionAllowance(params, m_allowance);
    // Another file server of the connection whose task thread ends makes
    // room for one of this server's waiting tasks.
    m_allowance->addRoomListener(NSelectorBase<void(QVPConnectionAllowance::Kind)>::createWeak(this,
        &QVPFileServer::allowanceRoom, params ? params->m_runLoop.get() : nullptr));
    return NResult { kNResultOK };
}

void QVPFileServer::stop()
{
    NMutexLocker locker(m_mutex);
    // What was received reaches its files, and a failure is still reported.
    m_writeBehind->stop();
    collectWrites(true);
    stopTasks();
    dropReceiveSessions();
    m_allowance->removeRoomListeners(this);
    setChannelStream(nullptr);
}

void QVPFileServer::dropReceiveSessions()
{
    NSmartPtr<NMutableArray> sessions;
    m_receiveSessions->allValues(sessions);
    m_receiveSessions->removeAllObjects();
    for (uint64_t i = 0; sessions && i < sessions->count(); ++i) {
        if (QVPFileServerSession* session = NCast<QVPFileServerSession>(sessions->objectAtIndexNoRetain(i)))
            endReceiveSession(session, false);
    }
}

void QVPFileServer::endReceiveSession(QVPFileServerSession* session, bool keepPlace)
{
    if (!session->isCancelled() && !keepPlace)
        m_allowance->give(QVPConnectionAllowance::Kind::ReceiveSessions);
    // What is still queued for it would otherwise reach a file removed below.
    m_writeBehind->discard(session);
    NSmartPtr<NString> path;
    session->currentFilePath(path);
    if (!path)
        return;
    // The viewer went in the middle of an upload: a file short of its
    // bytes does not stay under its name as if it were whole, as when the
    // viewer cancels the session. One whose write failed is short.
    bool whole = !session->isCancelled() && session->currentFileIsWhole();
    session->setCurrentFile(nullptr, nullptr, 0);
    if (whole)
        return;
    NLog(kModule, this, kNLogLevelInfo, "session %lld ended before its file %N was whole; removed",
        (long long)session->sessionId(), path.get());
    (void)m_fileManager->removeItem(path);
}

void QVPFileServer::setShareProvider(MQVPFileShareProvider* provider)
{
    NMutexLocker locker(m_mutex);
    m_shareProviderObject = provider ? provider->primaryObject() : nullptr;
    m_shareProvider = provider;
    m_shares = nullptr;
}

void QVPFileServer::addStatsListener(NSmartPtr<NSelectorBase<QVPFileServerStatsEvent>> callback)
{
    NMutexLocker locker(m_mutex);
    m_statsListeners.add(std::move(callback));
}

void QVPFileServer::removeStatsListeners(const void* target)
{
    NMutexLocker locker(m_mutex);
    m_statsListeners.removeTarget(target);
}

void QVPFileServer::notifyStats()
{
    NMutexLocker locker(m_mutex);
    m_statsListeners.invoke(m_bytesSent, m_bytesReceived);
}

int64_t QVPFileServer::bytesSent()
{
    NMutexLocker locker(m_mutex);
    return m_bytesSent;
}

int64_t QVPFileServer::bytesReceived()
{
    NMutexLocker locker(m_mutex);
    return m_bytesReceived;
}

NResult QVPFileServer::sendRecord(QVPFileRecord& record)
{
    NWriteByteBuffer writer;
    NResult result = record.write(writer);
    if (result.failed())
        return result;
    return sendBytes(writer.bytes(), writer.length());
}

NResult QVPFileServer::sendBytes(const uint8_t* bytes, uint64_t length)
{
    NResult result = sendMessageData(bytes, length);
    if (result.failed())
        NLog(kModule, this, kNLogLevelDebug, "sending %llu bytes failed, err %d", (unsigned long long)length,
            result.m_code);
    return result;
}

NResult QVPFileServer::sendDataRecord(uint8_t code, int64_t id, const int32_t* status, uint8_t* data,
    uint64_t length)
{
    uint8_t head[kDataRecordRoom];
    uint64_t used = 0;
    head[used++] = code;
    used += NVarintEncode(id, head + used);
    if (status) {
        uint32_t bits = uint32_t(*status);
        for (int i = 0; i < 4; ++i)
            head[used++] = uint8_t(bits >> (8 * i));
    }
    used += NVarintEncode(int64_t(length), head + used);
    uint8_t prefix[kNVarintMaxLength];
    uint64_t prefixLength = NVarintEncode(int64_t(used + length), prefix);
    static_assert(kDataRecordRoom >= 3 * kNVarintMaxLength + 1 + 4, "room for the longest framing");
    uint8_t* start = data - used - prefixLength;
    std::memcpy(start, prefix, prefixLength);
    std::memcpy(start + prefixLength, head, used);
    uint64_t total = prefixLength + used + length;

    NMutexLocker locker(m_mutex);
    NSmartPtr<NOutputStream> stream;
    channelStream(stream);
    NResult result = stream ? stream->write(start, total) : NResult { kNResultFail };
    if (result.failed())
        NLog(kModule, this, kNLogLevelDebug, "sending %llu bytes failed, err %d",
            (unsigned long long)(used + length), result.m_code);
    return result;
}

NResult QVPFileServer::sendStatus(int64_t id, int32_t status, NString* path)
{
    QVPFileMessage_Status record(id, status, path);
    (void)sendRecord(record);
    return NResult { kNResultOK };
}

NResult QVPFileServer::handleMessage(const uint8_t* bytes, uint64_t length)
{
    NMutexLocker locker(m_mutex);
    if (length == 0) {
        NLog(kModule, this, kNLogLevelDebug, "unknown file message %d!", 0);
        return sendStatus(0, QVPFileStatusUnknownMessage, nullptr);
    }
    uint8_t code = bytes[0];
    NByteReader reader { bytes, length, 1 };
    int64_t id = 0;
    // A record that ends inside its id is taken with id 0, its body read
    // from where the id began.
    if (reader.readVarint(&id).failed())
        id = 0;
    // File data may be written behind; any other record is handled once what
    // came before it is written, and so after the report of a failed write.
    // A cancelled session's data is dropped rather than written.
    if (code == kQVPFileMessage_CancelSession)
        discardWrites(id);
    if (code == kQVPFileMessage_FileData)
        collectWrites(false);
    else
        settleWrites();

    NResult handled { kNResultOK };
    switch (code) {
    case kQVPFileMessage_Hello:
        handled = handleHello(id, reader);
        break;
    case kQVPFileMessage_Status:
        handled = handleStatus(id, reader);
        break;
    case kQVPFileMessage_OpenFile:
        handled = handleOpenFile(id, reader);
        break;
    case kQVPFileMessage_ReadFile:
        handled = handleReadFile(id, reader);
        break;
    case kQVPFileMessage_WriteFile:
        handled = handleWriteFile(id, reader);
        break;
    case kQVPFileMessage_CloseFile:
        handled = handleCloseFile(id, reader);
        break;
    case kQVPFileMessage_GetIcon:
        handled = handleGetIcon(id, reader);
        break;
    case kQVPFileMessage_OpenDir:
        handled = handleOpenDir(id, reader);
        break;
    case kQVPFileMessage_ReadDir:
        handled = handleReadDir(id, reader);
        break;
    case kQVPFileMessage_CloseDir:
        handled = handleCloseDir(id, reader);
        break;
    case kQVPFileMessage_CreateDir:
        handled = handleCreateDir(id, reader);
        break;
    case kQVPFileMessage_Delete:
        handled = handleDelete(id, reader);
        break;
    case kQVPFileMessage_Move:
        handled = handleMove(id, reader);
        break;
    case kQVPFileMessage_PathStats:
        handled = handlePathStats(id, reader);
        break;
    case kQVPFileMessage_ListShares:
        handled = handleListShares(id);
        break;
    case kQVPFileMessage_CancelSession:
        handled = handleCancelSession(id);
        break;
    case kQVPFileMessage_StartReceive:
        handled = handleStartReceive(id, reader);
        break;
    case kQVPFileMessage_StartSend:
        handled = handleStartSend(id, reader);
        break;
    case kQVPFileMessage_SessionFinish:
        handled = handleSessionFinish(id, reader);
        break;
    case kQVPFileMessage_SessionStats:
        handled = handleSessionStatistics(id, reader);
        break;
    case kQVPFileMessage_CreateItem:
        handled = handleSessionCreateItem(id, reader);
        break;
    case kQVPFileMessage_FileData:
        handled = handleSessionFileData(id, reader);
        break;
    case kQVPFileMessage_LevelUp:
        handled = handleSessionLevelUp(id, reader);
        break;
    default:
        NLog(kModule, this, kNLogLevelDebug, "unknown file message %d!", int(code));
        handled = sendStatus(id, QVPFileStatusUnknownMessage, nullptr);
        break;
    }
    // Only a record that cannot be decoded fails; a failure to send is the
    // transport's to report.
    return handled;
}

QVPMessageTurn QVPFileServer::messageTurn(const uint8_t* bytes, uint64_t length)
{
    uint8_t code = length ? bytes[0] : 0;
    switch (code) {
    case kQVPFileMessage_ReadFile:
    case kQVPFileMessage_ReadDir:
    case kQVPFileMessage_GetIcon:
    case kQVPFileMessage_ListShares:
    case kQVPFileMessage_PathStats:
        return QVPMessageTurn::InTurn;
    case kQVPFileMessage_WriteFile:
    case kQVPFileMessage_CloseFile:
    case kQVPFileMessage_CloseDir: {
        int32_t handle = 0;
        if (!fileRecordHandle(bytes, length, code, handle))
            return QVPMessageTurn::AtOnce;
        bool named = holdsMessage([handle](const uint8_t* held, uint64_t heldLength) {
            uint8_t heldCode = 0;
            int32_t heldHandle = 0;
            return fileRecordHandle(held, heldLength, heldCode, heldHandle) && heldHandle == handle
                && (heldCode == kQVPFileMessage_ReadFile || heldCode == kQVPFileMessage_ReadDir
                    || heldCode == kQVPFileMessage_WriteFile || heldCode == kQVPFileMessage_CloseFile
                    || heldCode == kQVPFileMessage_CloseDir);
        });
        return named ? QVPMessageTurn::InTurn : QVPMessageTurn::AtOnce;
    }
    default:
        return QVPMessageTurn::AtOnce;
    }
}

NResult QVPFileServer::handleHello(int64_t id, NByteReader& reader)
{
    int32_t clientValue = 0;
    NResult read = readInt32(reader, clientValue);
    if (read.failed())
        return read;
    QVPFileMessage_HelloReply reply(id);
    reply.m_version = 1;
    std::memcpy(reply.m_codes, kQVPFileServedCodes, sizeof(kQVPFileServedCodes));
    reply.m_codeCount = sizeof(kQVPFileServedCodes);
    reply.m_separator = uint16_t(kQVPFilePathSeparator);
    (void)sendRecord(reply);
    return NResult { kNResultOK };
}

NResult QVPFileServer::handleStatus(int64_t id, NByteReader& reader)
{
    QVPFileMessage_Status status(id);
    NResult read = status.decode(reader);
    if (read.failed())
        return read;
    NLog(kModule, this, kNLogLevelDebug, "client reporting status %d for session %lld (%N) path %N", status.m_status,
        (long long)id, status.m_message.get(), status.m_path.get());
    cancelSession(id);
    return NResult { kNResultOK };
}

NResult QVPFileServer::openForWrite(NString* path, uint8_t createMode, NSmartPtr<NFileHandle>& out)
{
    bool exists = m_fileManager->fileExists(path, nullptr);
    switch (createMode & 7) {
    case 0:
        if (exists)
            return NResult { kNResultFileExists };
        return m_fileManager->openFileForWriting(path, out);
    case 1:
        return m_fileManager->openFileForWriting(path, out);
    case 2:
        if (!exists)
            return NResult { kNResultFileNotFound };
        return m_fileManager->openFileForAppending(path, out);
    case 3:
        if (exists)
            return m_fileManager->openFileForAppending(path, out);
        return m_fileManager->openFileForWriting(path, out);
    case 4:
        if (!exists)
            return NResult { kNResultFileNotFound };
        return m_fileManager->openFileForWriting(path, out);
    default:
        // No such mode: nothing is opened.
        return NResult { kNResultInvalidArguments };
    }
}

NResult QVPFileServer::handleOpenFile(int64_t id, NByteReader& reader)
{
    QVPFileMessage_OpenFile request(id);
    NResult read = request.decode(reader);
    if (read.failed())
        return read;

    NSmartPtr<QVPFileServerShare> share;
    NSmartPtr<NString> resolved;
    NSmartPtr<NFileHandle> handle;
    NResult result { kNResultOK };
    bool placed = false;
    if (request.m_access != 1 && request.m_access != 2) {
        result = NResult { kNResultInvalidArguments };
    } else if (!(placed = m_allowance->take(QVPConnectionAllowance::Kind::OpenFiles))) {
        // A flood is one event: said once until a file is opened again.
        NLog(kModule, this, m_refusedFiles ? kNLogLevelDebug : kNLogLevelWarn,
            "file open %lld refused: %llu files open already", (long long)id, (unsigned long long)kMaxOpenFiles);
        m_refusedFiles = true;
        result = NResult { kNResultFail };
    } else {
        m_refusedFiles = false;
        result = resolvePath(request.m_path, request.m_access == 2, &share, resolved);
    }
    // Only regular files: a FIFO or a device would block or never end.
    struct stat status;
    if (result.ok() && stat(resolved->fileSystemRepresentation(), &status) == 0 && !S_ISREG(status.st_mode))
        result = NResult { kNResultInvalidArguments };
    if (result.ok()) {
        if (request.m_access == 1)
            result = m_fileManager->openFileForReading(resolved, handle);
        else
            result = openForWrite(resolved, request.m_createMode, handle);
    }
    if (result.ok() && !handle)
        result = NResult { kNResultFail };

    QVPFileMessage_OpenFileReply reply(id);
    if (result.failed()) {
        if (placed)
            m_allowance->give(QVPConnectionAllowance::Kind::OpenFiles);
        NLog(kModule, this, kNLogLevelDebug, "file open %N fail", request.m_path.get());
        reply.m_status = QVPFTUtils::fileStatusFromResult(result.m_code);
        (void)sendRecord(reply);
        return NResult { kNResultOK };
    }
    int64_t size = handle->seekToEnd();
    (void)handle->seek(0);
    NSmartPtr<QVPFileServerFileEntry> entry = NMakeObject<QVPFileServerFileEntry>(request.m_path.get(), handle.get(),
        share.get());
    NSmartPtr<NNumber> key;
    fileServerNumber(m_nextFileHandle, key);
    m_openFiles->setObjectForKey(entry, key);
    NLog(kModule, this, kNLogLevelDebug, "file open %N OK", request.m_path.get());
    reply.m_status = 0;
    reply.m_handle = m_nextFileHandle;
    reply.m_size = size < 0 ? 0 : size;
    (void)sendRecord(reply);
    ++m_nextFileHandle;
    return NResult { kNResultOK };
}

NResult QVPFileServer::handleReadFile(int64_t id, NByteReader& reader)
{
    QVPFileMessage_ReadFile request(id);
    NResult read = request.decode(reader);
    if (read.failed())
        return read;
    QVPFileMessage_ReadFileReply reply(id);

    NSmartPtr<NNumber> key;
    fileServerNumber(request.m_handle, key);
    NSmartPtr<QVPFileServerFileEntry> entry;
    m_openFiles->get(key, entry);
    if (!entry) {
        NLog(kModule, this, kNLogLevelDebug, "file read %s", "fail");
        reply.m_status = QVPFileStatusFail;
        (void)sendRecord(reply);
        return NResult { kNResultOK };
    }

    // The count is unsigned 32-bit on the wire; one answer carries at most
    // kMaxReadCount bytes, and a short read is an answer like any other.
    uint64_t count = uint64_t(request.m_count) & 0xFFFFFFFFu;
    if (count > kMaxReadCount)
        count = kMaxReadCount;
    if (m_readBuffer.size() < kDataRecordRoom + count)
        m_readBuffer.resize(kDataRecordRoom + count);
    uint8_t* data = m_readBuffer.data() + kDataRecordRoom;
    uint64_t got = 0;
    NResult result = entry->m_handle->seek(request.m_offset);
    if (result.ok() && count > 0)
        result = entry->m_handle->read(data, count, &got);
    if (result.failed()) {
        NLog(kModule, this, kNLogLevelDebug, "file read %s", result.m_code == kNResultEOF ? "eof" : "fail");
        reply.m_status = QVPFTUtils::fileStatusFromResult(result.m_code);
        (void)sendRecord(reply);
        return NResult { kNResultOK };
    }
    NLog(kModule, this, kNLogLevelDebug, "file read %d OK", int32_t(request.m_count));
    m_bytesSent += int64_t(got);
    notifyStats();
    const int32_t status = QVPFileStatusOK;
    (void)sendDataRecord(kQVPFileMessage_ReadFileReply, id, &status, data, got);
    return NResult { kNResultOK };
}

NResult QVPFileServer::handleWriteFile(int64_t id, NByteReader& reader)
{
    QVPFileMessage_WriteFile request(id);
    NResult read = request.decode(reader);
    if (read.failed())
        return read;

    NSmartPtr<NNumber> key;
    fileServerNumber(request.m_handle, key);
    NSmartPtr<QVPFileServerFileEntry> entry;
    m_openFiles->get(key, entry);
    NResult result { kNResultFail };
    uint64_t written = 0;
    if (entry) {
        result = entry->m_handle->seek(request.m_offset);
        if (result.ok() && request.m_length > 0)
            result = entry->m_handle->write(request.m_data, request.m_length, &written);
    }
    if (result.failed())
        written = 0;
    QVPFileMessage_WriteFileReply reply(id);
    reply.m_status = QVPFTUtils::fileStatusFromResult(result.m_code);
    reply.m_count = int64_t(written);
    (void)sendRecord(reply);
    m_bytesReceived += int64_t(written);
    notifyStats();
    return NResult { kNResultOK };
}

NResult QVPFileServer::handleCloseFile(int64_t id, NByteReader& reader)
{
    return closeHandle(id, reader, m_openFiles, "file %d closed", "file %d close failed");
}

NResult QVPFileServer::closeHandle(int64_t id, NByteReader& reader, NMutableDictionary* table, const char* closedLog,
    const char* failedLog)
{
    int32_t handle = 0;
    NResult read = readInt32(reader, handle);
    if (read.failed())
        return read;
    NSmartPtr<NNumber> key;
    fileServerNumber(handle, key);
    NSmartPtr<NObject> entry;
    table->objectForKey(key, entry);
    if (!entry) {
        NLog(kModule, this, kNLogLevelDebug, failedLog, handle);
        return sendStatus(id, QVPFileStatusBadHandle, nullptr);
    }
    NLog(kModule, this, kNLogLevelDebug, closedLog, handle);
    // Removing the entry closes the file or the listing.
    table->removeObjectForKey(key);
    m_allowance->give(table == m_openFiles.get() ? QVPConnectionAllowance::Kind::OpenFiles
                                                 : QVPConnectionAllowance::Kind::OpenListings);
    return sendStatus(id, QVPFileStatusOK, nullptr);
}

NResult QVPFileServer::handleOpenDir(int64_t id, NByteReader& reader)
{
    QVPFileMessage_Path request(kQVPFileMessage_OpenDir, id);
    NResult read = request.decode(reader);
    if (read.failed())
        return read;

    NSmartPtr<NString> resolved;
    NSmartPtr<NDirectoryEnumerator> enumerator;
    NResult result { kNResultOK };
    bool placed = m_allowance->take(QVPConnectionAllowance::Kind::OpenListings);
    if (!placed) {
        NLog(kModule, this, m_refusedListings ? kNLogLevelDebug : kNLogLevelWarn,
            "listing %lld refused: %llu listings open already", (long long)id, (unsigned long long)kMaxOpenDirs);
        m_refusedListings = true;
        result = NResult { kNResultFail };
    } else {
        m_refusedListings = false;
        result = resolvePath(request.m_path, false, nullptr, resolved);
        if (result.failed())
            NLog(kModule, this, kNLogLevelDebug, "opendir check path %N failed", request.m_path.get());
    }
    if (result.ok())
        result = m_fileManager->createEnumerator(resolved, enumerator);
    if (result.ok() && !enumerator)
        result = NResult { kNResultFail };

    NWriteByteBuffer answer;
    (void)writeByte(answer, kQVPFileMessage_OpenDirReply);
    (void)answer.writeVarint(id);
    if (result.failed()) {
        if (placed)
            m_allowance->give(QVPConnectionAllowance::Kind::OpenListings);
        NLog(kModule, this, kNLogLevelDebug, "Opendir %N fail, err %d", request.m_path.get(), result.m_code);
        (void)writeInt32(answer, QVPFTUtils::fileStatusFromResult(result.m_code));
        (void)writeInt32(answer, 0);
        (void)sendBytes(answer.bytes(), answer.length());
        return NResult { kNResultOK };
    }
    NSmartPtr<QVPFileServerDirEnum> listing = NMakeObject<QVPFileServerDirEnum>(resolved.get(), enumerator.get());
    NSmartPtr<NNumber> key;
    fileServerNumber(m_nextDirHandle, key);
    m_openDirs->setObjectForKey(listing, key);
    (void)writeInt32(answer, 0);
    (void)writeInt32(answer, m_nextDirHandle);
    (void)sendBytes(answer.bytes(), answer.length());
    NLog(kModule, this, kNLogLevelDebug, "Opendir %N ok, handle %d", request.m_path.get(), m_nextDirHandle);
    ++m_nextDirHandle;
    return NResult { kNResultOK };
}

void QVPFileServer::appendDirEntry(QVPFileServerDirEnum* listing, NString* name, NWriteByteBuffer& out)
{
    NDirectoryEnumerator* enumerator = listing->m_enumerator.get();
    NString* type = enumerator->currentFileType();
    NWriteByteBuffer entry;
    int64_t flags = 0;
    int64_t size = 0;
    if (NIsEqual(type, kNFileManagerFileTypeRegular)) {
        flags |= kQVPFileEntryRegular;
        size = enumerator->currentSize();
    }
    NSmartPtr<NDictionary> attributes;
    enumerator->currentAttributes(attributes);
    if (attributes && attributes->boolForKey(kNFileManagerHidden))
        flags |= kQVPFileEntryHidden;

    // A link's target kind is told only when the link leads inside a share.
    uint8_t targetKind = 0;
    if (NIsEqual(type, kNFileManagerFileTypeSymbolicLink)) {
        NSmartPtr<NString> linkPath;
        listing->m_path->stringByAppendingPathComponent(name, linkPath);
        NSmartPtr<NString> resolved;
        char* real = nullptr;
        if (resolvePath(linkPath, false, nullptr, resolved).ok())
            real = realpath(resolved->fileSystemRepresentation(), nullptr);
        NSmartPtr<NMutableDictionary> targetAttributes;
        if (real) {
            NSmartPtr<NString> target;
            NString::withFileSystemRepresentation(real, target);
            free(real);
            m_fileManager->attributesOfItem(target, targetAttributes, nullptr);
        }
        if (targetAttributes) {
            NSmartPtr<NString> kind;
            targetAttributes->getString(kNFileManagerFileType, kind);
            flags |= kQVPFileEntryLinkTarget;
            targetKind = itemKindOfFileType(kind);
        }
    }
    bool hasCreation = false;
    bool hasModification = false;
    int32_t creation = fileServerSeconds(attributes, kNFileManagerFileCreationDate, hasCreation);
    int32_t modification = fileServerSeconds(attributes, kNFileManagerFileModificationDate, hasModification);
    if (hasCreation)
        flags |= kQVPFileEntryCreationTime;
    if (hasModification)
        flags |= kQVPFileEntryModificationTime;

    (void)entry.writeVarint(flags);
    (void)writeByte(entry, itemKindOfFileType(type));
    (void)writeString(entry, name);
    if (flags & kQVPFileEntryRegular)
        (void)entry.writeVarint(size);
    if (flags & kQVPFileEntryLinkTarget)
        (void)writeByte(entry, targetKind);
    if (flags & kQVPFileEntryCreationTime)
        (void)writeInt32(entry, creation);
    if (flags & kQVPFileEntryModificationTime)
        (void)writeInt32(entry, modification);

    (void)writeBlob(out, entry.bytes(), entry.length());
}

NResult QVPFileServer::handleReadDir(int64_t id, NByteReader& reader)
{
    QVPFileMessage_ReadDir request(id);
    NResult read = request.decode(reader);
    if (read.failed())
        return read;
    auto started = std::chrono::steady_clock::now();

    NSmartPtr<NNumber> key;
    fileServerNumber(request.m_handle, key);
    NSmartPtr<QVPFileServerDirEnum> listing;
    m_openDirs->get(key, listing);

    int32_t status = 0;
    int32_t count = 0;
    NWriteByteBuffer entries;
    if (!listing) {
        NLog(kModule, this, kNLogLevelDebug, "Readdir %d: no such listing", request.m_handle);
        status = QVPFileStatusBadHandle;
    } else {
        while (uint32_t(count) < request.m_maxCount && count < INT32_MAX) {
            NSmartPtr<NObject> next;
            listing->m_enumerator->nextObject(next);
            NString* name = NCast<NString>(next.get());
            if (!name)
                break;
            appendDirEntry(listing, name, entries);
            ++count;
        }
        if (count > 0) {
            NLog(kModule, this, kNLogLevelDebug, "Readdir %d ok, entries %d", request.m_handle, count);
        } else {
            NLog(kModule, this, kNLogLevelDebug, "Readdir %d eof", request.m_handle);
            status = QVPFileStatusEOF;
        }
    }
    NWriteByteBuffer answer;
    (void)writeByte(answer, kQVPFileMessage_ReadDirReply);
    (void)answer.writeVarint(id);
    (void)writeInt32(answer, status);
    (void)writeInt32(answer, count);
    (void)answer.writeBytes(entries.bytes(), entries.length());
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    NLog(kModule, this, kNLogLevelDebug, "readdir time %d", int(took.count()));
    (void)sendBytes(answer.bytes(), answer.length());
    return NResult { kNResultOK };
}

NResult QVPFileServer::handleCloseDir(int64_t id, NByteReader& reader)
{
    return closeHandle(id, reader, m_openDirs, "dir %d closed", "dir %d close failed");
}

NResult QVPFileServer::applyOwner(QVPFileServerShare* share, NString* path)
{
    if (!share || !share->ownerAccountName())
        return NResult { kNResultOK };
    NSmartPtr<NDictionary> owner;
    NDictionary::withObjectForKey(share->ownerAccountName(), kNFileOwnerAccountName, owner);
    return m_fileManager->setAttributesOfItemAtPath(owner, path);
}

NResult QVPFileServer::handleCreateDir(int64_t id, NByteReader& reader)
{
    QVPFileMessage_CreateDir request(id);
    NResult read = request.decode(reader);
    if (read.failed())
        return read;
    NSmartPtr<QVPFileServerShare> share;
    NSmartPtr<NString> resolved;
    NResult result = resolvePath(request.m_path, true, &share, resolved);
    if (result.failed()) {
        NLog(kModule, this, kNLogLevelDebug, "createdir check path %N failed", request.m_path.get());
    } else {
        result = m_fileManager->createDirectory(resolved, request.m_createIntermediates, nullptr);
        if (result.ok()) {
            NResult owned = applyOwner(share, resolved);
            if (owned.failed()) {
                NLog(kModule, this, kNLogLevelDebug, "failed to set directory owner, err %d", owned.m_code);
                result = owned;
            }
        }
    }
    return sendStatus(id, QVPFTUtils::fileStatusFromResult(result.m_code), request.m_path);
}

NResult QVPFileServer::handleDelete(int64_t id, NByteReader& reader)
{
    QVPFileMessage_Path request(kQVPFileMessage_Delete, id);
    NResult read = request.decode(reader);
    if (read.failed())
        return read;
    NLog(kModule, this, kNLogLevelDebug, "delete %N", request.m_path.get());
    NSmartPtr<NString> resolved;
    NResult result = resolvePath(request.m_path, true, nullptr, resolved);
    // A share's own folder stays: removing it would take the share away.
    if (result.ok() && isShareRoot(resolved))
        result = NResult { kNResultNoPermission };
    if (result.ok())
        result = m_fileManager->removeItem(resolved);
    if (result.failed())
        NLog(kModule, this, kNLogLevelDebug, "delete failed with %d", result.m_code);
    return sendStatus(id, QVPFTUtils::fileStatusFromResult(result.m_code), request.m_path);
}

NResult QVPFileServer::handleMove(int64_t id, NByteReader& reader)
{
    QVPFileMessage_Move request(id);
    NResult read = request.decode(reader);
    if (read.failed())
        return read;
    NSmartPtr<NString> source;
    NSmartPtr<NString> destination;
    NSmartPtr<QVPFileServerShare> share;
    // Moving takes the item out of its folder: its share must be writable.
    NResult result = resolvePath(request.m_source, true, nullptr, source);
    if (result.ok())
        result = resolvePath(request.m_destination, true, &share, destination);
    if (result.ok() && (isShareRoot(source) || isShareRoot(destination)))
        result = NResult { kNResultNoPermission };
    if (result.ok() && m_fileManager->itemExists(destination, false, nullptr)) {
        NLog(kModule, this, kNLogLevelDebug, "move: file %N exists", request.m_destination.get());
        return sendStatus(id, QVPFileStatusExists, request.m_destination);
    }
    if (result.ok())
        result = m_fileManager->moveItem(source, destination);
    if (result.ok()) {
        NResult owned = applyOwner(share, destination);
        if (owned.failed()) {
            NLog(kModule, this, kNLogLevelDebug, "failed to set file owner after move, err %d", owned.m_code);
            result = owned;
        }
    }
    if (result.ok())
        return sendStatus(id, QVPFileStatusOK, nullptr);
    return sendStatus(id, QVPFTUtils::fileStatusFromResult(result.m_code), request.m_source);
}

NResult QVPFileServer::handleListShares(int64_t id)
{
    NResult built = buildShares();
    (void)built;
    QVPFileMessage_ShareList reply(id);
    uint64_t count = m_shares ? m_shares->count() : 0;
    for (uint64_t i = 0; i < count; ++i) {
        QVPFileServerShare* share = NCast<QVPFileServerShare>(m_shares->objectAtIndexNoRetain(i));
        if (!share)
            continue;
        reply.m_entries.push_back(
            QVPFileShareEntry { share->displayName(), share->normalizedPath(), share->flags(), share->path() });
    }
    (void)sendRecord(reply);
    return NResult { kNResultOK };
}

NResult QVPFileServer::handleCancelSession(int64_t id)
{
    NLog(kModule, this, kNLogLevelDebug, "client cancels session %lld", (long long)id);
    bool cancelled = cancelSession(id);
    return sendStatus(id, cancelled ? QVPFileStatusCancelled : QVPFileStatusNotFound, nullptr);
}

