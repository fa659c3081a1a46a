#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/TestTemporaryPath.h"

// Runs an outside reference program (Debian's Python, the openssl command)
// with bytes on its standard input and answers what it printed, so a test
// can compare the system's results with an independent implementation.
namespace NOracle {

constexpr const char* kPython = "/usr/bin/python3";

inline bool available(const char* program)
{
    return access(program, X_OK) == 0;
}

// Answers false when the program could not be run or exited with a failure.
inline bool run(const std::string& command, const std::vector<uint8_t>& input, std::string& output)
{
    std::string path = testpath::temporaryPattern("zu-oracle");
    int fd = mkstemp(path.data());
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < input.size()) {
        ssize_t n = write(fd, input.data() + done, input.size() - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    close(fd);
    std::string line = command + " < " + path;
    FILE* pipe = popen(line.c_str(), "r");
    output.clear();
    if (pipe) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
    }
    int status = pipe ? pclose(pipe) : -1;
    unlink(path.c_str());
    return done == input.size() && status == 0;
}

// Runs a Python program given as text (quoted for the shell here).
inline bool python(const std::string& program, const std::vector<uint8_t>& input, std::string& output)
{
    std::string quoted = "'";
    for (char c : program) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return run(std::string(kPython) + " -c " + quoted, input, output);
}

inline std::string hex(const uint8_t* bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

inline std::string hex(const std::vector<uint8_t>& bytes)
{
    return hex(bytes.data(), bytes.size());
}

inline std::vector<uint8_t> fromHex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(uint8_t(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
    return bytes;
}

} // namespace NOracle
