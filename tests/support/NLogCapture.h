#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/system/NLog.h"

// Collects what the logger writes at the debug level while it lives, so a
// test can look for the text of a log line.
class NLogCapture {
public:
    NLogCapture()
        : m_savedLevel(NLogStderrLevel())
    {
        NLogSetStderrLevel(3);
        testing::internal::CaptureStderr();
    }
    ~NLogCapture()
    {
        if (!m_taken)
            testing::internal::GetCapturedStderr();
        NLogSetStderrLevel(m_savedLevel);
    }
    NLogCapture(const NLogCapture&) = delete;
    NLogCapture& operator=(const NLogCapture&) = delete;

    // Stops collecting and answers everything logged so far.
    const std::string& text()
    {
        if (!m_taken) {
            m_text = testing::internal::GetCapturedStderr();
            m_taken = true;
            NLogSetStderrLevel(m_savedLevel);
        }
        return m_text;
    }
    bool contains(const std::string& needle) { return text().find(needle) != std::string::npos; }

private:
    int m_savedLevel;
    bool m_taken = false;
    std::string m_text;
};
