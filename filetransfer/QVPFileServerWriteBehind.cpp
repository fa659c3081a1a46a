#include "filetransfer/QVPFileServerWriteBehind.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "ZuShared/system/NFileHandle.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NThread.h"
#include "filetransfer/QVPFileServerTask.h"

#define kModule "QVPFileServerWriteBehind"

namespace {

std::chrono::steady_clock::duration writeBehindSeconds(double seconds)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

} // namespace

QVPFileServerWriteBehind::QVPFileServerWriteBehind() = default;

QVPFileServerWriteBehind::~QVPFileServerWriteBehind() = default;

NResult QVPFileServerWriteBehind::queue(QVPFileServerSession* session, NFileHandle* file, NString* folder,
    const uint8_t* bytes, uint64_t length)
{
    std::unique_lock<std::mutex> lock(m_lock);
    while (length) {
        if (hasFailedLocked(session))
            return NResult { kNResultOK };
        if (m_queuedBytes >= kMaxQueued) {
            if (!m_writerRunning) {
                writeQueueLocked(lock);
                continue;
            }
            // A full queue is always worth writing: the writer is busy or
            // was woken when it filled.
            ++m_roomWaiters;
            m_changed.wait(lock, [&] { return m_queuedBytes < kMaxQueued || hasFailedLocked(session); });
            --m_roomWaiters;
            continue;
        }
        Segment* tail = m_queue.empty() ? nullptr : &m_queue.back();
        if (!tail || tail->session.get() != session || tail->file.get() != file || tail->folder.get() != folder
            || tail->length == kSegmentBytes) {
            m_queue.emplace_back();
            tail = &m_queue.back();
            tail->session = session;
            tail->file = file;
            tail->folder = folder;
            if (!m_spare.empty()) {
                tail->bytes = std::move(m_spare.back());
                m_spare.pop_back();
            } else {
                tail->bytes.reset(new uint8_t[kSegmentBytes]);
            }
        }
        uint64_t piece = std::min(length, kSegmentBytes - tail->length);
        std::memcpy(tail->bytes.get() + tail->length, bytes, piece);
        tail->length += piece;
        m_queuedBytes += piece;
        bytes += piece;
        length -= piece;
        if (!m_writerRunning)
            startWriterLocked(lock);
        else if (m_writerWaiting && writableLocked())
            m_changed.notify_all();
    }
    return NResult { kNResultOK };
}

bool QVPFileServerWriteBehind::isIdle()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queue.empty() && !m_writing;
}

void QVPFileServerWriteBehind::settle()
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_queue.empty() && !m_writing)
        return;
    ++m_flushers;
    if (!m_writerRunning && !m_queue.empty())
        startWriterLocked(lock);
    if (!m_writerRunning)
        writeQueueLocked(lock);
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_queue.empty() && !m_writing; });
    --m_flushers;
}

void QVPFileServerWriteBehind::discard(QVPFileServerSession* session)
{
    std::unique_lock<std::mutex> lock(m_lock);
    dropSessionLocked(session);
    if (m_writing == session) {
        ++m_flushers;
        m_changed.wait(lock, [&] { return m_writing != session; });
        --m_flushers;
    }
}

uint64_t QVPFileServerWriteBehind::takeResults(std::vector<Failure>& failures)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (Failure& failure : m_failures)
        failures.push_back(std::move(failure));
    m_failures.clear();
    // The caller cancels the failed sessions now: their later data no
    // longer reaches queue().
    m_failedSessions.clear();
    uint64_t written = m_written;
    m_written = 0;
    return written;
}

void QVPFileServerWriteBehind::stop()
{
    settle();
    NSmartPtr<NThread> writer;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
        m_changed.notify_all();
        writer = std::move(m_writer);
    }
    if (writer)
        writer->join();
    std::lock_guard<std::mutex> lock(m_lock);
    m_stopping = false;
    m_spare.clear();
}

void QVPFileServerWriteBehind::setFlushSecondsForTesting(double seconds)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_flushSeconds = seconds;
    m_changed.notify_all();
}

void QVPFileServerWriteBehind::writeQueueLocked(std::unique_lock<std::mutex>& lock)
{
    while (!m_queue.empty() && !m_writing) {
        Segment segment = takeFirstLocked();
        writeSegment(segment, lock);
    }
}

QVPFileServerWriteBehind::Segment QVPFileServerWriteBehind::takeFirstLocked()
{
    Segment segment = std::move(m_queue.front());
    m_queue.pop_front();
    m_queuedBytes -= segment.length;
    return segment;
}

uint64_t QVPFileServerWriteBehind::writeCountForTesting()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_writeCount;
}

bool QVPFileServerWriteBehind::hasFailedLocked(QVPFileServerSession* session) const
{
    for (const NSmartPtr<QVPFileServerSession>& failed : m_failedSessions) {
        if (failed.get() == session)
            return true;
    }
    return false;
}

void QVPFileServerWriteBehind::dropSessionLocked(QVPFileServerSession* session)
{
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        if (it->session.get() != session) {
            ++it;
            continue;
        }
        m_queuedBytes -= it->length;
        recycleLocked(*it);
        it = m_queue.erase(it);
    }
    if (m_roomWaiters)
        m_changed.notify_all();
}

void QVPFileServerWriteBehind::recycleLocked(Segment& segment)
{
    // Enough spare buffers for a full queue and the one being written, so
    // that a transfer allocates none after its first megabytes.
    if (segment.bytes && m_spare.size() < kMaxQueued / kSegmentBytes + 2)
        m_spare.push_back(std::move(segment.bytes));
    segment.bytes.reset();
    segment.session = nullptr;
    segment.file = nullptr;
    segment.folder = nullptr;
    segment.length = 0;
}

bool QVPFileServerWriteBehind::writableLocked() const
{
    if (m_queue.empty())
        return false;
    return m_flushers > 0 || m_stopping || m_queue.size() > 1 || m_queue.front().length >= kWakeBytes;
}

void QVPFileServerWriteBehind::startWriterLocked(std::unique_lock<std::mutex>& lock)
{
    // A writer that ended after its idle time is joined first; it no longer
    // takes m_lock.
    NSmartPtr<NThread> previous = std::move(m_writer);
    if (previous) {
        lock.unlock();
        previous->join();
        lock.lock();
    }
    if (m_writerRunning)
        return;
    NSmartPtr<NThread> thread;
    NThread::create(NSelectorWithTarget::create(this, &QVPFileServerWriteBehind::writerLoop), "QVPFileWriter", false,
        thread);
    if (!thread) {
        NLog(kModule, this, kNLogLevelWarn, "no writer thread");
        return;
    }
    m_writerRunning = true;
    m_writer = thread;
    thread->start();
}

void QVPFileServerWriteBehind::writeSegment(Segment& segment, std::unique_lock<std::mutex>& lock)
{
    m_writing = segment.session.get();
    lock.unlock();
    uint64_t written = 0;
    NResult result = segment.file->write(segment.bytes.get(), segment.length, &written);
    lock.lock();
    ++m_writeCount;
    m_writing = nullptr;
    if (result.ok() && written == segment.length) {
        m_written += written;
    } else {
        NLog(kModule, this, kNLogLevelDebug, "write of %llu bytes failed: %d, %llu written",
            (unsigned long long)segment.length, int(result.m_code), (unsigned long long)written);
        Failure failure;
        failure.session = segment.session;
        failure.folder = segment.folder;
        failure.code = result.m_code;
        failure.shortWrite = result.ok();
        m_failures.push_back(std::move(failure));
        m_failedSessions.push_back(segment.session);
        // What the session queued behind the failure is never written.
        dropSessionLocked(segment.session.get());
    }
    recycleLocked(segment);
}

void QVPFileServerWriteBehind::writerLoop()
{
    std::unique_lock<std::mutex> lock(m_lock);
    auto idleSince = std::chrono::steady_clock::now();
    auto flushAt = idleSince;
    bool flushDue = false;
    for (;;) {
        if (!m_queue.empty() && (flushDue || writableLocked())) {
            Segment segment = takeFirstLocked();
            if (m_roomWaiters)
                m_changed.notify_all();
            writeSegment(segment, lock);
            if (m_flushers || m_roomWaiters)
                m_changed.notify_all();
            flushDue = false;
            idleSince = std::chrono::steady_clock::now();
            continue;
        }
        if (m_stopping)
            break;
        m_writerWaiting = true;
        if (!m_queue.empty()) {
            // A little data waits: more may join it, but it is written
            // after kFlushSeconds in any case.
            if (!flushDue && flushAt <= idleSince)
                flushAt = std::chrono::steady_clock::now() + writeBehindSeconds(m_flushSeconds);
            flushDue = m_changed.wait_until(lock, flushAt) == std::cv_status::timeout;
            if (flushDue)
                flushAt = idleSince;
        } else {
            // Data that comes meanwhile wakes nobody until it is worth a
            // write: looking every kFlushSeconds keeps its wait as short.
            auto idleEnd = idleSince + writeBehindSeconds(kIdleSeconds);
            auto look = std::chrono::steady_clock::now() + writeBehindSeconds(m_flushSeconds);
            m_changed.wait_until(lock, std::min(idleEnd, look));
            if (m_queue.empty() && std::chrono::steady_clock::now() >= idleEnd) {
                m_writerWaiting = false;
                // An idle connection keeps no buffers.
                m_spare.clear();
                break;
            }
            // Data found here has waited up to a look already.
            flushDue = !m_queue.empty();
        }
        m_writerWaiting = false;
    }
    m_writerRunning = false;
    m_changed.notify_all();
}
