// The file server's background tasks (icons, path statistics, send
// sessions), their thread pool and the cancellation of tasks and sessions.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/mac/NFileIconExtractor.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "ZuShared/system/NDirectoryEnumerator.h"
#include "ZuShared/system/NFileHandle.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NThread.h"
#include "filetransfer/QVPFTUtils.h"
#include "filetransfer/QVPFileRecords.h"
#include "filetransfer/QVPFileServer.h"
#include "filetransfer/QVPFileServerTask.h"
#include "filetransfer/QVPFileServerWriteBehind.h"
#include "transport/MOutputStreamBufferInfo.h"

#define kModule "QVPFileServer"

using namespace QVPFileCoding;

namespace {

void fileServerTaskStatsFields(const QVPFTUtilsStats& stats, QVPFileStatsFields& out)
{
    out.totalBytes = stats.totalBytes;
    out.files = stats.files;
    out.forks = 0;
    out.folders = stats.folders;
    out.links = stats.links;
}

} // namespace

QVPFileServer::TaskClock QVPFileServer::taskClock() const
{
    return m_taskClock ? m_taskClock : &NTime::now;
}

void QVPFileServer::setTaskClock(int64_t (*clock)())
{
    NMutexLocker locker(m_mutex);
    m_taskClock = clock;
}

uint64_t QVPFileServer::taskThreadCount()
{
    NMutexLocker locker(m_mutex);
    return m_taskThreads->count() + m_shortTaskThreads->count();
}

uint64_t QVPFileServer::pendingTaskCount()
{
    NMutexLocker locker(m_mutex);
    return m_pendingTasks->count();
}

NResult QVPFileServer::sendSessionStatus(int64_t id, int32_t status, NString* path)
{
    return sendStatus(id, status, path);
}

NResult QVPFileServer::handleGetIcon(int64_t id, NByteReader& reader)
{
    QVPFileMessage_Path request(kQVPFileMessage_GetIcon, id);
    NResult read = request.decode(reader);
    if (read.failed())
        return read;
    queueTask(NMakeObject<QVPFileServerGetIconTask>(id, request.m_path.get()));
    return NResult { kNResultOK };
}

NResult QVPFileServer::handlePathStats(int64_t id, NByteReader& reader)
{
    QVPFileMessage_Path request(kQVPFileMessage_PathStats, id);
    NResult read = request.decode(reader);
    if (read.failed())
        return read;
    queueTask(NMakeObject<QVPFileServerPathStatsTask>(id, request.m_path.get(),
        taskClock()));
    return NResult { kNResultOK };
}

NResult QVPFileServer::handleStartSend(int64_t id, NByteReader& reader)
{
    QVPFileMessage_StartSend request(id);
    NResult read = request.decode(reader);
    if (read.failed())
        return read;
    queueTask(NMakeObject<QVPFileServerSessionSendTask>(id, request.m_paths.get()));
    return NResult { kNResultOK };
}

void QVPFileServer::taskCharge(QVPFileServerTask* task, uint64_t& paths, uint64_t& bytes)
{
    NSmartPtr<NArray> list;
    NSmartPtr<NString> path;
    if (QVPFileServerSessionSendTask* send = NCast<QVPFileServerSessionSendTask>(task))
        send->paths(list);
    else if (QVPFileServerGetIconTask* icon = NCast<QVPFileServerGetIconTask>(task))
        icon->path(path);
    else if (QVPFileServerPathStatsTask* stats = NCast<QVPFileServerPathStatsTask>(task))
        stats->path(path);
    paths = list ? list->count() : 1;
    bytes = 0;
    // A decoded path holds two bytes a unit.
    auto add = [&bytes](NString* each) { bytes += kPathDecodedBytes + (each ? 2 * each->length() : 0); };
    if (!list) {
        add(path);
        return;
    }
    for (uint64_t i = 0; i < list->count(); ++i)
        add(NCast<NString>(list->objectAtIndexNoRetain(i)));
}

void QVPFileServer::releaseTaskCharge(QVPFileServerTask* task)
{
    uint64_t paths = 0;
    uint64_t bytes = 0;
    taskCharge(task, paths, bytes);
    m_allowance->give(QVPConnectionAllowance::Kind::WaitingTasks);
    m_allowance->give(QVPConnectionAllowance::Kind::WaitingTaskPaths, paths);
    m_allowance->give(QVPConnectionAllowance::Kind::WaitingTaskBytes, bytes);
}

void QVPFileServer::queueTask(QVPFileServerTask* task)
{
    using Kind = QVPConnectionAllowance::Kind;
    uint64_t paths = 0;
    uint64_t bytes = 0;
    taskCharge(task, paths, bytes);
    // Counted for every file channel of the connection: one task of more
    // paths or bytes than the bound is taken when none waits.
    bool taken = m_allowance->take(Kind::WaitingTasks);
    bool pathsTaken = taken && m_allowance->take(Kind::WaitingTaskPaths, paths, true);
    bool bytesTaken = pathsTaken && m_allowance->take(Kind::WaitingTaskBytes, bytes, true);
    if (!bytesTaken) {
        if (pathsTaken)
            m_allowance->give(Kind::WaitingTaskPaths, paths);
        if (taken)
            m_allowance->give(Kind::WaitingTasks);
        // A flood is one event: said once until a task is taken again.
        NLog(kModule, this, m_refusedTasks ? kNLogLevelDebug : kNLogLevelWarn,
            "request %lld refused: %llu tasks holding %llu paths of %llu bytes wait already", (long long)task->id(),
            (unsigned long long)m_allowance->held(Kind::WaitingTasks),
            (unsigned long long)m_allowance->held(Kind::WaitingTaskPaths),
            (unsigned long long)m_allowance->held(Kind::WaitingTaskBytes));
        m_refusedTasks = true;
        (void)sendSessionStatus(task->id(), QVPFileStatusFail, nullptr);
        return;
    }
    m_refusedTasks = false;
    m_pendingTasks->addObject(task);
    startTaskThreads();
}

QVPFileServer::TaskKind QVPFileServer::taskKind(QVPFileServerTask* task)
{
    return NCast<QVPFileServerSessionSendTask>(task) ? TaskKind::Send : TaskKind::Short;
}

NMutableArray* QVPFileServer::taskThreads(TaskKind kind)
{
    return kind == TaskKind::Send ? m_taskThreads.get() : m_shortTaskThreads.get();
}

QVPConnectionAllowance::Kind QVPFileServer::taskThreadAllowance(TaskKind kind)
{
    return kind == TaskKind::Send ? QVPConnectionAllowance::Kind::TaskThreads
                                  : QVPConnectionAllowance::Kind::ShortTaskThreads;
}

bool QVPFileServer::startTaskThreads()
{
    bool started = startTaskThread(TaskKind::Send);
    return startTaskThread(TaskKind::Short) || started;
}

bool QVPFileServer::startTaskThread(TaskKind kind)
{
    NMutableArray* threads = taskThreads(kind);
    uint64_t waiting = 0;
    for (uint64_t i = 0; i < m_pendingTasks->count(); ++i) {
        QVPFileServerTask* task = NCast<QVPFileServerTask>(m_pendingTasks->objectAtIndexNoRetain(i));
        waiting += task && taskKind(task) == kind;
    }
    if (threads->count() >= waiting)
        return false;
    if (threads->count() >= kMaxTaskThreads)
        return false;
    // The connection's other file servers run theirs too; when one of
    // those ends, allowanceRoom() comes back here.
    QVPConnectionAllowance::Kind allowed = taskThreadAllowance(kind);
    if (!m_allowance->take(allowed))
        return false;
    NSmartPtr<NThread> thread;
    NThread::create(NSelectorWithTarget::create(this, &QVPFileServer::taskThreadMain, kind), "ThreadTask", true,
        thread);
    if (!thread) {
        m_allowance->give(allowed);
        return false;
    }
    threads->addObject(thread);
    thread->start();
    return true;
}

void QVPFileServer::allowanceRoom(QVPConnectionAllowance::Kind kind)
{
    if (kind != taskThreadAllowance(TaskKind::Send) && kind != taskThreadAllowance(TaskKind::Short))
        return;
    NMutexLocker locker(m_mutex);
    if (!m_started)
        return;
    while (startTaskThreads()) {
    }
}

void QVPFileServer::takePendingTask(TaskKind kind, NSmartPtr<QVPFileServerTask>& out)
{
    out = nullptr;
    for (uint64_t i = 0; i < m_pendingTasks->count(); ++i) {
        QVPFileServerTask* task = NCast<QVPFileServerTask>(m_pendingTasks->objectAtIndexNoRetain(i));
        if (!task || taskKind(task) != kind)
            continue;
        out = task;
        m_pendingTasks->removeObjectAtIndex(i);
        return;
    }
}

void QVPFileServer::taskThreadMain(TaskKind kind)
{
    NMutexLocker locker(m_mutex);
    while (!NThread::isCurrentThreadCancelled()) {
        NSmartPtr<QVPFileServerTask> task;
        takePendingTask(kind, task);
        if (!task)
            break;
        releaseTaskCharge(task);
        m_runningTasks->addObject(task);
        if (QVPFileServerGetIconTask* icon = NCast<QVPFileServerGetIconTask>(task.get())) {
            NSmartPtr<NString> path;
            icon->path(path);
            runGetIcon(path, icon->id());
        } else if (QVPFileServerSessionSendTask* send = NCast<QVPFileServerSessionSendTask>(task.get())) {
            runSendSession(send);
        } else if (QVPFileServerPathStatsTask* stats = NCast<QVPFileServerPathStatsTask>(task.get())) {
            runPathStats(stats);
        }
        m_runningTasks->removeObject(task);
    }
    NMutableArray* threads = taskThreads(kind);
    NSmartPtr<NThread> current;
    NThread::currentThread(current);
    if (current && threads->containsObject(current)) {
        threads->removeObject(current);
        m_allowance->give(taskThreadAllowance(kind));
    }
}

void QVPFileServer::stopTasks()
{
    for (uint64_t i = 0; i < m_pendingTasks->count(); ++i) {
        if (QVPFileServerTask* task = NCast<QVPFileServerTask>(m_pendingTasks->objectAtIndexNoRetain(i)))
            releaseTaskCharge(task);
    }
    m_pendingTasks->removeAllObjects();
    for (uint64_t i = 0; i < m_runningTasks->count(); ++i) {
        if (QVPFileServerTask* task = NCast<QVPFileServerTask>(m_runningTasks->objectAtIndexNoRetain(i)))
            task->cancel();
    }
    NSmartPtr<NMutableArray> threads;
    NMutableArray::withArray(m_taskThreads, threads);
    if (threads)
        threads->addObjectsFromArray(m_shortTaskThreads);
    for (uint64_t i = 0; threads && i < threads->count(); ++i) {
        if (NThread* thread = NCast<NThread>(threads->objectAtIndexNoRetain(i)))
            thread->cancel();
    }
    // The threads need the mutex to notice and end.
    m_mutex.unlock();
    for (uint64_t i = 0; threads && i < threads->count(); ++i) {
        if (NThread* thread = NCast<NThread>(threads->objectAtIndexNoRetain(i)))
            thread->join();
    }
    m_mutex.lock();
}

void QVPFileServer::runGetIcon(NString* path, int64_t id)
{
    NSmartPtr<NString> resolved;
    NResult result { kNResultFail };
    if (m_iconExtractor)
        result = resolvePath(path, false, nullptr, resolved);
    if (result.failed()) {
        if (resolved)
            NLog(kModule, this, kNLogLevelDebug, "get icon %N fail", resolved.get());
        else
            NLog(kModule, this, kNLogLevelDebug, "get icon %s fail", "NULL");
        (void)sendSessionStatus(id, QVPFTUtils::fileStatusFromResult(result.m_code), path);
        return;
    }
    bool known = false;
    uint32_t index = 0;
    NSmartPtr<NData> png;
    m_iconExtractor->iconIndex(resolved, &known, &index, png);
    int64_t flags = 1;
    if (!known && png && png->length() > 0)
        flags = 3;
    else if (!known)
        index = 0;
    NWriteByteBuffer answer;
    (void)writeByte(answer, kQVPFileMessage_IconReply);
    (void)answer.writeVarint(id);
    (void)answer.writeVarint(flags);
    (void)answer.writeVarint(int64_t(index));
    if (flags & 2)
        (void)writeBlob(answer, png->bytes(), png->length());
    (void)sendBytes(answer.bytes(), answer.length());
}

void QVPFileServer::runPathStats(QVPFileServerPathStatsTask* task)
{
    NSmartPtr<NString> path;
    task->path(path);
    int64_t id = task->id();
    NSmartPtr<NString> resolved;
    NResult result = resolvePath(path, false, nullptr, resolved);
    task->m_progressListeners.add(this, &QVPFileServer::onPathStatsProgress, nullptr);
    QVPFTUtilsStats stats;
    NSmartPtr<NString> errorPath;
    if (result.ok()) {
        NSmartPtr<NMutableArray> paths;
        NMutableArray::withObject(resolved, paths);
        m_mutex.unlock();
        result = QVPFTUtils::statsOfPaths(paths, stats, errorPath, task);
        m_mutex.lock();
        task->m_finished = true;
    }
    if (task->isCancelled())
        return;
    if (result.failed()) {
        (void)sendSessionStatus(id, QVPFTUtils::fileStatusFromResult(result.m_code), errorPath);
        return;
    }
    QVPFileMessage_PathStatsReply reply(id);
    fileServerTaskStatsFields(stats, reply.m_stats);
    reply.m_finished = 1;
    (void)sendRecord(reply);
}

void QVPFileServer::onPathStatsProgress(NSmartPtr<NObject> object, QVPFTUtilsStats stats)
{
    NMutexLocker locker(m_mutex);
    QVPFileServerPathStatsTask* task = NCast<QVPFileServerPathStatsTask>(object.get());
    // A report that arrives after the final answer is dropped.
    if (!task || task->m_finished || task->isCancelled())
        return;
    QVPFileMessage_PathStatsReply reply(task->id());
    fileServerTaskStatsFields(stats, reply.m_stats);
    reply.m_finished = 0;
    (void)sendRecord(reply);
}

void QVPFileServer::runSendSession(QVPFileServerSessionSendTask* task)
{
    int64_t id = task->id();
    NSmartPtr<NArray> paths;
    task->paths(paths);
    // Everything below works on the admitted paths, never the raw ones.
    // They are admitted and walked without the server's mutex, and the
    // task's cancel is looked at between paths: a viewer's list may hold
    // tens of thousands, and the stop of the server (which takes the mutex
    // to cancel the task) must not wait for them, nor must the channel's
    // other requests.
    NSmartPtr<NMutableArray> admitted;
    NMutableArray::create(admitted);
    NResult admission { kNResultOK };
    NSmartPtr<NString> refusedPath;
    m_mutex.unlock();
    for (uint64_t i = 0; paths && i < paths->count() && !task->isCancelled(); ++i) {
        NString* path = NCast<NString>(paths->objectAtIndexNoRetain(i));
        NSmartPtr<NString> resolved;
        admission = resolvePath(path, false, nullptr, resolved);
        if (admission.failed()) {
            refusedPath = path;
            break;
        }
        admitted->addObject(resolved);
    }
    QVPFTUtilsStats stats;
    NSmartPtr<NString> errorPath;
    NResult walked { kNResultOK };
    if (admission.ok() && !task->isCancelled())
        walked = QVPFTUtils::statsOfPaths(admitted, stats, errorPath, task);
    m_mutex.lock();
    if (task->isCancelled())
        return;
    if (admission.failed()) {
        (void)sendSessionStatus(id, QVPFTUtils::fileStatusFromResult(admission.m_code), refusedPath);
        return;
    }
    if (walked.failed()) {
        (void)sendSessionStatus(id, QVPFTUtils::fileStatusFromResult(walked.m_code), errorPath);
        NLog(kModule, this, kNLogLevelDebug, "stats accumulation failed");
        return;
    }
    QVPFileMessage_SessionStats statsRecord(id);
    fileServerTaskStatsFields(stats, statsRecord.m_stats);
    (void)sendRecord(statsRecord);

    // The data records' framing goes in front of the chunk.
    std::vector<uint8_t> buffer(kDataRecordRoom + kSendChunkBytes);
    NSmartPtr<NString> lastPath;
    NResult result { kNResultOK };
    for (uint64_t i = 0; i < admitted->count(); ++i) {
        result = sendItem(task, NCast<NString>(admitted->objectAtIndexNoRetain(i)), lastPath,
            buffer.data() + kDataRecordRoom);
        if (result.failed())
            break;
    }
    if (task->isCancelled())
        return;
    NLog(kModule, this, kNLogLevelDebug, "writing session finish %d", result.m_code);
    if (result.failed()) {
        (void)sendSessionStatus(id, QVPFTUtils::fileStatusFromResult(result.m_code), lastPath);
        return;
    }
    QVPFileMessage_Empty finish(kQVPFileMessage_SessionFinish, id);
    (void)sendRecord(finish);
}

NResult QVPFileServer::sendItem(QVPFileServerTask* task, NString* path, NSmartPtr<NString>& lastPath,
    uint8_t* buffer)
{
    NLog(kModule, this, kNLogLevelDebug, "sending %N", path);
    if (!path || !m_fileManager->itemExists(path, false, nullptr))
        return NResult { kNResultFail };
    NSmartPtr<NMutableDictionary> attributes;
    m_fileManager->attributesOfItem(path, attributes, nullptr);
    bool isLink = m_fileManager->isSymbolicLink(path);
    if (task->isCancelled())
        return NResult { kNResultCancelled };
    lastPath = path;

    int64_t id = task->id();
    QVPFileMessage_CreateItem item(id);
    path->lastPathComponent(item.m_name);
    item.m_attributes = attributes;

    NSmartPtr<NString> type;
    if (attributes)
        attributes->getString(kNFileManagerFileType, type);
    if (isLink) {
        NResult read = m_fileManager->destinationOfSymbolicLink(path, item.m_linkTarget);
        if (read.failed()) {
            NLog(kModule, this, kNLogLevelDebug, "failed to obtain destionation of %N", path);
            return read;
        }
        item.m_kind = 1;
        (void)sendRecord(item);
        return NResult { kNResultOK };
    }
    if (NIsEqual(type, kNFileManagerFileTypeDirectory)) {
        item.m_kind = 2;
        (void)sendRecord(item);
        NSmartPtr<NDirectoryEnumerator> enumerator;
        m_mutex.unlock();
        NResult opened = m_fileManager->createEnumerator(path, enumerator);
        m_mutex.lock();
        if (opened.ok() && !enumerator)
            opened = NResult { kNResultFail };
        if (opened.failed()) {
            NLog(kModule, this, kNLogLevelDebug, "failed to enumerate dir %N", path);
            return opened;
        }
        if (task->isCancelled())
            return NResult { kNResultCancelled };
        while (true) {
            NSmartPtr<NObject> next;
            enumerator->nextObject(next);
            NString* name = NCast<NString>(next.get());
            if (!name)
                break;
            NSmartPtr<NString> child;
            path->stringByAppendingPathComponent(name, child);
            NResult sent = sendItem(task, child, lastPath, buffer);
            if (sent.failed())
                return sent;
        }
        QVPFileMessage_Empty levelUp(kQVPFileMessage_LevelUp, id);
        (void)sendRecord(levelUp);
        return NResult { kNResultOK };
    }

    // Only regular files: a FIFO or a device would block or never end.
    struct stat status;
    if (lstat(path->fileSystemRepresentation(), &status) != 0 || !S_ISREG(status.st_mode)) {
        NLog(kModule, this, kNLogLevelDebug, "failed to open file for read %N", path);
        return NResult { kNResultInvalidArguments };
    }
    NSmartPtr<NFileHandle> file;
    NResult opened = NFileHandle::openForReading(path, file);
    if (opened.ok() && !file)
        opened = NResult { kNResultFail };
    if (opened.failed()) {
        NLog(kModule, this, kNLogLevelDebug, "failed to open file for read %N", path);
        return opened;
    }
    int64_t size = file->seekToEnd();
    if (size < 0)
        size = 0;
    item.m_kind = 0;
    item.m_size = size;
    (void)sendRecord(item);
    (void)file->seek(0);
    return sendFileData(task, path, file, size, buffer);
}

NResult QVPFileServer::sendFileData(QVPFileServerTask* task, NString* path, NFileHandle* file, int64_t size,
    uint8_t* buffer)
{
    int64_t id = task->id();
    int64_t sent = 0;
    while (sent < size) {
        uint64_t want = uint64_t(size - sent) < kSendChunkBytes ? uint64_t(size - sent) : kSendChunkBytes;
        uint64_t got = 0;
        m_mutex.unlock();
        NResult read = file->read(buffer, want, &got);
        m_mutex.lock();
        if (read.ok() && got == 0)
            read = NResult { kNResultEOF };
        if (read.failed()) {
            NLog(kModule, this, kNLogLevelDebug, "fail on read %N, stopping", path);
            return read;
        }
        if (task->isCancelled())
            return NResult { kNResultCancelled };
        NResult room = waitForChannelRoom(task);
        if (room.failed())
            return room;
        (void)sendDataRecord(kQVPFileMessage_FileData, id, nullptr, buffer, got);
        sent += int64_t(got);
        m_bytesSent += int64_t(got);
        notifyStats();
    }
    return NResult { kNResultOK };
}

NResult QVPFileServer::waitForChannelRoom(QVPFileServerTask* task)
{
    NSmartPtr<NOutputStream> stream;
    channelStream(stream);
    MOutputStreamBufferInfo* info = NCast<MOutputStreamBufferInfo>(stream.get());
    if (!info)
        return NResult { kNResultOK };
    while (!task->isCancelled() && info->bufferedBytes() > kSendBufferedLimit) {
        m_mutex.unlock();
        NResult waited = info->waitUntilBufferedBelow(kSendBufferedLimit, kSendWaitMicroseconds);
        m_mutex.lock();
        // A closed stream takes nothing more: the session ends.
        if (waited.m_code == kNResultCancelled)
            return waited;
    }
    // Nor more than the whole connection's output budget, whatever the
    // other channels hold.
    while (!task->isCancelled()) {
        NResult waited = waitForOutputRoom(double(kSendWaitMicroseconds) / 1e6);
        if (waited.m_code == kNResultCancelled)
            return waited;
        if (waited.ok())
            break;
    }
    if (task->isCancelled())
        return NResult { kNResultCancelled };
    return NResult { kNResultOK };
}

bool QVPFileServer::cancelSession(int64_t id)
{
    NLog(kModule, this, kNLogLevelDebug, "request to cancel session %lld", (long long)id);
    NMutableArray* lists[] = { m_pendingTasks.get(), m_runningTasks.get() };
    for (NMutableArray* list : lists) {
        for (uint64_t i = 0; i < list->count(); ++i) {
            NSmartPtr<QVPFileServerTask> task(NCast<QVPFileServerTask>(list->objectAtIndexNoRetain(i)));
            if (!task || task->id() != id)
                continue;
            NLog(kModule, this, kNLogLevelDebug, "found task, cancelling");
            task->cancel();
            if (list == m_pendingTasks.get())
                releaseTaskCharge(task);
            m_pendingTasks->removeObject(task);
            m_runningTasks->removeObject(task);
            return true;
        }
    }
    NSmartPtr<QVPFileServerSession> session;
    findReceiveSession(id, session);
    if (!session)
        return false;
    NLog(kModule, this, kNLogLevelDebug, "found recv session, cancelling");
    // Its queued data is dropped, and a write of it in progress ends before
    // the file goes.
    m_writeBehind->discard(session);
    collectWrites(true);
    // A failed session's file is closed already; its path stays for this.
    NSmartPtr<NString> filePath;
    session->currentFilePath(filePath);
    if (filePath) {
        session->setCurrentFile(nullptr, nullptr, 0);
        NLog(kModule, this, kNLogLevelDebug, "removing incomplete file %N", filePath.get());
        (void)m_fileManager->removeItem(filePath);
    }
    NSmartPtr<NNumber> key;
    NNumber::withLong(id, key);
    // Looked up again: a write failure collected above may have failed it,
    // and so given its place back already.
    NSmartPtr<QVPFileServerSession> still;
    findReceiveSession(id, still);
    if (still.get() != session.get())
        return true;
    if (!session->isCancelled())
        m_allowance->give(QVPConnectionAllowance::Kind::ReceiveSessions);
    m_receiveSessions->removeObjectForKey(key);
    return true;
}
