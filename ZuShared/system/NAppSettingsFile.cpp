#include "ZuShared/system/NAppSettingsFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "NAppSettingsFile"

N_REGISTER_CLASS(NAppSettingsFile, NAppSettings, 1);

namespace {

// A settings file is a few kilobytes; anything past this is not one, and
// reading it whole would only waste memory.
constexpr int64_t kSettingsFileLargest = 16 * 1024 * 1024;

NMutexInlineRec& settingsIdentifierMutex()
{
    static NMutexInlineRec mutex;
    return mutex;
}

NSmartPtr<NString>& settingsIdentifier()
{
    static NSmartPtr<NString> identifier;
    return identifier;
}

bool isOnePathComponent(NString* text)
{
    if (!text || text->length() == 0)
        return false;
    const char* bytes = text->fileSystemRepresentation();
    if (!bytes || std::strchr(bytes, '/'))
        return false;
    return std::strcmp(bytes, ".") != 0 && std::strcmp(bytes, "..") != 0;
}

// $XDG_CONFIG_HOME when it is absolute (the base-directory rules ignore a
// relative one), else the home folder's ".config".
void settingsConfigFolder(NSmartPtr<NString>& out)
{
    out = nullptr;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') {
        NString::withFileSystemRepresentation(config, out);
        return;
    }
    std::string home;
    const char* homeVariable = std::getenv("HOME");
    if (homeVariable && homeVariable[0] == '/') {
        home = homeVariable;
    } else {
        struct passwd entry;
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
            && found->pw_dir[0] == '/')
            home = found->pw_dir;
    }
    if (home.empty())
        return;
    NSmartPtr<NString> homeFolder;
    NString::withFileSystemRepresentation(home.c_str(), homeFolder);
    if (homeFolder)
        homeFolder->stringByAppendingPathComponent(NSTR(".config"), out);
}

// Writes all of the bytes, going on after short writes: 0 or an errno value.
int writeAllBytes(int fd, const uint8_t* bytes, uint64_t length)
{
    while (length) {
        ssize_t written = ::write(fd, bytes, size_t(length));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (written == 0)
            return EIO;
        bytes += written;
        length -= uint64_t(written);
    }
    return 0;
}

// Renames without replacing anything at the destination: 0 or an errno
// value (EEXIST when the name is taken).
int renameWithoutReplacing(const char* from, const char* to)
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without the flag: check, then rename.
    struct stat status;
    if (lstat(to, &status) == 0)
        return EEXIST;
    return ::rename(from, to) == 0 ? 0 : errno;
}

} // namespace

NAppSettingsFile::NAppSettingsFile()
{
    defaultPath(m_path);
    if (!m_path)
        NLog(kModule, this, 1, "no configuration folder (neither XDG_CONFIG_HOME nor a home folder): settings stay in memory");
    load();
}

NAppSettingsFile::NAppSettingsFile(NString* path)
    : m_path(path)
{
    load();
}

NAppSettingsFile::~NAppSettingsFile()
{
    NMutexLocker locker(m_mutex);
    if (!m_dirty)
        return;
    NResult result = writeLocked();
    if (result.failed())
        NLog(kModule, this, 1, "pending settings lost at exit: %s (%d)", NResultText(result.m_code), result.m_code);
}

bool NAppSettingsFile::setApplicationIdentifier(NString* identifier)
{
    if (!isOnePathComponent(identifier)) {
        NLog(kModule, nullptr, 1, "application identifier refused: it must be one path component");
        return false;
    }
    NSmartPtr<NObject> copy;
    identifier->copy(copy);
    NMutexLocker locker(settingsIdentifierMutex());
    settingsIdentifier() = NCast<NString>(copy);
    return true;
}

void NAppSettingsFile::applicationIdentifier(NSmartPtr<NString>& out)
{
    {
        NMutexLocker locker(settingsIdentifierMutex());
        out = settingsIdentifier();
    }
    if (out)
        return;
    NString::withFileSystemRepresentation(program_invocation_short_name, out);
    if (!isOnePathComponent(out))
        out = NSTR("application");
}

void NAppSettingsFile::defaultPath(NSmartPtr<NString>& out)
{
    out = nullptr;
    NSmartPtr<NString> folder;
    settingsConfigFolder(folder);
    if (!folder)
        return;
    NSmartPtr<NString> identifier;
    applicationIdentifier(identifier);
    NSmartPtr<NString> appFolder;
    folder->stringByAppendingPathComponent(identifier, appFolder);
    NSmartPtr<NString> fileName;
    identifier->stringByAppendingString(NSTR(".plist"), fileName);
    appFolder->stringByAppendingPathComponent(fileName, out);
}

bool NAppSettingsFile::hasPendingChanges()
{
    NMutexLocker locker(m_mutex);
    return m_dirty;
}

void NAppSettingsFile::load()
{
    NMutexLocker locker(m_mutex);
    NMutableDictionary::create(m_mirror);
    if (!m_path)
        return;
    const char* path = m_path->fileSystemRepresentation();
    if (!path) {
        NLog(kModule, this, 1, "settings path cannot be named in the file system: settings stay in memory");
        m_path = nullptr;
        return;
    }
    struct stat status;
    if (::stat(path, &status) != 0) {
        // No file, or a folder on the way missing or not a folder: the
        // store starts empty, and a write later says what is wrong.
        if (errno == ENOENT || errno == ENOTDIR) {
            NLog(kModule, this, 3, "no settings file at %s yet", path);
            return;
        }
        moveAsideLocked("cannot be examined");
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        moveAsideLocked("is not a regular file");
        return;
    }
    if (status.st_size > kSettingsFileLargest) {
        moveAsideLocked("is too large for a settings file");
        return;
    }
    NSmartPtr<NFileManager> files;
    NFileManager::sharedInstance(files);
    NSmartPtr<NMutableData> data;
    NResult result = files ? files->readFile(m_path, data) : NResult { kNResultFail };
    if (result.failed() || !data) {
        moveAsideLocked("cannot be read");
        return;
    }
    NSmartPtr<NObject> tree;
    NPropertyList::withBinaryData(data, tree);
    NDictionary* stored = NCast<NDictionary>(tree);
    if (!stored) {
        moveAsideLocked("is no property-list dictionary");
        return;
    }
    NMutableDictionary::mutableCopyOf(stored, m_mirror);
    if (!m_mirror)
        NMutableDictionary::create(m_mirror);
    NLog(kModule, this, 3, "%llu settings read from %s", (unsigned long long)m_mirror->count(), path);
}

bool NAppSettingsFile::moveAsideLocked(const char* why)
{
    const char* path = m_path->fileSystemRepresentation();
    std::string aside = std::string(path) + ".corrupt-" + std::to_string((long long)std::time(nullptr));
    int error = renameWithoutReplacing(path, aside.c_str());
    for (int attempt = 1; error == EEXIST && attempt < 100; ++attempt) {
        std::string next = aside + "-" + std::to_string(attempt);
        error = renameWithoutReplacing(path, next.c_str());
        if (!error)
            aside = next;
    }
    if (error) {
        // Writing now would replace a file that may still hold the user's
        // settings: keep them in memory only.
        m_refusesWrites = true;
        NLog(kModule, this, 1, "settings file %s %s and cannot be moved aside (%s): changes will not be written",
            path, why, std::strerror(error));
        return false;
    }
    NLog(kModule, this, 1, "settings file %s %s: moved aside to %s, starting with empty settings", path, why,
        aside.c_str());
    return true;
}

void NAppSettingsFile::objectForKey(NString* key, NSmartPtr<NObject>& out)
{
    out = nullptr;
    if (!key)
        return;
    NMutexLocker locker(m_mutex);
    m_mirror->objectForKey(key, out);
}

void NAppSettingsFile::setObjectForKey(NObject* value, NString* key)
{
    if (!value) {
        removeObjectForKey(key);
        return;
    }
    if (!key) {
        NLog(kModule, this, 1, "setting without a key ignored");
        return;
    }
    // A value the file cannot hold would make every later write fail. The
    // value kept is the one read back from its encoded form: a deep,
    // immutable copy, so a caller who edits a nested container afterwards
    // changes nothing here, past the lock and the pending flag, and cannot
    // slip in an object the file cannot hold.
    NSmartPtr<NMutableData> encoded;
    NPropertyList::binaryData(value, encoded);
    NSmartPtr<NObject> stored;
    if (encoded)
        NPropertyList::withBinaryData(encoded, stored);
    if (!stored) {
        NLog(kModule, this, 1, "value of class %s for %s is no property-list object: not stored", value->className(),
            key->utf8String());
        return;
    }
    NSmartPtr<NObject> keyCopy;
    key->copy(keyCopy);
    NMutexLocker locker(m_mutex);
    m_mirror->setObjectForKey(stored, keyCopy ? keyCopy.get() : key);
    m_dirty = true;
}

void NAppSettingsFile::removeObjectForKey(NString* key)
{
    if (!key)
        return;
    NMutexLocker locker(m_mutex);
    NSmartPtr<NObject> existing;
    m_mirror->objectForKey(key, existing);
    if (!existing)
        return;
    m_mirror->removeObjectForKey(key);
    m_dirty = true;
}

NResult NAppSettingsFile::synchronize()
{
    NMutexLocker locker(m_mutex);
    if (!m_dirty)
        return NResult { kNResultOK };
    NResult result = writeLocked();
    if (result.failed())
        NLog(kModule, this, 1, "settings not written: %s (%d)", NResultText(result.m_code), result.m_code);
    return result;
}

NResult NAppSettingsFile::writeLocked()
{
    if (!m_path)
        return NResult { kNResultNotFound };
    if (m_refusesWrites)
        return NResult { kNResultFileAccessDenied };
    NSmartPtr<NMutableData> data;
    NPropertyList::binaryData(m_mirror, data);
    if (!data)
        return NResult { kNResultFail };

    NSmartPtr<NString> folder;
    m_path->stringByDeletingLastPathComponent(folder);
    if (folder && folder->length()) {
        NSmartPtr<NFileManager> files;
        NFileManager::sharedInstance(files);
        NSmartPtr<NNumber> ownerOnly;
        NNumber::withInt(0700, ownerOnly);
        NSmartPtr<NDictionary> attributes;
        NDictionary::withObjectForKey(ownerOnly, kNFilePosixPermissions, attributes);
        NResult result = files ? files->createDirectory(folder, true, attributes) : NResult { kNResultFail };
        if (result.failed())
            return result;
    }

    const char* path = m_path->fileSystemRepresentation();
    std::string temporary = std::string(path) + ".XXXXXX";
    // mkostemp makes the file owner-only from the start, so the values are
    // never readable by others, not even for a moment.
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return NResult { NResultFromLastErrno() };
    int error = fchmod(fd, 0600) == 0 ? 0 : errno;
    if (!error)
        error = writeAllBytes(fd, data->bytes(), data->length());
    if (!error && fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && !error)
        error = errno;
    if (!error && ::rename(temporary.c_str(), path) != 0)
        error = errno;
    if (error) {
        ::unlink(temporary.c_str());
        return NResult { NResultFromErrno(error) };
    }
    // The rename is durable only once the folder is.
    if (folder && folder->length()) {
        int folderFd = ::open(folder->fileSystemRepresentation(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd >= 0) {
            fsync(folderFd);
            ::close(folderFd);
        }
    }
    m_dirty = false;
    NLog(kModule, this, 3, "%llu settings written to %s", (unsigned long long)m_mirror->count(), path);
    return NResult { kNResultOK };
}

bool NAppSettingsFile::isCloudAvailable()
{
    return false;
}

NResult NAppSettingsFile::setCloudEnabled(bool enabled)
{
    if (!enabled)
        return NResult { kNResultOK };
    NLog(kModule, this, 2, "cloud synchronisation of settings is not available");
    return NResult { kNResultNotSupported };
}

void NAppSettingsFile::cancel()
{
    // synchronize logs a failure; there is nobody left to tell.
    (void)synchronize();
}
