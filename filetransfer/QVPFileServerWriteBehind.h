#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NFileHandle;
class NString;
class NThread;
class QVPFileServerSession;

// Writes the file data of receive sessions on a thread of its own, so that
// the connection's reader goes back to the socket while the file system
// takes the bytes. Consecutive data of one file gather into one write of up
// to kSegmentBytes; at most kMaxQueued bytes wait, and the reader waits for
// room beyond that.
//
// The writer never takes the file server's mutex: it keeps what it did
// (bytes written, failures in order) until the reader takes it with
// takeResults(). After a failed write it drops what its session still has
// queued, and queue() drops that session's later data, as a cancelled
// session ignores it.
//
// queue(), settle(), discard(), takeResults() and stop() are called on the
// file server's side under its mutex; the thread ends after kIdleSeconds
// without data and comes back with the next queue().
class QVPFileServerWriteBehind : public NObject {
    N_CLASS(QVPFileServerWriteBehind, NObject)
public:
    // A write that failed or stopped short, with what the session reports.
    struct Failure {
        NSmartPtr<QVPFileServerSession> session;
        NSmartPtr<NString> folder; // the session's folder when the data came
        int32_t code = 0; // the write's result code
        bool shortWrite = false;
    };

    static constexpr uint64_t kSegmentBytes = 1 << 20;
    static constexpr uint64_t kMaxQueued = 2 << 20;
    // The writer is woken once this much waits; less is written when the
    // reader settles or after kFlushSeconds.
    static constexpr uint64_t kWakeBytes = 256 << 10;
    static constexpr double kFlushSeconds = 0.02;
    static constexpr double kIdleSeconds = 0.5;

    QVPFileServerWriteBehind();
    ~QVPFileServerWriteBehind() override;

    // Queues a copy of `length` bytes for `file`, after everything queued
    // before. Data of a session whose write failed is dropped.
    NResult queue(QVPFileServerSession* session, NFileHandle* file, NString* folder, const uint8_t* bytes,
        uint64_t length);
    // Nothing queued and nothing being written.
    bool isIdle();
    // Writes everything queued and waits until it is written or dropped.
    void settle();
    // Drops what the session has queued and waits until no write of it runs.
    void discard(QVPFileServerSession* session);
    // The bytes written since the last call; appends the failures since then
    // in the order they happened.
    uint64_t takeResults(std::vector<Failure>& failures);
    // Writes what is queued and ends the thread (joined).
    void stop();
    // How many writes were made (for tests).
    uint64_t writeCountForTesting();
    // How long a little data waits for more (for tests).
    void setFlushSecondsForTesting(double seconds);

private:
    struct Segment {
        NSmartPtr<QVPFileServerSession> session;
        NSmartPtr<NFileHandle> file;
        NSmartPtr<NString> folder;
        std::unique_ptr<uint8_t[]> bytes;
        uint64_t length = 0;
    };

    void writerLoop();
    // Takes the first segment out of the queue.
    Segment takeFirstLocked();
    // Writes one segment without the lock; records its outcome.
    void writeSegment(Segment& segment, std::unique_lock<std::mutex>& lock);
    bool hasFailedLocked(QVPFileServerSession* session) const;
    void dropSessionLocked(QVPFileServerSession* session);
    void recycleLocked(Segment& segment);
    void startWriterLocked(std::unique_lock<std::mutex>& lock);
    // Without a writer thread (none could start), the caller writes what is
    // queued itself.
    void writeQueueLocked(std::unique_lock<std::mutex>& lock);
    // Whether the writer should take the first segment now.
    bool writableLocked() const;

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Segment> m_queue;
    uint64_t m_queuedBytes = 0;
    // The session of the segment being written (every segment has one), or
    // null while nothing is.
    QVPFileServerSession* m_writing = nullptr;
    // Set by settle() and stop(): the writer takes segments however small.
    int m_flushers = 0;
    bool m_stopping = false;
    bool m_writerRunning = false;
    bool m_writerWaiting = false;
    int m_roomWaiters = 0;
    std::vector<std::unique_ptr<uint8_t[]>> m_spare;
    std::vector<NSmartPtr<QVPFileServerSession>> m_failedSessions;
    std::vector<Failure> m_failures;
    uint64_t m_written = 0;
    uint64_t m_writeCount = 0;
    double m_flushSeconds = kFlushSeconds;
    NSmartPtr<NThread> m_writer;
};
