#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/MCancellable.h"
#include "ZuShared/thread/NSelector.h"
#include "filetransfer/QVPFTUtils.h"

class NArray;
class NFileHandle;
class NMutableArray;
class NString;

// A request of the file channel that runs on one of the file server's task
// threads: an icon, a statistics walk or a send session. The id is the
// request's (or the session's) id; cancel() only sets a flag that the
// running code checks between steps.
class QVPFileServerTask : public NObject, public MCancellable, public MQVPFileCancellator {
    N_CLASS(QVPFileServerTask, NObject, MCancellable, MQVPFileCancellator)
public:
    ~QVPFileServerTask() override;

    bool isCancelled() override;
    void cancel() override;
    int64_t id();

protected:
    explicit QVPFileServerTask(int64_t id);

    NMutexInlineRec m_mutex;

private:
    bool m_cancelled = false;
    const int64_t m_id;
};

class QVPFileServerGetIconTask : public QVPFileServerTask {
    N_CLASS(QVPFileServerGetIconTask, QVPFileServerTask)
public:
    QVPFileServerGetIconTask(int64_t id, NString* path);
    ~QVPFileServerGetIconTask() override;

    void path(NSmartPtr<NString>& out);

private:
    NSmartPtr<NString> m_path; // as the viewer sent it
};

using QVPFileServerStatsProgressEvent = void(NSmartPtr<NObject>, QVPFTUtilsStats);

// Adds up the sizes below a path; tells its listeners the counters after a
// counted file, at most once per kProgressIntervalMicroseconds.
class QVPFileServerPathStatsTask : public QVPFileServerTask, public MQVPFTUtilsStatsProgress {
    N_CLASS(QVPFileServerPathStatsTask, QVPFileServerTask, MQVPFTUtilsStatsProgress)
public:
    static constexpr int64_t kProgressIntervalMicroseconds = 2000000;
    using Clock = int64_t (*)();

    QVPFileServerPathStatsTask(int64_t id, NString* path, Clock clock);
    ~QVPFileServerPathStatsTask() override;

    void statsProgress(QVPFTUtilsStats stats) override;

    void path(NSmartPtr<NString>& out);
    QVPFTUtilsStats stats();
    // Set under the file server's mutex before the final answer.
    bool m_finished = false;
    NSelectorList<QVPFileServerStatsProgressEvent> m_progressListeners;

private:
    NSmartPtr<NString> m_path;
    QVPFTUtilsStats m_stats;
    int64_t m_lastReportTime = 0;
    bool m_reported = false;
    const Clock m_clock;
};

// Sends whole trees to the viewer.
class QVPFileServerSessionSendTask : public QVPFileServerTask {
    N_CLASS(QVPFileServerSessionSendTask, QVPFileServerTask)
public:
    // `paths`: the viewer's paths in its order.
    QVPFileServerSessionSendTask(int64_t id, NArray* paths);
    ~QVPFileServerSessionSendTask() override;

    void paths(NSmartPtr<NArray>& out);

private:
    NMutexInlineRec m_pathsMutex;
    NSmartPtr<NMutableArray> m_paths;
};

// One upload into a destination folder: where the next item goes, how deep
// the upload is below the destination, and the file being received.
class QVPFileServerSession : public NObject {
    N_CLASS(QVPFileServerSession, NObject)
public:
    // `destination`: the admitted folder, resolved; `realDestination`: its
    // location with every link resolved.
    QVPFileServerSession(int64_t sessionId, NString* destination, NString* realDestination);
    ~QVPFileServerSession() override;

    int64_t sessionId();
    void currentFolder(NSmartPtr<NString>& out);
    void realDestination(NSmartPtr<NString>& out);
    int64_t depth();
    // Closes the previous file (releasing it), takes this one with its
    // announced size; null only closes.
    void setCurrentFile(NFileHandle* handle, NString* path, int64_t size);
    void currentFile(NSmartPtr<NFileHandle>& out);
    void currentFilePath(NSmartPtr<NString>& out);
    // Counts written bytes: true when exactly the announced size is reached.
    bool addWritten(int64_t count);
    // The current file got at least its announced size (a file of 0 bytes
    // is whole at once).
    bool currentFileIsWhole();
    void enterFolder(NString* name);
    void leaveFolder();
    bool isCancelled();
    // Marks the session failed; `order` tells failed sessions apart by age
    // (the larger, the later).
    void setCancelled(uint64_t order = 0);
    uint64_t cancelOrder();
    // Closes the current file's handle but keeps its path: a failed
    // session holds no descriptor while it waits for the viewer's cancel,
    // which still removes the file.
    void closeCurrentFileKeepingPath();

private:
    NMutexInlineRec m_mutex;
    const int64_t m_sessionId;
    NSmartPtr<NString> m_currentFolder;
    NSmartPtr<NString> m_realDestination;
    int64_t m_depth = 0;
    NSmartPtr<NFileHandle> m_currentFile;
    NSmartPtr<NString> m_currentFilePath;
    int64_t m_currentFileWritten = 0;
    int64_t m_currentFileSize = 0;
    bool m_cancelled = false;
    uint64_t m_cancelOrder = 0;
};
