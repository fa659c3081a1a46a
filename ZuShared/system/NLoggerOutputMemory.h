#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/system/NLoggerOutput.h"

class NMutableArray;

// Keeps the last lines in memory (without their line feeds), for a look
// at what happened just before a problem. Level 3; lines show date (which
// prints no stamp: a line begins with one space), thread, module and object.
// With a maximum of 0 or less every line is kept.
class NLoggerOutputMemory : public NLoggerOutput {
    N_CLASS(NLoggerOutputMemory, NLoggerOutput)
public:
    explicit NLoggerOutputMemory(int64_t maximumLineCount);
    ~NLoggerOutputMemory() override;

    int64_t maximumLineCount() const { return m_maximum; }
    // A copy of the lines, oldest first, as new strings.
    void lines(NSmartPtr<NMutableArray>& out);
    uint64_t lineCount();
    void removeAllLines();

    void writeLine(const NLogRecord& record, const char* line, size_t length) override;

private:
    struct Line {
        size_t offset;
        size_t length;
    };
    // Room for `length` more bytes at the end of the text: the lines kept
    // are moved to the front, into a larger buffer when they need it.
    void makeRoom(size_t length);

    NMutexInlineRec m_mutex;
    int64_t m_maximum;
    // A ring once it holds the maximum: m_first is the oldest line. The
    // text of every line is in the one buffer m_text, oldest first from
    // m_lines[m_first].offset to m_end. Lines are logged from any thread:
    // a buffer of its own per line would be allocated in the arena of the
    // thread that logged it and, kept there, hold that arena's page in
    // memory long after the thread and everything else it allocated have
    // gone.
    std::vector<Line> m_lines;
    size_t m_first = 0;
    std::vector<char> m_text;
    size_t m_end = 0;
    // The bytes of the lines kept.
    size_t m_kept = 0;
};
