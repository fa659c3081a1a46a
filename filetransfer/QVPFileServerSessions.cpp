// Receive sessions: whole trees the viewer uploads into one destination
// folder. Every item is created without following links and only inside
// the destination.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/system/NFileHandle.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "filetransfer/QVPFTUtils.h"
#include "filetransfer/QVPFileRecords.h"
#include "filetransfer/QVPFileServer.h"
#include "filetransfer/QVPFileServerTask.h"
#include "filetransfer/QVPFileServerWriteBehind.h"

#define kModule "QVPFileServer"

namespace {

// The real location of a path (links resolved), or empty.
std::string fileSessionRealPath(NString* path)
{
    if (!path || !path->fileSystemRepresentation())
        return std::string();
    char* real = realpath(path->fileSystemRepresentation(), nullptr);
    if (!real)
        return std::string();
    std::string out(real);
    free(real);
    return out;
}

} // namespace

void QVPFileServer::findReceiveSession(int64_t id, NSmartPtr<QVPFileServerSession>& out)
{
    NSmartPtr<NNumber> key;
    NNumber::withLong(id, key);
    m_receiveSessions->get(key, out);
}

NResult QVPFileServer::receiveSessionFor(int64_t id, QVPFileRecord& request, NByteReader& reader,
    NSmartPtr<QVPFileServerSession>& out)
{
    out = nullptr;
    NResult read = request.decode(reader);
    if (read.failed())
        return read;
    findReceiveSession(id, out);
    if (!out)
        return sendSessionStatus(id, QVPFileStatusNotFound, nullptr);
    return NResult { kNResultOK };
}

void QVPFileServer::failSession(QVPFileServerSession* session, int32_t status, NString* path)
{
    // A failed session only waits for the viewer's cancel: it gives its
    // place back, and its file's descriptor goes (the file itself stays
    // until the cancel removes it). What is still queued for it is dropped,
    // as its later data would be.
    bool wasOpen = !session->isCancelled();
    session->setCancelled(++m_sessionFailures);
    m_writeBehind->discard(session);
    session->closeCurrentFileKeepingPath();
    if (wasOpen)
        m_allowance->give(QVPConnectionAllowance::Kind::ReceiveSessions);
    (void)sendSessionStatus(session->sessionId(), status, path);
    dropOldFailedSessions();
}

void QVPFileServer::dropOldFailedSessions()
{
    for (;;) {
        NSmartPtr<NMutableArray> sessions;
        m_receiveSessions->allValues(sessions);
        uint64_t failed = 0;
        QVPFileServerSession* oldest = nullptr;
        for (uint64_t i = 0; sessions && i < sessions->count(); ++i) {
            QVPFileServerSession* each = NCast<QVPFileServerSession>(sessions->objectAtIndexNoRetain(i));
            if (!each || !each->isCancelled())
                continue;
            ++failed;
            if (!oldest || each->cancelOrder() < oldest->cancelOrder())
                oldest = each;
        }
        if (failed <= kMaxFailedSessions || !oldest)
            return;
        NLog(kModule, this, kNLogLevelDebug, "%llu failed receive sessions wait for a cancel; the oldest, %lld, goes",
            (unsigned long long)failed, (long long)oldest->sessionId());
        (void)cancelSession(oldest->sessionId());
    }
}

NResult QVPFileServer::handleStartReceive(int64_t id, NByteReader& reader)
{
    QVPFileMessage_Path request(kQVPFileMessage_StartReceive, id);
    NResult read = request.decode(reader);
    if (read.failed())
        return read;
    NLog(kModule, this, kNLogLevelDebug, "starting receive session %lld to %N", (long long)id, request.m_path.get());
    NSmartPtr<NString> resolved;
    NResult result = resolvePath(request.m_path, true, nullptr, resolved);
    std::string real;
    if (result.ok()) {
        real = fileSessionRealPath(resolved);
        if (real.empty())
            result = NResult { kNResultFileNotFound };
    }
    if (result.failed())
        return sendSessionStatus(id, QVPFTUtils::fileStatusFromResult(result.m_code), request.m_path);
    NSmartPtr<NString> realDestination;
    NString::withFileSystemRepresentation(real.c_str(), realDestination);
    NSmartPtr<NNumber> key;
    NNumber::withLong(id, key);
    NSmartPtr<QVPFileServerSession> replaced;
    findReceiveSession(id, replaced);
    // Each session may hold a file open: sessions without end would take
    // every descriptor of the process. A session that replaces one still
    // open takes its place.
    bool replacesOpen = replaced && !replaced->isCancelled();
    if (!replacesOpen && !m_allowance->take(QVPConnectionAllowance::Kind::ReceiveSessions)) {
        // A flood is one event: said once until a session is taken again.
        NLog(kModule, this, m_refusedSessions ? kNLogLevelDebug : kNLogLevelWarn,
            "receive session %lld refused: %llu sessions are open", (long long)id,
            (unsigned long long)m_allowance->held(QVPConnectionAllowance::Kind::ReceiveSessions));
        m_refusedSessions = true;
        return sendSessionStatus(id, QVPFileStatusFail, request.m_path);
    }
    m_refusedSessions = false;
    // A session with the same id is replaced: it ends as when the viewer
    // goes, its file removed unless whole.
    if (replaced)
        endReceiveSession(replaced, true);
    m_receiveSessions->setObjectForKey(NMakeObject<QVPFileServerSession>(id, resolved.get(), realDestination.get()),
        key);
    return NResult { kNResultOK };
}

bool QVPFileServer::sessionFolderIsConfined(QVPFileServerSession* session, NString* folder)
{
    NSmartPtr<NString> destination;
    session->realDestination(destination);
    const char* rootBytes = destination ? destination->fileSystemRepresentation() : nullptr;
    std::string root = rootBytes ? std::string(rootBytes) : std::string();
    std::string real = fileSessionRealPath(folder);
    if (root.empty() || real.empty())
        return false;
    if (real == root)
        return true;
    if (root != "/")
        root += "/";
    return real.compare(0, root.size(), root) == 0;
}

NResult QVPFileServer::createSessionItem(QVPFileServerSession* session, int32_t kind, NString* path,
    NString* linkTarget, NDictionary* attributes, int64_t size)
{
    if (kind == 2) {
        NLog(kModule, this, kNLogLevelDebug, "create folder %N", path);
        NResult created = m_fileManager->createDirectory(path, false, nullptr);
        if (created.failed())
            return created;
        NResult set = m_fileManager->setAttributesOfItemAtPath(attributes, path);
        if (attributes && set.failed())
            NLog(kModule, this, kNLogLevelDebug, "Failed to set folder attribute %d", set.m_code);
        NSmartPtr<NString> name;
        path->lastPathComponent(name);
        session->enterFolder(name);
        return NResult { kNResultOK };
    }
    if (kind == 1) {
        NLog(kModule, this, kNLogLevelDebug, "create symlink %N", path);
        // Only a relative target that stays inside the destination.
        NSmartPtr<NString> destination;
        session->realDestination(destination);
        const char* real = destination ? destination->fileSystemRepresentation() : nullptr;
        std::string root = real ? std::string(real) : std::string();
        NResult created = root.empty() ? NResult { kNResultNoPermission }
                                       : QVPFTUtils::createLinkWithin(path, linkTarget, session->depth(), root);
        if (created.m_code == kNResultNoPermission)
            NLog(kModule, this, kNLogLevelWarn, "symlink target %N leaves the destination", linkTarget);
        if (created.failed())
            return created;
        NResult set = m_fileManager->setAttributesOfItemAtPath(attributes, path);
        if (attributes && set.failed())
            NLog(kModule, this, kNLogLevelDebug, "Failed to set symlink attribute %d", set.m_code);
        return NResult { kNResultOK };
    }
    NLog(kModule, this, kNLogLevelDebug, "create file %N len %lld", path, (long long)size);
    int fd = open(path->fileSystemRepresentation(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return NResult { NResultFromErrno(errno) };
    NSmartPtr<NFileHandle> file;
    NResult wrapped = NFileHandle::openWithFileDescriptor(fd, file, true);
    if (wrapped.failed() || !file) {
        if (!file)
            close(fd);
        return wrapped.failed() ? wrapped : NResult { kNResultFail };
    }
    NResult set = m_fileManager->setAttributesOfItemAtPath(attributes, path);
    if (attributes && set.failed())
        NLog(kModule, this, kNLogLevelDebug, "Failed to set file attribute %d", set.m_code);
    session->setCurrentFile(file, path, size);
    return NResult { kNResultOK };
}

NResult QVPFileServer::handleSessionCreateItem(int64_t id, NByteReader& reader)
{
    QVPFileMessage_CreateItem request(id);
    NSmartPtr<QVPFileServerSession> session;
    NResult opened = receiveSessionFor(id, request, reader, session);
    if (!session)
        return opened;
    if (session->isCancelled()) {
        NLog(kModule, this, kNLogLevelDebug, "handleSessionCreateItem: session %lld is cancelled", (long long)id);
        return NResult { kNResultOK };
    }
    if (!QVPFTUtils::isSafeItemName(request.m_name)) {
        NLog(kModule, this, kNLogLevelDebug, "bad file name: %N", request.m_name.get());
        failSession(session, QVPFileStatusFail, nullptr);
        return NResult { kNResultOK };
    }
    if (request.m_kind < 0 || request.m_kind > 2)
        return NResult { kNResultOK };
    // Uploads get plain permissions: no set-user-id, set-group-id or sticky bit.
    NSmartPtr<NNumber> mode;
    if (request.m_attributes)
        request.m_attributes->getNumber(kNFilePosixPermissions, mode);
    if (mode) {
        NSmartPtr<NNumber> plain;
        NNumber::withUnsignedInt(mode->unsignedIntValue() & 0777u, plain);
        request.m_attributes->setObjectForKey(plain, kNFilePosixPermissions);
    }
    NSmartPtr<NString> folder;
    session->currentFolder(folder);
    NSmartPtr<NString> path;
    folder->stringByAppendingPathComponent(request.m_name, path);
    // Neither a link nor anything else already there is replaced or followed.
    if (m_fileManager->itemExists(path, false, nullptr) || m_fileManager->fileExists(path, nullptr)) {
        failSession(session, QVPFileStatusExists, path);
        return NResult { kNResultOK };
    }
    if (!sessionFolderIsConfined(session, folder)) {
        NLog(kModule, this, kNLogLevelWarn, "folder %N leaves the destination", folder.get());
        failSession(session, QVPFileStatusAccessDenied, path);
        return NResult { kNResultOK };
    }
    NResult created = createSessionItem(session, request.m_kind, path, request.m_linkTarget, request.m_attributes,
        request.m_size);
    if (created.failed())
        failSession(session, QVPFTUtils::fileStatusFromResult(created.m_code), request.m_kind == 0 ? nullptr : path.get());
    return NResult { kNResultOK };
}

NResult QVPFileServer::handleSessionFileData(int64_t id, NByteReader& reader)
{
    QVPFileMessage_FileData request(id);
    NSmartPtr<QVPFileServerSession> session;
    NResult opened = receiveSessionFor(id, request, reader, session);
    if (!session)
        return opened;
    if (session->isCancelled()) {
        NLog(kModule, this, kNLogLevelDebug, "handleSessionFileData: session %lld is cancelled", (long long)id);
        return NResult { kNResultOK };
    }
    NLog(kModule, this, kNLogLevelDebug, "file data %d", int(request.m_length));
    NSmartPtr<NString> folder;
    session->currentFolder(folder);
    NSmartPtr<NFileHandle> file;
    session->currentFile(file);
    if (!file) {
        // Reported after any failure of the data before it.
        settleWrites();
        if (!session->isCancelled())
            failSession(session, QVPFileStatusNoSuchFile, folder);
        return NResult { kNResultOK };
    }
    // The bytes are counted when queued: the record that completes the file
    // is known at once, as the next one may already be for another file.
    bool completes = session->addWritten(int64_t(request.m_length));
    bool direct = request.m_length == 0 || (completes && m_writeBehind->isIdle());
    if (!direct) {
        NResult queued = m_writeBehind->queue(session, file, folder, request.m_data, request.m_length);
        if (queued.failed()) {
            failSession(session, QVPFTUtils::fileStatusFromResult(queued.m_code), folder);
            return NResult { kNResultOK };
        }
        if (!completes)
            return NResult { kNResultOK };
        // The file is closed only once its last bytes are in it.
        settleWrites();
        if (session->isCancelled())
            return NResult { kNResultOK };
    } else {
        // A write that ended since this record came may have failed.
        collectWrites(false);
        if (session->isCancelled())
            return NResult { kNResultOK };
        // Nothing waits to be written: a whole small file, or the last
        // piece of one, goes straight to it.
        uint64_t written = 0;
        NResult result { kNResultOK };
        if (request.m_length > 0)
            result = file->write(request.m_data, request.m_length, &written);
        if (result.failed() || written < request.m_length) {
            failWrite(session, folder, result.m_code, result.ok());
            return NResult { kNResultOK };
        }
        m_bytesReceived += int64_t(written);
        notifyStats();
        m_lastReceiveStats = taskClock()();
        m_receiveStatsPending = false;
        if (!completes)
            return NResult { kNResultOK };
    }
    NSmartPtr<NString> filePath;
    session->currentFilePath(filePath);
    NLog(kModule, this, kNLogLevelDebug, "file %N completed", filePath.get());
    session->setCurrentFile(nullptr, nullptr, 0);
    return NResult { kNResultOK };
}

void QVPFileServer::collectWrites(bool force)
{
    std::vector<QVPFileServerWriteBehind::Failure> failures;
    uint64_t written = m_writeBehind->takeResults(failures);
    if (written) {
        m_bytesReceived += int64_t(written);
        m_receiveStatsPending = true;
    }
    if (m_receiveStatsPending) {
        int64_t now = taskClock()();
        if (force || !failures.empty() || now - m_lastReceiveStats >= kReceiveStatsMicroseconds) {
            m_receiveStatsPending = false;
            m_lastReceiveStats = now;
            notifyStats();
        }
    }
    for (const QVPFileServerWriteBehind::Failure& failure : failures) {
        if (!failure.session->isCancelled())
            failWrite(failure.session, failure.folder, failure.code, failure.shortWrite);
    }
}

void QVPFileServer::failWrite(QVPFileServerSession* session, NString* folder, int32_t code, bool shortWrite)
{
    if (shortWrite)
        NLog(kModule, this, kNLogLevelDebug, "incomplete data!");
    failSession(session, QVPFTUtils::fileStatusFromResult(shortWrite ? kNResultFail : code), folder);
}

void QVPFileServer::settleWrites()
{
    m_writeBehind->settle();
    collectWrites(true);
}

void QVPFileServer::discardWrites(int64_t id)
{
    NSmartPtr<QVPFileServerSession> session;
    findReceiveSession(id, session);
    if (session)
        m_writeBehind->discard(session);
}

QVPFileServerWriteBehind* QVPFileServer::writeBehindForTesting()
{
    return m_writeBehind.get();
}

NResult QVPFileServer::handleSessionLevelUp(int64_t id, NByteReader& reader)
{
    QVPFileMessage_Empty request(kQVPFileMessage_LevelUp, id);
    NSmartPtr<QVPFileServerSession> session;
    NResult opened = receiveSessionFor(id, request, reader, session);
    if (!session)
        return opened;
    if (session->isCancelled()) {
        NLog(kModule, this, kNLogLevelDebug, "handleSessionLevelUp: session %lld is cancelled", (long long)id);
        return NResult { kNResultOK };
    }
    if (session->depth() > 0) {
        NLog(kModule, this, kNLogLevelDebug, "level up");
        session->leaveFolder();
        return NResult { kNResultOK };
    }
    NSmartPtr<NString> folder;
    session->currentFolder(folder);
    failSession(session, QVPFileStatusAccessDenied, folder);
    return NResult { kNResultOK };
}

NResult QVPFileServer::handleSessionStatistics(int64_t id, NByteReader& reader)
{
    QVPFileMessage_SessionStats request(id);
    NSmartPtr<QVPFileServerSession> session;
    NResult opened = receiveSessionFor(id, request, reader, session);
    if (!session)
        return opened;
    if (session->isCancelled()) {
        NLog(kModule, this, kNLogLevelDebug, "handleSessionStatistics: session %lld is cancelled", (long long)id);
        return NResult { kNResultOK };
    }
    NLog(kModule, this, kNLogLevelDebug, "Got stats: files %lld, folders %lld, forks %lld",
        (long long)request.m_stats.files, (long long)request.m_stats.folders, (long long)request.m_stats.forks);
    return NResult { kNResultOK };
}

NResult QVPFileServer::handleSessionFinish(int64_t id, NByteReader& reader)
{
    QVPFileMessage_Empty request(kQVPFileMessage_SessionFinish, id);
    NSmartPtr<QVPFileServerSession> session;
    NResult opened = receiveSessionFor(id, request, reader, session);
    if (!session)
        return opened;
    if (session->isCancelled()) {
        NLog(kModule, this, kNLogLevelDebug,
            "handleSessionCreateItem: session %lld is already cancelled, ignoring finish msg", (long long)id);
        return NResult { kNResultOK };
    }
    session->setCurrentFile(nullptr, nullptr, 0);
    (void)sendSessionStatus(id, QVPFileStatusOK, nullptr);
    cancelSession(id);
    return NResult { kNResultOK };
}
