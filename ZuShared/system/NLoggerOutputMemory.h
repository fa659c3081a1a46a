#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/system/NLoggerOutput.h"

class NMutableArray;

// Keeps the last lines in memory (without their line feeds), for a look
// at what happened just before a problem. Level 3; lines show date (which
// prints no stamp: a line begins with one space), thread, module and object.
// With a maximum of 0 or less every line is kept (a test's capture).
//
// A ring with a maximum also keeps at most kMostBytes of text: the oldest
// lines go to make room for a new one, and a line longer than that keeps
// its first kMostBytes. Its buffer is given back down to the room made at
// the start once long lines have left, so a burst of them costs nothing
// lasting.
class NLoggerOutputMemory : public NLoggerOutput {
    N_CLASS(NLoggerOutputMemory, NLoggerOutput)
public:
    explicit NLoggerOutputMemory(int64_t maximumLineCount);
    ~NLoggerOutputMemory() override;

    // About two thousand lines of the usual length, and some 60 lines at
    // the longest a message is let be.
    static constexpr size_t kMostBytes = 1024 * 1024;

    int64_t maximumLineCount() const { return m_maximum; }
    // A copy of the lines, oldest first, as new strings.
    void lines(NSmartPtr<NMutableArray>& out);
    uint64_t lineCount();
    // The bytes of the buffer that holds the lines.
    uint64_t bufferBytes();
    void removeAllLines();

    void writeLine(const NLogRecord& record, const char* line, size_t length) override;

private:
    struct Line {
        size_t offset;
        size_t length;
    };
    // Room for `length` more bytes at the end of the text: the lines kept
    // are moved to the front, into a larger buffer when they need it and a
    // smaller one when they leave much of it unused.
    void makeRoom(size_t length);
    Line& lineAt(size_t index) { return m_lines[(m_first + index) % m_lines.size()]; }
    void removeOldest();
    void append(const Line& line);

    NMutexInlineRec m_mutex;
    int64_t m_maximum;
    // A ring of m_count lines from m_first, oldest first. The text of every
    // line is in the one buffer m_text, oldest first from
    // lineAt(0).offset to m_end. Lines are logged from any thread: a
    // buffer of its own per line would be allocated in the arena of the
    // thread that logged it and, kept there, hold that arena's page in
    // memory long after the thread and everything else it allocated have
    // gone.
    std::vector<Line> m_lines;
    size_t m_first = 0;
    size_t m_count = 0;
    // The room made at the start, which the buffer never goes below.
    size_t m_initialRoom = 0;
    std::vector<char> m_text;
    size_t m_end = 0;
    // The bytes of the lines kept.
    size_t m_kept = 0;
};
