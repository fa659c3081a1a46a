#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "protocol/MQVPFileServerStats.h"
#include "protocol/QVPConnectionAllowance.h"
#include "protocol/QVPServerModule.h"

struct NByteReader;
class MNetworkRateInfo;
class NArray;
class NDictionary;
class NDirectoryEnumerator;
class NFileHandle;
class NFileIconExtractor;
class NFileManager;
class NMutableArray;
class NMutableDictionary;
class NString;
class NWriteByteBuffer;
class MQVPFileShareProvider;
class QVPFileRecord;
class QVPFileServerPathStatsTask;
class QVPFileServerSession;
class QVPFileServerSessionSendTask;
class QVPFileServerShare;
class QVPFileServerTask;
class QVPFileServerWriteBehind;
struct QVPFTUtilsStats;

// One open file of a file server, closed when the entry goes.
class QVPFileServerFileEntry : public NObject {
    N_CLASS(QVPFileServerFileEntry, NObject)
public:
    QVPFileServerFileEntry(NString* path, NFileHandle* handle, QVPFileServerShare* share);
    ~QVPFileServerFileEntry() override;

    const NSmartPtr<NString> m_path; // as the viewer sent it
    const NSmartPtr<NFileHandle> m_handle;
    const NSmartPtr<QVPFileServerShare> m_share; // the share that admitted it
};

// One open folder listing of a file server.
class QVPFileServerDirEnum : public NObject {
    N_CLASS(QVPFileServerDirEnum, NObject)
public:
    QVPFileServerDirEnum(NString* path, NDirectoryEnumerator* enumerator);
    ~QVPFileServerDirEnum() override;

    const NSmartPtr<NString> m_path; // the resolved folder
    const NSmartPtr<NDirectoryEnumerator> m_enumerator;
};

// Serves the file channel ("FILE...") of one connection: the viewer's file
// records answered against the local file system, but only inside the
// server's shares. It lists the shares, opens, reads, writes and closes
// files and lists folders under numbered handles (never reused), creates
// folders, deletes and moves items, and counts the bytes it moves.
//
// Every path is confined to the share that admits it: backslashes count as
// separators, a ".." component is refused, a share admits a path only on a
// component boundary, and a path whose real location (links resolved)
// leaves the share is refused.
//
// Requests run on the transport's reader thread under the module's mutex
// and are answered at once, except icons, path statistics and send sessions:
// those become tasks that "ThreadTask" threads run, each holding the
// module's mutex except around file-system walks, chunk reads and
// flow-control waits. Send sessions run on at most kMaxTaskThreads threads
// and the short tasks (icons, statistics) on as many threads of their own:
// a browser's short requests are answered while long downloads hold every
// thread a send session may have. Receive sessions are handled on the reader
// thread; their file data is written behind on a writer thread that never
// takes the mutex, and every other record waits until what came before it
// is written, so that a failed write is reported before its answer.
// Statistics listeners run with the mutex held.
class QVPFileServer : public QVPServerModule, public MQVPFileServerStats {
    N_CLASS(QVPFileServer, QVPServerModule, MQVPFileServerStats)
public:
    // At most this many files and this many listings are open for all the
    // file channels of a connection (QVPConnectionAllowance).
    static constexpr uint64_t kMaxOpenFiles = QVPConnectionAllowance::kOpenFiles;
    static constexpr uint64_t kMaxOpenDirs = QVPConnectionAllowance::kOpenListings;
    // The most one read answers; a larger count is read short.
    static constexpr uint64_t kMaxReadCount = 1 << 20;
    // Task threads of one server for send sessions, and as many for short
    // tasks; the connection's file servers run at most
    // QVPConnectionAllowance::kTaskThreads and kShortTaskThreads together.
    static constexpr uint64_t kMaxTaskThreads = 5;
    // Tasks that wait for a thread, the viewer's paths they hold in all (a
    // send session of many paths holds them all while it waits) and the
    // bytes those paths take decoded (kPathDecodedBytes each beside two a
    // character), for all the file channels of a connection. A request beyond
    // any is refused with the status of a failure, except that one send
    // session of more paths or bytes is taken when none waits.
    static constexpr uint64_t kMaxPendingTasks = QVPConnectionAllowance::kWaitingTasks;
    static constexpr uint64_t kMaxPendingTaskPaths = QVPConnectionAllowance::kWaitingTaskPaths;
    static constexpr uint64_t kPathDecodedBytes = 128;
    // Receive sessions at once for all the file channels of a connection,
    // each holding at most one file open. A session that failed holds no
    // place and no file (it only waits for the viewer's cancel); at most
    // kMaxFailedSessions of those are kept per server, the oldest going
    // first as at a cancel.
    static constexpr uint64_t kMaxReceiveSessions = QVPConnectionAllowance::kReceiveSessions;
    static constexpr uint64_t kMaxFailedSessions = 64;
    // One read of a send session; the session's records carry at most this.
    static constexpr uint64_t kSendChunkBytes = 65536;
    // A send session pauses while more than this waits in the channel stream.
    static constexpr uint64_t kSendBufferedLimit = 524288;
    static constexpr int64_t kSendWaitMicroseconds = 10000;
    // The room a data record's framing takes in front of its bytes: the
    // message length, the code, the id, a status and the byte count.
    static constexpr uint64_t kDataRecordRoom = 40;
    // Statistics listeners hear of bytes written behind at most this often,
    // and whenever a file or a session ends.
    static constexpr int64_t kReceiveStatsMicroseconds = 100000;

    QVPFileServer();
    ~QVPFileServer() override;

    // Names that begin with "FILE", while not started: a further channel
    // gets a server of its own.
    bool acceptsChannel(int64_t channel, NData* name) override;
    bool requiresRemoteControl() override;
    NResult handleMessage(const uint8_t* bytes, uint64_t length) override;
    // Reads of files and listings, icons, shares and path statistics wait
    // while the output is over its budget; everything else, uploads first,
    // is acted on at once, except a write or a close of a handle that a
    // waiting request names, which keeps its place behind it.
    QVPMessageTurn messageTurn(const uint8_t* bytes, uint64_t length) override;
    NResult start(QVPChannelParams* params) override;
    void stop() override;

    void addStatsListener(NSmartPtr<NSelectorBase<QVPFileServerStatsEvent>> callback) override;
    void removeStatsListeners(const void* target) override;

    // Admits a viewer path: 0 with the path to use (and the admitting share
    // when asked); -1 without a path; -5 for a ".." component, a NUL or a
    // path that is not absolute; -8 when no share admits it (for a write,
    // no writable share), or when its real location leaves the share. The
    // last component is not followed: the answer names a link itself, after
    // its target was found inside the share. Needs no lock: it takes the
    // server's mutex only to read the share list.
    NResult resolvePath(NString* path, bool forWriting, NSmartPtr<QVPFileServerShare>* share,
        NSmartPtr<NString>& resolved);
    // Fills the share list once: the share provider's, or the user's
    // standard folders, the volumes folder and "/".
    NResult buildShares();
    void shares(NSmartPtr<NArray>& out);
    // Uses this provider instead of the connection's (before the first
    // request).
    void setShareProvider(MQVPFileShareProvider* provider);

    // Writes the record as one message of the channel.
    NResult sendRecord(QVPFileRecord& record);
    void notifyStats();

    int64_t bytesSent();
    int64_t bytesReceived();

    // Cancels the task or the receive session with this id; false when none
    // has it.
    bool cancelSession(int64_t id);
    // The clock of statistics progress (monotonic microseconds); tests give
    // their own.
    void setTaskClock(int64_t (*clock)());
    uint64_t taskThreadCount();
    uint64_t pendingTaskCount();
    // The writer of receive sessions' data (for tests).
    QVPFileServerWriteBehind* writeBehindForTesting();

private:
    NResult sendBytes(const uint8_t* bytes, uint64_t length);
    // Sends a FileData record (no status) or a ReadFileReply (with one) of
    // the `length` bytes at `data`, writing its framing into the
    // kDataRecordRoom bytes in front of them: one write of the channel
    // stream and no copy of the data on the way.
    NResult sendDataRecord(uint8_t code, int64_t id, const int32_t* status, uint8_t* data, uint64_t length);
    NResult sendStatus(int64_t id, int32_t status, NString* path);

    NResult handleHello(int64_t id, NByteReader& reader);
    NResult handleStatus(int64_t id, NByteReader& reader);
    NResult handleOpenFile(int64_t id, NByteReader& reader);
    NResult handleReadFile(int64_t id, NByteReader& reader);
    NResult handleWriteFile(int64_t id, NByteReader& reader);
    NResult handleCloseFile(int64_t id, NByteReader& reader);
    NResult handleGetIcon(int64_t id, NByteReader& reader);
    NResult handleOpenDir(int64_t id, NByteReader& reader);
    NResult handleReadDir(int64_t id, NByteReader& reader);
    NResult handleCloseDir(int64_t id, NByteReader& reader);
    // Closes handle (read from the record) of `table`: status 0, or -3 when
    // it names nothing open.
    NResult closeHandle(int64_t id, NByteReader& reader, NMutableDictionary* table, const char* closedLog,
        const char* failedLog);
    NResult handleCreateDir(int64_t id, NByteReader& reader);
    NResult handleDelete(int64_t id, NByteReader& reader);
    NResult handleMove(int64_t id, NByteReader& reader);
    NResult handlePathStats(int64_t id, NByteReader& reader);
    NResult handleListShares(int64_t id);
    NResult handleStartSend(int64_t id, NByteReader& reader);
    NResult handleCancelSession(int64_t id);

    // Opens the resolved path by the create mode of a write.
    NResult openForWrite(NString* path, uint8_t createMode, NSmartPtr<NFileHandle>& out);
    // One directory entry of a listing.
    void appendDirEntry(QVPFileServerDirEnum* listing, NString* name, NWriteByteBuffer& out);
    NResult sendSessionStatus(int64_t id, int32_t status, NString* path);

    // Tasks. Queues the task, holding `paths` of the viewer's, unless too
    // much waits already (then the viewer hears of a failure).
    void queueTask(QVPFileServerTask* task);
    // What a waiting task holds of the viewer's: its paths and their bytes
    // once decoded.
    static void taskCharge(QVPFileServerTask* task, uint64_t& paths, uint64_t& bytes);
    // Takes the task out of the waiting ones' counts (it leaves
    // m_pendingTasks).
    void releaseTaskCharge(QVPFileServerTask* task);
    // Send sessions, and the short tasks, which run on threads of their own.
    enum class TaskKind : uint8_t { Send, Short };
    static TaskKind taskKind(QVPFileServerTask* task);
    // The threads of the kind, and the connection's allowance they count in.
    NMutableArray* taskThreads(TaskKind kind);
    static QVPConnectionAllowance::Kind taskThreadAllowance(TaskKind kind);
    // Starts one task thread of each kind that is wanted and allowed: true
    // when it started one.
    bool startTaskThreads();
    bool startTaskThread(TaskKind kind);
    // The connection's allowance has room again (on the run loop).
    void allowanceRoom(QVPConnectionAllowance::Kind kind);
    // Runs the waiting tasks of its kind until none is left.
    void taskThreadMain(TaskKind kind);
    // Takes the first waiting task of the kind out of m_pendingTasks.
    void takePendingTask(TaskKind kind, NSmartPtr<QVPFileServerTask>& out);
    void runGetIcon(NString* path, int64_t id);
    void runPathStats(QVPFileServerPathStatsTask* task);
    void onPathStatsProgress(NSmartPtr<NObject> task, QVPFTUtilsStats stats);
    void runSendSession(QVPFileServerSessionSendTask* task);
    // `buffer` holds kSendChunkBytes, with kDataRecordRoom writable bytes in
    // front of it.
    NResult sendItem(QVPFileServerTask* task, NString* path, NSmartPtr<NString>& lastPath, uint8_t* buffer);
    NResult sendFileData(QVPFileServerTask* task, NString* path, NFileHandle* file, int64_t size,
        uint8_t* buffer);
    // Waits, the mutex released, while the channel stream holds too much.
    NResult waitForChannelRoom(QVPFileServerTask* task);
    void stopTasks();

    // Receive sessions.
    NResult handleStartReceive(int64_t id, NByteReader& reader);
    NResult handleSessionCreateItem(int64_t id, NByteReader& reader);
    NResult handleSessionFileData(int64_t id, NByteReader& reader);
    NResult handleSessionLevelUp(int64_t id, NByteReader& reader);
    NResult handleSessionStatistics(int64_t id, NByteReader& reader);
    NResult handleSessionFinish(int64_t id, NByteReader& reader);
    void findReceiveSession(int64_t id, NSmartPtr<QVPFileServerSession>& out);
    // Decodes a session record and finds its receive session. `out` is set
    // only when the session exists; otherwise the answer is the decoding
    // failure or the result of telling the viewer NotFound.
    NResult receiveSessionFor(int64_t id, QVPFileRecord& request, NByteReader& reader,
        NSmartPtr<QVPFileServerSession>& out);
    // Hands what the writer did to the statistics and reports its failures
    // on their sessions; `force` tells the statistics listeners at once.
    void collectWrites(bool force);
    // The clock of tasks and of the receive statistics' pace: the one set
    // for tests, else the system's.
    using TaskClock = int64_t (*)();
    TaskClock taskClock() const;
    // Waits until every queued write is done, then collects.
    void settleWrites();
    // Drops the queued writes of receive session `id`.
    void discardWrites(int64_t id);
    // Ends every receive session (the server stops): each current file
    // short of its announced size is removed.
    void dropReceiveSessions();
    // Ends a receive session that goes without its finish (the server
    // stops, or a StartReceive of its id replaces it): its data still
    // queued is dropped, and its current file, unless whole, is removed.
    // A session that did not fail gives its place back unless `keepPlace`.
    void endReceiveSession(QVPFileServerSession* session, bool keepPlace);
    // Keeps at most kMaxFailedSessions failed sessions: the oldest beyond
    // them go as at a cancel.
    void dropOldFailedSessions();
    // Marks the session cancelled and reports the status once.
    void failSession(QVPFileServerSession* session, int32_t status, NString* path);
    // A write of the session's file data that failed with `code` or, when
    // `shortWrite`, took fewer bytes than given: fails the session with the
    // status that says so.
    void failWrite(QVPFileServerSession* session, NString* folder, int32_t code, bool shortWrite);
    // The item's folder still lies inside the session's destination.
    bool sessionFolderIsConfined(QVPFileServerSession* session, NString* folder);
    NResult createSessionItem(QVPFileServerSession* session, int32_t kind, NString* path, NString* linkTarget,
        NDictionary* attributes, int64_t size);
    // Sets the share's owner on the path, when the share names one.
    NResult applyOwner(QVPFileServerShare* share, NString* path);
    // A resolved path that names one of the shares' roots.
    bool isShareRoot(NString* resolved);

    NSelectorList<QVPFileServerStatsEvent> m_statsListeners;
    int32_t m_nextFileHandle = 1;
    NSmartPtr<NMutableDictionary> m_openFiles;
    int32_t m_nextDirHandle = 1;
    NSmartPtr<NMutableDictionary> m_openDirs;
    NSmartPtr<NMutableArray> m_pendingTasks;
    NSmartPtr<NMutableArray> m_runningTasks;
    NSmartPtr<NMutableArray> m_taskThreads;
    NSmartPtr<NMutableArray> m_shortTaskThreads;
    NSmartPtr<NMutableDictionary> m_receiveSessions;
    NSmartPtr<NFileIconExtractor> m_iconExtractor;
    TaskClock m_taskClock = nullptr;
    NSmartPtr<NFileManager> m_fileManager;
    NSmartPtr<NObject> m_shareProviderObject;
    MQVPFileShareProvider* m_shareProvider = nullptr; // an interface of m_shareProviderObject
    NSmartPtr<NArray> m_shares;
    NSmartPtr<MNetworkRateInfo> m_rateInfo;
    // What ReadFile reads into, kDataRecordRoom in front; it only grows.
    std::vector<uint8_t> m_readBuffer;
    int64_t m_bytesReceived = 0;
    NSmartPtr<QVPFileServerWriteBehind> m_writeBehind;
    int64_t m_lastReceiveStats = 0;
    bool m_receiveStatsPending = false;
    int64_t m_bytesSent = 0;
    // A refusal of a flood of tasks, receive sessions, open files or
    // listings is said once.
    bool m_refusedTasks = false;
    bool m_refusedSessions = false;
    bool m_refusedFiles = false;
    bool m_refusedListings = false;
    // What the server holds is counted in its connection's allowance too
    // (its own until start()).
    NSmartPtr<QVPConnectionAllowance> m_allowance;
    // Counts the sessions that failed (their order of failing).
    uint64_t m_sessionFailures = 0;
    bool m_started = false;
};
