#pragma once

#include <memory>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/system/NLogFloodGuard.h"
#include "ZuShared/system/NLoggerOutput.h"

class NOutputStream;

// Writes each line, with its line feed, in one write to an output stream:
// the log file, standard error, standard output. Write failures are
// ignored. Shows the time and the object unless told otherwise.
class NLoggerOutputStream : public NLoggerOutput {
    N_CLASS(NLoggerOutputStream, NLoggerOutput)
public:
    NLoggerOutputStream(int32_t level, NOutputStream* stream);
    ~NLoggerOutputStream() override;

    void stream(NSmartPtr<NOutputStream>& out);
    void writeLine(const NLogRecord& record, const char* line, size_t length) override;
    // Tells what the flood guard holds back (also when the output goes).
    void flush() override;
    // From now on lines of one kind that come in a flood are summarised
    // (NLogFloodGuard): the application's log file, which a crowd of
    // connections would otherwise rotate away.
    void guardAgainstFloods(NLogFloodGuard::Limits limits = NLogFloodGuard::Limits(),
        NLogFloodGuard::Clock clock = nullptr);

protected:
    NLoggerOutputStream(int32_t level, const NLogLineFields& fields, NOutputStream* stream);

    // Under m_mutex: the summaries' lines, stamped as `record` is.
    void writeSummaries(const NLogRecord& record, const std::vector<NLogFloodGuard::Summary>& due);

    NMutexInlineRec m_mutex;
    NSmartPtr<NOutputStream> m_stream;
    std::unique_ptr<NLogFloodGuard> m_floodGuard;
    // The form of the last line: the form of the summaries told at the end.
    bool m_json = false;
};
