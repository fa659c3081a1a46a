#include "ZuShared/system/NSystemDirectoriesLinux.h"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "NSystemDirectoriesLinux"

N_REGISTER_CLASS(NSystemDirectoriesLinux, NSystemDirectories, 1);

namespace {

std::string sysdirWithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string sysdirEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string sysdirAbsoluteEnvironment(const char* name)
{
    std::string value = sysdirEnvironment(name);
    return !value.empty() && value[0] == '/' ? sysdirWithoutTrailingSlashes(value) : "";
}

std::string sysdirPasswordHome()
{
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? size_t(suggested) : 16384);
    passwd entry;
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE
        && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found || !found->pw_dir || found->pw_dir[0] != '/')
        return "";
    return sysdirWithoutTrailingSlashes(found->pw_dir);
}

std::string sysdirHome()
{
    std::string home = sysdirAbsoluteEnvironment("HOME");
    return home.empty() ? sysdirPasswordHome() : home;
}

// An XDG base directory: the variable when it holds an absolute path, else
// the default under the home directory ("" without a home).
std::string sysdirBase(const char* variable, const char* underHome)
{
    std::string value = sysdirAbsoluteEnvironment(variable);
    if (!value.empty())
        return value;
    std::string home = sysdirHome();
    if (home.empty())
        return "";
    return (home == "/" ? "" : home) + "/" + underHome;
}

std::string sysdirReadFile(const std::string& path)
{
    std::string text;
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file)
        return text;
    char buffer[4096];
    size_t count;
    // A user-dirs file is a few hundred bytes; anything far larger is not one.
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < (1u << 20))
        text.append(buffer, count);
    std::fclose(file);
    return text;
}

// One of the user's directories: the user-dirs file, the environment, or
// the English default under home.
std::string sysdirUserDirectory(const char* key, const char* defaultName)
{
    std::string home = sysdirHome();
    std::string configuration = sysdirBase("XDG_CONFIG_HOME", ".config");
    if (!configuration.empty()) {
        std::string text = sysdirReadFile(configuration + "/user-dirs.dirs");
        std::string value = NSystemDirectoriesLinux::userDirectoryFromText(text, key, home);
        if (!value.empty())
            return value;
    }
    std::string value = sysdirAbsoluteEnvironment(key);
    if (!value.empty())
        return value;
    if (home.empty())
        return "";
    return (home == "/" ? "" : home) + "/" + defaultName;
}

void sysdirAnswer(const std::string& path, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!path.empty())
        NString::withFileSystemRepresentation(path.c_str(), out);
}

std::string sysdirExecutable()
{
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return "";
        if (size_t(length) < buffer.size())
            return std::string(buffer.data(), size_t(length));
        if (buffer.size() >= (1u << 16))
            return "";
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

NSystemDirectoriesLinux::~NSystemDirectoriesLinux() = default;

std::string NSystemDirectoriesLinux::userDirectoryFromText(const std::string& text, const std::string& key,
    const std::string& home)
{
    std::string found;
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = text.size();
        std::string line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;

        size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos || line[at] == '#')
            continue;
        if (line.compare(at, key.size(), key) != 0 || line.compare(at + key.size(), 1, "=") != 0)
            continue;
        at += key.size() + 1;
        // The value is one double-quoted string; a backslash keeps the
        // character after it.
        if (at >= line.size() || line[at] != '"')
            continue;
        std::string value;
        bool closed = false;
        for (++at; at < line.size(); ++at) {
            char c = line[at];
            if (c == '\\' && at + 1 < line.size()) {
                value += line[++at];
                continue;
            }
            if (c == '"') {
                closed = true;
                break;
            }
            value += c;
        }
        if (!closed)
            continue;
        if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
            if (home.empty())
                continue;
            value = home + value.substr(5);
        } else if (value.empty() || value[0] != '/') {
            continue;
        }
        found = sysdirWithoutTrailingSlashes(value);
    }
    return found;
}

void NSystemDirectoriesLinux::executablePath(NSmartPtr<NString>& out)
{
    sysdirAnswer(sysdirExecutable(), out);
}

void NSystemDirectoriesLinux::documentsFolder(NSmartPtr<NString>& out)
{
    std::string documents = sysdirUserDirectory("XDG_DOCUMENTS_DIR", "Documents");
    if (!documents.empty() && documents.back() != '/')
        documents += '/';
    sysdirAnswer(documents, out);
}

void NSystemDirectoriesLinux::resourcesFolder(NSmartPtr<NString>& out)
{
    std::string executable = sysdirExecutable();
    size_t slash = executable.rfind('/');
    if (slash == std::string::npos) {
        out = nullptr;
        return;
    }
    std::string name = executable.substr(slash + 1);
    std::string directory = executable.substr(0, slash);
    size_t parentSlash = directory.rfind('/');
    std::string prefix = parentSlash == std::string::npos ? "" : directory.substr(0, parentSlash);
    sysdirAnswer(prefix + "/share/" + name + "/", out);
}

void NSystemDirectoriesLinux::applicationSupportDirectory(NString* folderName, bool create, NSmartPtr<NString>& out)
{
    out = nullptr;
    std::string base = sysdirBase("XDG_DATA_HOME", ".local/share");
    NSmartPtr<NString> basePath;
    sysdirAnswer(base, basePath);
    if (!basePath) {
        NLog(kModule, this, 3, "failed to obtain app support path");
        return;
    }
    if (!folderName) {
        NLog(kModule, this, 3, "failed to obtain app folder path");
        return;
    }
    NSmartPtr<NString> path;
    basePath->stringByAppendingPathComponent(folderName, path);
    if (!path) {
        NLog(kModule, this, 3, "failed to obtain app folder path");
        return;
    }
    if (create) {
        NSmartPtr<NFileManager> manager;
        NFileManager::sharedInstance(manager);
        if (!manager || manager->createDirectory(path, true, nullptr).m_code != 0) {
            NLog(kModule, this, 3, "failed to create app directory %N", path);
            return;
        }
    }
    out = path;
}

void NSystemDirectoriesLinux::logsDirectory(NSmartPtr<NString>& out)
{
    sysdirAnswer(sysdirBase("XDG_STATE_HOME", ".local/state"), out);
}

void NSystemDirectoriesLinux::cachesDirectory(NSmartPtr<NString>& out)
{
    sysdirAnswer(sysdirBase("XDG_CACHE_HOME", ".cache"), out);
}

void NSystemDirectoriesLinux::temporaryDirectory(NSmartPtr<NString>& out)
{
    std::string directory = sysdirEnvironment("TMPDIR");
    sysdirAnswer(directory.empty() ? "/tmp" : directory, out);
}

void NSystemDirectoriesLinux::volumesDirectory(NSmartPtr<NString>& out)
{
    sysdirAnswer("/media", out);
}

void NSystemDirectoriesLinux::homeDirectory(NSmartPtr<NString>& out)
{
    sysdirAnswer(sysdirHome(), out);
}

void NSystemDirectoriesLinux::userHomeDirectory(NSmartPtr<NString>& out)
{
    sysdirAnswer(sysdirPasswordHome(), out);
}

void NSystemDirectoriesLinux::desktopDirectory(NSmartPtr<NString>& out)
{
    sysdirAnswer(sysdirUserDirectory("XDG_DESKTOP_DIR", "Desktop"), out);
}

void NSystemDirectoriesLinux::downloadsDirectory(NSmartPtr<NString>& out)
{
    sysdirAnswer(sysdirUserDirectory("XDG_DOWNLOAD_DIR", "Downloads"), out);
}

void NSystemDirectoriesLinux::userDocumentsDirectory(NSmartPtr<NString>& out)
{
    sysdirAnswer(sysdirUserDirectory("XDG_DOCUMENTS_DIR", "Documents"), out);
}
