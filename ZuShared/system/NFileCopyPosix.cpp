#include "ZuShared/system/NFileCopyPosix.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZuShared/system/NLog.h"

#define kModule "FileManagerPosix"

namespace {

constexpr size_t kFileCopyBufferSize = 65536;

std::string fileCopyJoin(const std::string& directory, const char* name)
{
    std::string path = directory;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    return path;
}

int fileCopyClose(int descriptor)
{
    return ::close(descriptor) == 0 ? 0 : errno;
}

// Copies every extended attribute the source's listing shows. The link
// forms act on a symbolic link itself.
void fileCopyAttributes(const std::string& source, const std::string& destination)
{
    std::vector<char> names(1024);
    ssize_t length;
    for (;;) {
        length = llistxattr(source.c_str(), names.data(), names.size());
        if (length >= 0)
            break;
        if (errno != ERANGE) {
            if (errno != ENOTSUP)
                NLog(kModule, nullptr, 2, "listxattr(%s) error: %s.", source.c_str(), strerror(errno));
            return;
        }
        names.resize(names.size() * 2);
    }
    std::vector<char> value(1024);
    for (ssize_t at = 0; at < length;) {
        const char* name = names.data() + at;
        at += ssize_t(strlen(name)) + 1;
        ssize_t size;
        for (;;) {
            size = lgetxattr(source.c_str(), name, value.data(), value.size());
            if (size >= 0 || errno != ERANGE)
                break;
            value.resize(value.size() * 2);
        }
        if (size < 0 || lsetxattr(destination.c_str(), name, value.data(), size_t(size), 0) != 0)
            NLog(kModule, nullptr, 2, "extended attribute %s of %s not copied: %s.", name, source.c_str(),
                strerror(errno));
    }
}

// Owner (as root), permissions, extended attributes, then times: chown
// clears set-id bits, so it comes before chmod, and the times come last
// because the other changes would move them.
int fileCopyMetadata(const std::string& source, const std::string& destination, const struct stat& status)
{
    bool isLink = S_ISLNK(status.st_mode);
    if (geteuid() == 0 && lchown(destination.c_str(), status.st_uid, status.st_gid) != 0)
        return errno;
    if (!isLink && chmod(destination.c_str(), status.st_mode & 07777) != 0)
        return errno;
    fileCopyAttributes(source, destination);
    timespec times[2] = { status.st_atim, status.st_mtim };
    if (utimensat(AT_FDCWD, destination.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    return 0;
}

// Clears the way for a non-directory: an existing non-directory goes, an
// existing directory is a conflict, the source itself is refused.
int fileCopyPrepare(const struct stat& source, const std::string& destination)
{
    struct stat existing;
    if (lstat(destination.c_str(), &existing) != 0)
        return errno == ENOENT ? 0 : errno;
    if (existing.st_dev == source.st_dev && existing.st_ino == source.st_ino)
        return EINVAL;
    if (S_ISDIR(existing.st_mode))
        return EEXIST;
    return unlink(destination.c_str()) == 0 ? 0 : errno;
}

int fileCopyData(int input, int output)
{
    bool kernelCopy = true;
    std::vector<char> buffer;
    for (;;) {
        if (kernelCopy) {
            ssize_t copied = copy_file_range(input, nullptr, output, nullptr, kFileCopyBufferSize * 16, 0);
            if (copied > 0)
                continue;
            if (copied == 0)
                return 0;
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
                return errno;
            kernelCopy = false;
            buffer.resize(kFileCopyBufferSize);
        }
        ssize_t got = ::read(input, buffer.data(), buffer.size());
        if (got == 0)
            return 0;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        for (ssize_t done = 0; done < got;) {
            ssize_t written = ::write(output, buffer.data() + done, size_t(got - done));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            done += written;
        }
    }
}

int fileCopyRegular(const std::string& source, const std::string& destination, const struct stat& status)
{
    int error = fileCopyPrepare(status, destination);
    if (error)
        return error;
    int input = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (input < 0)
        return errno;
    int output = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (output < 0) {
        error = errno;
        ::close(input);
        return error;
    }
    error = fileCopyData(input, output);
    ::close(input);
    int closeError = fileCopyClose(output);
    if (error)
        return error;
    if (closeError)
        return closeError;
    return fileCopyMetadata(source, destination, status);
}

int fileCopyLink(const std::string& source, const std::string& destination, const struct stat& status)
{
    std::string target;
    int error = NFileReadLink(source.c_str(), target);
    if (error)
        return error;
    error = fileCopyPrepare(status, destination);
    if (error)
        return error;
    if (symlink(target.c_str(), destination.c_str()) != 0)
        return errno;
    return fileCopyMetadata(source, destination, status);
}

int fileCopyFIFO(const std::string& source, const std::string& destination, const struct stat& status)
{
    int error = fileCopyPrepare(status, destination);
    if (error)
        return error;
    if (mkfifo(destination.c_str(), 0600) != 0)
        return errno;
    return fileCopyMetadata(source, destination, status);
}

int fileCopyEntry(const std::string& source, const std::string& destination);

int fileCopyDirectory(const std::string& source, const std::string& destination, const struct stat& status)
{
    struct stat existing;
    if (lstat(destination.c_str(), &existing) == 0) {
        if (!S_ISDIR(existing.st_mode))
            return EEXIST;
    } else if (errno != ENOENT) {
        return errno;
    } else if (mkdir(destination.c_str(), 0700) != 0) {
        return errno;
    }
    DIR* directory = opendir(source.c_str());
    if (!directory)
        return errno;
    int error = 0;
    while (dirent* entry = readdir(directory)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        error = fileCopyEntry(fileCopyJoin(source, entry->d_name), fileCopyJoin(destination, entry->d_name));
        if (error)
            break;
    }
    closedir(directory);
    if (error)
        return error;
    return fileCopyMetadata(source, destination, status);
}

int fileCopyEntry(const std::string& source, const std::string& destination)
{
    struct stat status;
    if (lstat(source.c_str(), &status) != 0)
        return errno;
    switch (status.st_mode & S_IFMT) {
    case S_IFREG:
        return fileCopyRegular(source, destination, status);
    case S_IFDIR:
        return fileCopyDirectory(source, destination, status);
    case S_IFLNK:
        return fileCopyLink(source, destination, status);
    case S_IFIFO:
        return fileCopyFIFO(source, destination, status);
    default:
        NLog(kModule, nullptr, 2, "copy skips the special file %s.", source.c_str());
        return 0;
    }
}

// The absolute, link-free form of a path that may not exist yet: its
// parent resolved, its last component appended.
bool fileCopyResolve(const std::string& path, std::string& out)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) {
        out = resolved;
        return true;
    }
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    size_t slash = trimmed.rfind('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
    std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (!realpath(parent.c_str(), resolved))
        return false;
    out = fileCopyJoin(resolved, name.c_str());
    return true;
}

} // namespace

int NFileReadLink(const char* path, std::string& out)
{
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t length = readlink(path, buffer.data(), buffer.size());
        if (length < 0)
            return errno;
        // A destination that fills the buffer may have been cut: try again
        // with more room until it fits with room to spare.
        if (size_t(length) < buffer.size()) {
            out.assign(buffer.data(), size_t(length));
            return 0;
        }
        buffer.resize(buffer.size() * 2);
    }
}

int NFileCopyTree(const char* source, const char* destination)
{
    struct stat status;
    if (lstat(source, &status) != 0)
        return errno;
    if (S_ISDIR(status.st_mode)) {
        std::string from;
        std::string to;
        if (!fileCopyResolve(source, from))
            return errno;
        if (fileCopyResolve(destination, to)
            && (to == from || (to.size() > from.size() && to.compare(0, from.size(), from) == 0
                                  && (from == "/" || to[from.size()] == '/'))))
            return EINVAL;
    }
    return fileCopyEntry(source, destination);
}
