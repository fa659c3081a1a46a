#include "filetransfer/QVPFileServerTask.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/system/NFileHandle.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "QVPFileServerTask"

QVPFileServerTask::QVPFileServerTask(int64_t id)
    : m_id(id)
{
}

QVPFileServerTask::~QVPFileServerTask() = default;

bool QVPFileServerTask::isCancelled()
{
    NMutexLocker locker(m_mutex);
    return m_cancelled;
}

void QVPFileServerTask::cancel()
{
    NMutexLocker locker(m_mutex);
    m_cancelled = true;
}

int64_t QVPFileServerTask::id()
{
    NMutexLocker locker(m_mutex);
    return m_id;
}

QVPFileServerGetIconTask::QVPFileServerGetIconTask(int64_t id, NString* path)
    : QVPFileServerTask(id)
    , m_path(path)
{
}

QVPFileServerGetIconTask::~QVPFileServerGetIconTask() = default;

void QVPFileServerGetIconTask::path(NSmartPtr<NString>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_path;
}

QVPFileServerPathStatsTask::QVPFileServerPathStatsTask(int64_t id, NString* path, Clock clock)
    : QVPFileServerTask(id)
    , m_path(path)
    , m_clock(clock)
{
}

QVPFileServerPathStatsTask::~QVPFileServerPathStatsTask() = default;

void QVPFileServerPathStatsTask::path(NSmartPtr<NString>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_path;
}

QVPFTUtilsStats QVPFileServerPathStatsTask::stats()
{
    NMutexLocker locker(m_mutex);
    return m_stats;
}

void QVPFileServerPathStatsTask::statsProgress(QVPFTUtilsStats stats)
{
    NMutexLocker locker(m_mutex);
    m_stats = stats;
    int64_t now = m_clock();
    // The first counted file always reports.
    if (m_reported && now - m_lastReportTime < kProgressIntervalMicroseconds)
        return;
    m_reported = true;
    m_lastReportTime = now;
    NSmartPtr<NObject> self(this);
    m_progressListeners.invoke(self, stats);
}

QVPFileServerSessionSendTask::QVPFileServerSessionSendTask(int64_t id, NArray* paths)
    : QVPFileServerTask(id)
{
    NMutableArray::create(m_paths);
    for (uint64_t i = 0; paths && i < paths->count(); ++i)
        m_paths->addObject(paths->objectAtIndexNoRetain(i));
}

QVPFileServerSessionSendTask::~QVPFileServerSessionSendTask() = default;

void QVPFileServerSessionSendTask::paths(NSmartPtr<NArray>& out)
{
    NMutexLocker locker(m_pathsMutex);
    out = m_paths.get();
}

QVPFileServerSession::QVPFileServerSession(int64_t sessionId, NString* destination, NString* realDestination)
    : m_sessionId(sessionId)
    , m_currentFolder(destination)
    , m_realDestination(realDestination)
{
}

QVPFileServerSession::~QVPFileServerSession()
{
    NLog("QVPFileServerSession", this, kNLogLevelDebug, "destroy");
}

int64_t QVPFileServerSession::sessionId()
{
    NMutexLocker locker(m_mutex);
    return m_sessionId;
}

void QVPFileServerSession::currentFolder(NSmartPtr<NString>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_currentFolder;
}

void QVPFileServerSession::realDestination(NSmartPtr<NString>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_realDestination;
}

int64_t QVPFileServerSession::depth()
{
    NMutexLocker locker(m_mutex);
    return m_depth;
}

void QVPFileServerSession::setCurrentFile(NFileHandle* handle, NString* path, int64_t size)
{
    NMutexLocker locker(m_mutex);
    if (m_currentFile)
        (void)m_currentFile->close();
    m_currentFile = handle;
    m_currentFilePath = handle ? path : nullptr;
    m_currentFileSize = handle ? size : 0;
    m_currentFileWritten = 0;
}

void QVPFileServerSession::currentFile(NSmartPtr<NFileHandle>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_currentFile;
}

void QVPFileServerSession::currentFilePath(NSmartPtr<NString>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_currentFilePath;
}

bool QVPFileServerSession::addWritten(int64_t count)
{
    NMutexLocker locker(m_mutex);
    m_currentFileWritten += count;
    return m_currentFileWritten == m_currentFileSize;
}

bool QVPFileServerSession::currentFileIsWhole()
{
    NMutexLocker locker(m_mutex);
    return m_currentFileWritten >= m_currentFileSize;
}

void QVPFileServerSession::enterFolder(NString* name)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NString> folder;
    m_currentFolder->stringByAppendingPathComponent(name, folder);
    m_currentFolder = folder;
    ++m_depth;
}

void QVPFileServerSession::leaveFolder()
{
    NMutexLocker locker(m_mutex);
    if (m_depth <= 0)
        return;
    NSmartPtr<NString> parent;
    m_currentFolder->stringByDeletingLastPathComponent(parent);
    m_currentFolder = parent;
    --m_depth;
}

bool QVPFileServerSession::isCancelled()
{
    NMutexLocker locker(m_mutex);
    return m_cancelled;
}

void QVPFileServerSession::setCancelled(uint64_t order)
{
    NMutexLocker locker(m_mutex);
    m_cancelled = true;
    m_cancelOrder = order;
}

uint64_t QVPFileServerSession::cancelOrder()
{
    NMutexLocker locker(m_mutex);
    return m_cancelOrder;
}

void QVPFileServerSession::closeCurrentFileKeepingPath()
{
    NMutexLocker locker(m_mutex);
    if (m_currentFile)
        (void)m_currentFile->close();
    m_currentFile = nullptr;
}
