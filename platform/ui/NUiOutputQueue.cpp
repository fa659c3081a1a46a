#include "platform/ui/NUiOutputQueue.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/machine/Threads.h"

namespace {

// What a descriptor that cannot be made non-blocking may be given at once
// when poll says it has room: a pipe or terminal with room takes this much
// without waiting.
constexpr size_t kOutputSmallWrite = 512;
// How long the writer waits for room before it looks at its queue again.
constexpr int kOutputPollMilliseconds = 100;

uint64_t outputCountLines(const std::string& text, size_t from, size_t to)
{
    uint64_t count = 0;
    for (size_t i = from; i < to; ++i)
        count += text[i] == '\n';
    return count;
}

} // namespace

NUiOutputQueue::NUiOutputQueue(int fd, Kind kind, size_t limit)
    : m_fd(fd)
    , m_kind(kind)
    , m_limit(limit < 2 ? 2 : limit)
{
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        m_broken = true;
        return;
    }
    m_isSocket = S_ISSOCK(info.st_mode);
    int flags = fcntl(fd, F_GETFL);
    bool nonBlocking = flags >= 0 && (flags & O_NONBLOCK);
    // A pipe or terminal opened again through /proc is a description of our
    // own, so O_NONBLOCK on it leaves the shell's descriptor as it was. A
    // regular file is never reopened: its new description would write from
    // offset 0 over what is there.
    if (!m_isSocket && !nonBlocking && (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode))) {
        char path[64];
        std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
        m_nonBlockingFd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    }
    if (pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wakePipe[0] = m_wakePipe[1] = -1;
}

NUiOutputQueue::~NUiOutputQueue()
{
    stop(1.0);
    if (m_nonBlockingFd >= 0)
        close(m_nonBlockingFd);
    for (int fd : m_wakePipe) {
        if (fd >= 0)
            close(fd);
    }
}

ssize_t NUiOutputQueue::writeNow(const char* bytes, size_t length)
{
    for (;;) {
        ssize_t n;
        if (m_isSocket) {
            n = send(m_fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (m_nonBlockingFd >= 0) {
            n = ::write(m_nonBlockingFd, bytes, length);
        } else {
            struct stat info {};
            bool regular = fstat(m_fd, &info) == 0 && S_ISREG(info.st_mode);
            int flags = fcntl(m_fd, F_GETFL);
            if (!regular && !(flags >= 0 && (flags & O_NONBLOCK))) {
                // No way to write without waiting: only a small piece, and
                // only when the descriptor says it has room.
                pollfd room { m_fd, POLLOUT, 0 };
                if (poll(&room, 1, 0) <= 0 || !(room.revents & POLLOUT))
                    return (room.revents & (POLLERR | POLLHUP)) ? -1 : 0;
                if (length > kOutputSmallWrite)
                    length = kOutputSmallWrite;
            }
            n = ::write(m_fd, bytes, length);
        }
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
}

void NUiOutputQueue::write(const std::string& bytes)
{
    if (bytes.empty())
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_broken)
        return;
    size_t written = 0;
    if (m_pending.empty() && !m_writing) {
        ssize_t n = writeNow(bytes.data(), bytes.size());
        if (n < 0) {
            m_broken = true;
            return;
        }
        written = size_t(n);
        if (written == bytes.size())
            return;
    }
    if (m_stopping) {
        // The writer is gone: nothing waits any more.
        uint64_t lost = outputCountLines(bytes, written, bytes.size());
        m_droppedLines += lost;
        return;
    }
    if (m_kind == Kind::Screens)
        m_pending.assign(bytes, written, std::string::npos);
    else
        m_pending.append(bytes, written, std::string::npos);
    if (m_pending.size() > m_limit)
        dropForRoomLocked();
    m_changed.notify_all();
    if (m_writer.joinable() || m_writerStarting)
        return;
    m_writerStarting = true;
    lock.unlock();
    startWriter();
}

void NUiOutputQueue::dropForRoomLocked()
{
    if (m_kind == Kind::Screens) {
        // A screen larger than the limit still goes out whole: a cut one
        // would leave the terminal half drawn.
        return;
    }
    // The first line may be the rest of one the reader has partly seen:
    // it stays, and whole lines after it go, oldest first, down to half the
    // limit. A line in their place says how many.
    size_t firstEnd = m_pending.find('\n');
    if (firstEnd == std::string::npos)
        return;
    size_t from = firstEnd + 1;
    size_t target = m_limit / 2;
    size_t cut = from;
    while (cut < m_pending.size() && m_pending.size() - (cut - from) > target) {
        size_t end = m_pending.find('\n', cut);
        if (end == std::string::npos)
            break;
        cut = end + 1;
    }
    if (cut == from)
        return;
    uint64_t lost = outputCountLines(m_pending, from, cut);
    m_droppedLines += lost;
    std::string notice = "[ui] error: the output was not read; " + std::to_string(lost) + " lines left out\n";
    m_pending.replace(from, cut - from, notice);
}

void NUiOutputQueue::startWriter()
{
    // Made without the lock: a thread that cannot be made is logged, and the
    // log may be written through this very queue. What waits stays within
    // the limit, and the next write tries again.
    std::thread writer;
    NResult made = vmac::startThread("ui.outputThread", "the output writer", [this] { writerLoop(); }, writer);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_writerStarting = false;
    if (made.failed())
        return;
    if (!m_stopping) {
        m_writer = std::move(writer);
        return;
    }
    // Stopped meanwhile: the writer sees it and ends at once.
    lock.unlock();
    writer.join();
}

void NUiOutputQueue::writerLoop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return !m_pending.empty() || m_stopping; });
        if (m_stopping || m_broken)
            break;
        std::string taking;
        taking.swap(m_pending);
        m_writing = true;
        size_t done = 0;
        bool abandoned = false;
        while (done < taking.size() && !abandoned) {
            lock.unlock();
            ssize_t n = writeNow(taking.data() + done, taking.size() - done);
            if (n == 0) {
                int fd = m_nonBlockingFd >= 0 ? m_nonBlockingFd : m_fd;
                pollfd waits[2] = { { fd, POLLOUT, 0 }, { m_wakePipe[0], POLLIN, 0 } };
                poll(waits, m_wakePipe[0] >= 0 ? 2 : 1, kOutputPollMilliseconds);
                char drain[64];
                while (m_wakePipe[0] >= 0 && read(m_wakePipe[0], drain, sizeof(drain)) > 0) {
                }
            }
            lock.lock();
            if (n < 0) {
                m_broken = true;
                m_pending.clear();
                abandoned = true;
                break;
            }
            done += size_t(n);
            // A newer screen replaces the rest of this one; stopping drops it.
            abandoned = m_stopping || (m_kind == Kind::Screens && !m_pending.empty());
        }
        m_writing = false;
        m_changed.notify_all();
        if (m_broken)
            break;
    }
    m_writing = false;
    m_changed.notify_all();
}

bool NUiOutputQueue::flush(double seconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto done = [this] { return m_broken || (m_pending.empty() && !m_writing); };
    if (!m_writer.joinable())
        return done();
    return m_changed.wait_for(lock, std::chrono::duration<double>(seconds), done);
}

void NUiOutputQueue::stop(double seconds)
{
    flush(seconds);
    std::thread writer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_droppedLines += outputCountLines(m_pending, 0, m_pending.size());
        m_pending.clear();
        writer.swap(m_writer);
        m_changed.notify_all();
    }
    if (m_wakePipe[1] >= 0) {
        char byte = 0;
        (void)::write(m_wakePipe[1], &byte, 1);
    }
    if (writer.joinable())
        writer.join();
}

uint64_t NUiOutputQueue::droppedLines()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_droppedLines;
}
