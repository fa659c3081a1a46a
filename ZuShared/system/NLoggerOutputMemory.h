#pragma once

#include <cstdint>
#include <string>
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
    NMutexInlineRec m_mutex;
    int64_t m_maximum;
    // A ring once it holds the maximum: m_first is the oldest line. Slots
    // are reused, so a full ring allocates nothing for lines that fit.
    std::vector<std::string> m_lines;
    size_t m_first = 0;
};
