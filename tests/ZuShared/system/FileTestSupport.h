#pragma once

// Helpers shared by the file tests: a temporary directory that cleans up
// after itself, paths as strings, and small file-system shortcuts.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ZuShared/text/NString.h"

namespace filetest {

inline NSmartPtr<NString> str(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withFileSystemRepresentation(text.c_str(), string);
    return string;
}

inline std::string text(NString* string)
{
    if (!string)
        return "<null>";
    const char* bytes = string->fileSystemRepresentation();
    return bytes ? std::string(bytes) : std::string("<unnameable>");
}

// A fresh directory under the system's temporary folder, removed with all
// it holds when the object goes.
class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/zu-files-XXXXXX";
        if (mkdtemp(pattern.data()))
            m_path = pattern;
        EXPECT_FALSE(m_path.empty()) << "mkdtemp failed";
    }
    ~TemporaryDirectory()
    {
        if (m_path.empty())
            return;
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return m_path; }
    std::string join(const std::string& name) const { return m_path + "/" + name; }
    NSmartPtr<NString> string(const std::string& name) const { return str(join(name)); }

private:
    std::string m_path;
};

inline bool writeBytes(const std::string& path, const std::string& bytes, mode_t mode = 0644)
{
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (descriptor < 0)
        return false;
    bool ok = ::write(descriptor, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ::close(descriptor);
    return ok;
}

inline std::string readBytes(const std::string& path)
{
    std::string out;
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return "<unreadable>";
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(descriptor, buffer, sizeof buffer)) > 0)
        out.append(buffer, size_t(got));
    ::close(descriptor);
    return out;
}

inline bool exists(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// Sets the process's file-creation mask for a scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask)
        : m_saved(umask(mask))
    {
    }
    ~ScopedUmask() { umask(m_saved); }

private:
    mode_t m_saved;
};

} // namespace filetest
