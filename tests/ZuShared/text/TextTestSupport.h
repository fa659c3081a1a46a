#pragma once

// Helpers shared by the text tests: hex text and Debian's own Python as an
// outside oracle.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZuShared/text/NString.h"
#include "tests/support/TestTemporaryPath.h"

namespace texttest {

// The UTF-8 text of a string, "<null>" for none.
inline std::string text(NString* string)
{
    if (!string)
        return "<null>";
    const char* bytes = string->cString();
    return bytes ? std::string(bytes) : std::string("<not UTF-8>");
}

inline NSmartPtr<NString> utf8(const char* text)
{
    NSmartPtr<NString> string;
    NString::withCString(text, string);
    return string;
}

inline std::string toHex(const void* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

inline std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Runs `script` with Debian's /usr/bin/python3; the script reads its input
// lines from the file named by sys.argv[1] and prints one answer line per
// input line. Answers the output lines (empty when Python is missing).
inline std::vector<std::string> runPython(const std::string& script, const std::vector<std::string>& inputLines)
{
    std::vector<std::string> result;
    if (access("/usr/bin/python3", X_OK) != 0)
        return result;
    std::string inputPath = testpath::temporaryPattern("zu-text-oracle");
    int fd = mkstemp(inputPath.data());
    if (fd < 0)
        return result;
    std::string all;
    for (const std::string& line : inputLines) {
        all += line;
        all += '\n';
    }
    ssize_t written = write(fd, all.data(), all.size());
    close(fd);
    if (written != ssize_t(all.size())) {
        unlink(inputPath.c_str());
        return result;
    }
    std::string scriptPath = testpath::temporaryPattern("zu-text-script");
    fd = mkstemp(scriptPath.data());
    if (fd < 0) {
        unlink(inputPath.c_str());
        return result;
    }
    written = write(fd, script.data(), script.size());
    close(fd);
    std::string command = std::string("/usr/bin/python3 ") + scriptPath + " " + inputPath;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe) {
        std::string line;
        char buffer[4096];
        while (fgets(buffer, sizeof buffer, pipe)) {
            line += buffer;
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
                result.push_back(line);
                line.clear();
            }
        }
        if (!line.empty())
            result.push_back(line);
        pclose(pipe);
    }
    unlink(inputPath.c_str());
    unlink(scriptPath.c_str());
    return result;
}

} // namespace texttest
