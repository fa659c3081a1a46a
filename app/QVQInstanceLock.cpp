#include "app/QVQInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ZuShared/system/NAppSettingsFile.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "AppDelegate"

namespace {

// mkdir -p with owner-only folders; true when the folder exists afterwards.
bool lockMakeFolders(const std::string& folder)
{
    if (folder.empty())
        return false;
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        std::string level = folder.substr(0, slash);
        if (mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    struct stat status {};
    return stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

QVQInstanceLock::QVQInstanceLock() = default;

QVQInstanceLock::~QVQInstanceLock()
{
    release();
}

std::string QVQInstanceLock::defaultPath(NString* identifier)
{
    std::string name = identifier ? identifier->stdString() : std::string();
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return std::string();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        return std::string(runtime) + "/" + name + ".lock";
    // Without a runtime folder the lock sits beside the settings, which are
    // per user as well.
    NSmartPtr<NString> store;
    NAppSettingsFile::defaultPath(store);
    std::string storePath = store ? store->stdString() : std::string();
    size_t slash = storePath.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return std::string();
    return storePath.substr(0, slash) + "/" + name + ".lock";
}

QVQInstanceLock::Outcome QVQInstanceLock::acquire(const std::string& path)
{
    if (m_fd >= 0)
        return Outcome::Acquired;
    size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos || (slash > 0 && !lockMakeFolders(path.substr(0, slash)))) {
        NLog(kModule, this, 1, "no folder for the instance lock \"%s\"", path.c_str());
        return Outcome::Unavailable;
    }
    // No link is followed: the lock never lands on a file someone pointed
    // the name at.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        NLog(kModule, this, 1, "instance lock \"%s\" cannot be opened: %s", path.c_str(), strerror(errno));
        return Outcome::Unavailable;
    }
    int locked;
    while ((locked = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) { }
    if (locked != 0) {
        int error = errno;
        close(fd);
        if (error == EWOULDBLOCK)
            return Outcome::HeldElsewhere;
        NLog(kModule, this, 1, "instance lock \"%s\" cannot be taken: %s", path.c_str(), strerror(error));
        return Outcome::Unavailable;
    }
    m_fd = fd;
    return Outcome::Acquired;
}

void QVQInstanceLock::release()
{
    if (m_fd < 0)
        return;
    close(m_fd);
    m_fd = -1;
}
