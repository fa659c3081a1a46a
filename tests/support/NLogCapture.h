#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/system/NLoggerOutputMemory.h"
#include "ZuShared/text/NString.h"

// Collects what the shared logger writes at the debug level while it lives,
// so a test can look for the text of a log line: an extra memory output
// that keeps every line (" thread [module          ] [object] message"),
// added for the capture's lifetime. Lines of every thread are collected;
// with a lower level given, only the lines up to it.
class NLogCapture {
public:
    explicit NLogCapture(int32_t level = kNLogLevelDebug)
    {
        NLogger::instance(m_logger);
        m_output = NMakeObject<NLoggerOutputMemory>(0);
        m_output->setLevel(level);
        EXPECT_EQ(m_logger->addOutput(m_output).m_code, 0);
    }
    ~NLogCapture() { stop(); }
    NLogCapture(const NLogCapture&) = delete;
    NLogCapture& operator=(const NLogCapture&) = delete;

    // Stops collecting and answers everything logged so far, one line per
    // record, each ending in a line feed.
    const std::string& text()
    {
        stop();
        return m_text;
    }
    bool contains(const std::string& needle) { return text().find(needle) != std::string::npos; }
    // Whether a line logged so far holds `needle`, collecting on (for a
    // wait).
    bool holdsNow(const std::string& needle)
    {
        if (m_taken)
            return m_text.find(needle) != std::string::npos;
        NSmartPtr<NMutableArray> lines;
        m_output->lines(lines);
        for (uint64_t i = 0; lines && i < lines->count(); ++i) {
            if (static_cast<NString*>(lines->objectAtIndexNoRetain(i))->stdString().find(needle) != std::string::npos)
                return true;
        }
        return false;
    }

    // How many lines logged so far hold `needle`, collecting on.
    size_t countNow(const std::string& needle)
    {
        if (m_taken) {
            size_t count = 0;
            for (size_t at = m_text.find(needle); at != std::string::npos; at = m_text.find(needle, at + 1))
                ++count;
            return count;
        }
        size_t count = 0;
        NSmartPtr<NMutableArray> lines;
        m_output->lines(lines);
        for (uint64_t i = 0; lines && i < lines->count(); ++i)
            count += static_cast<NString*>(lines->objectAtIndexNoRetain(i))->stdString().find(needle)
                != std::string::npos;
        return count;
    }

private:
    void stop()
    {
        if (m_taken)
            return;
        m_taken = true;
        (void)m_logger->removeOutput(m_output);
        NSmartPtr<NMutableArray> lines;
        m_output->lines(lines);
        for (uint64_t i = 0; lines && i < lines->count(); ++i) {
            NString* line = static_cast<NString*>(lines->objectAtIndexNoRetain(i));
            m_text += line->stdString();
            m_text += '\n';
        }
    }

    NSmartPtr<NLogger> m_logger;
    NSmartPtr<NLoggerOutputMemory> m_output;
    bool m_taken = false;
    std::string m_text;
};
