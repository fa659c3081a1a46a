#pragma once

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/TestTemporaryPath.h"

// Runs Debian's Python on a script with the given input on standard input and
// answers its standard output split into lines. Used as an outside oracle for
// date texts and identifiers. Answers false when Python is not there or the
// script fails.
inline bool NRunPythonOracle(const std::string& script, const std::string& input, std::vector<std::string>& lines)
{
    static const char kPython[] = "/usr/bin/python3";
    if (access(kPython, X_OK) != 0)
        return false;
    std::string scriptPath = testpath::temporaryPattern("zu-oracle-script");
    std::string inputPath = testpath::temporaryPattern("zu-oracle-input");
    int scriptFd = mkstemp(scriptPath.data());
    int inputFd = mkstemp(inputPath.data());
    if (scriptFd < 0 || inputFd < 0)
        return false;
    bool written = write(scriptFd, script.data(), script.size()) == ssize_t(script.size())
        && write(inputFd, input.data(), input.size()) == ssize_t(input.size());
    close(scriptFd);
    close(inputFd);
    std::string output;
    int status = -1;
    if (written) {
        std::string command = std::string(kPython) + " " + scriptPath + " < " + inputPath;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
                output.append(buffer, n);
            status = pclose(pipe);
        }
    }
    unlink(scriptPath.c_str());
    unlink(inputPath.c_str());
    if (status != 0)
        return false;
    lines.clear();
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        lines.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

// Sets TZ for the lifetime of the guard and restores the previous value (or
// its absence) afterwards, resetting the C library's zone state both times.
class NScopedTimeZone {
public:
    explicit NScopedTimeZone(const char* zone)
    {
        const char* old = std::getenv("TZ");
        m_hadOld = old != nullptr;
        if (old)
            m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~NScopedTimeZone()
    {
        if (m_hadOld)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_hadOld = false;
    std::string m_old;
};
