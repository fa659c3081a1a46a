#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// The renderers' way to their output. A reader that stops reading (a pager,
// Ctrl-S on a terminal, a script that ignores the output) must never stop
// the main loop, which carries the agent and its viewers: what the output
// cannot take at once waits here and a writer thread of its own hands it on
// as the reader makes room. Waiting output is bounded: line output drops its
// oldest complete lines (and says how many once the reader is back), screen
// output keeps only the newest screen, which replaces every older one.
//
// The descriptor is not closed. Any thread may write; stop() and the
// destructor wait at most the given time for what is still waiting.
class NUiOutputQueue {
public:
    enum class Kind : uint8_t {
        Lines,   // every write appends lines
        Screens, // every write is a whole screen
    };
    // At most this many bytes wait; the oldest go first.
    static constexpr size_t kDefaultLimit = 256 * 1024;

    NUiOutputQueue(int fd, Kind kind, size_t limit = kDefaultLimit);
    ~NUiOutputQueue();
    NUiOutputQueue(const NUiOutputQueue&) = delete;
    NUiOutputQueue& operator=(const NUiOutputQueue&) = delete;

    void write(const std::string& bytes);
    // Waits until everything waiting is written, at most `seconds`; false
    // when some is still waiting.
    bool flush(double seconds);
    // Flushes for at most `seconds`, then ends the writer thread; what is
    // still waiting is dropped. Later writes go out only as far as the
    // output takes them at once.
    void stop(double seconds);

    // Lines dropped so far because nobody read them (tests).
    uint64_t droppedLines();

private:
    // Writes what the descriptor takes now without waiting; the count
    // written, or -1 when it is gone for good.
    ssize_t writeNow(const char* bytes, size_t length);
    // Called without the lock, with m_writerStarting set.
    void startWriter();
    void writerLoop();
    void dropForRoomLocked();

    const int m_fd;
    const Kind m_kind;
    const size_t m_limit;
    // A second, non-blocking way to the same pipe or terminal, so that a
    // full output never blocks a thread; -1 where the descriptor itself is
    // used (regular files, sockets through send flags, already non-blocking
    // descriptors).
    int m_nonBlockingFd = -1;
    bool m_isSocket = false;
    int m_wakePipe[2] = { -1, -1 };

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_pending;
    bool m_writing = false; // the writer holds bytes taken from m_pending
    bool m_stopping = false;
    bool m_broken = false;
    uint64_t m_droppedLines = 0;
    std::thread m_writer;
    bool m_writerStarting = false; // a writer is being made, without the lock
};
