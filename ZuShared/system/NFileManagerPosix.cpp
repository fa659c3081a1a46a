#include "ZuShared/system/NFileManagerPosix.h"

#include <dirent.h>
#include <fcntl.h>
#include <fts.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NEnumerator.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NError.h"
#include "ZuShared/system/NDirectoryEnumeratorPosix.h"
#include "ZuShared/system/NFileCopyPosix.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"

#define kModule "FileManagerPosix"

N_REGISTER_CLASS(NFileManagerPosix, NFileManager, 1);

namespace {

// Extended attributes given by name are kept in the namespace that
// unprivileged processes may write.
constexpr char kFileManagerAttributePrefix[] = "user.";
// A bookmark: this tag, then the item's absolute path in its file-system
// form.
constexpr char kFileManagerBookmarkTag[] = "NBookmark1:";
constexpr size_t kFileManagerBookmarkTagLength = sizeof kFileManagerBookmarkTag - 1;

const char* fileManagerPath(NString* path)
{
    return path ? path->fileSystemRepresentation() : nullptr;
}

bool fileManagerIsEmpty(NString* path)
{
    return !path || path->length() == 0;
}

NString* fileManagerTypeForMode(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return kNFileManagerFileTypeRegular;
    case S_IFDIR:
        return kNFileManagerFileTypeDirectory;
    case S_IFLNK:
        return kNFileManagerFileTypeSymbolicLink;
    case S_IFSOCK:
        return kNFileManagerFileTypeSocket;
    case S_IFCHR:
        return kNFileManagerFileTypeCharacterSpecial;
    case S_IFBLK:
        return kNFileManagerFileTypeBlockSpecial;
    case S_IFIFO:
        return kNFileManagerFileTypeFIFO;
    default:
        return kNFileManagerFileTypeUnknown;
    }
}

double fileManagerSeconds(const statx_timestamp& stamp)
{
    return double(stamp.tv_sec) + double(stamp.tv_nsec) / 1e9;
}

void fileManagerSetDate(NMutableDictionary* dictionary, NString* key, double seconds)
{
    NSmartPtr<NDate> date;
    NDate::withTimeIntervalSince1970(seconds, date);
    dictionary->setObjectForKey(date, key);
}

void fileManagerSetUnsigned(NMutableDictionary* dictionary, NString* key, uint32_t value)
{
    NSmartPtr<NNumber> number;
    NNumber::withUnsignedInt(value, number);
    dictionary->setObjectForKey(number, key);
}

// The last component of a path, trailing slashes ignored.
std::string fileManagerLastComponent(const char* path)
{
    std::string text = path;
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

bool fileManagerIsHiddenName(const std::string& name)
{
    return name.size() > 1 && name[0] == '.' && name != "..";
}

bool fileManagerIsDirectory(NString* path)
{
    const char* bytes = fileManagerPath(path);
    struct stat status;
    return bytes && stat(bytes, &status) == 0 && S_ISDIR(status.st_mode);
}

bool fileManagerExists(NString* path)
{
    const char* bytes = fileManagerPath(path);
    struct stat status;
    return bytes && stat(bytes, &status) == 0;
}

void fileManagerSetError(NSmartPtr<NError>* outError, int32_t code)
{
    if (outError)
        NError::withCode(code, nullptr, *outError);
}

bool fileManagerDecodeBookmark(NData* bookmark, std::string& path)
{
    if (!bookmark || bookmark->length() <= kFileManagerBookmarkTagLength)
        return false;
    const char* bytes = reinterpret_cast<const char*>(bookmark->bytes());
    if (memcmp(bytes, kFileManagerBookmarkTag, kFileManagerBookmarkTagLength) != 0)
        return false;
    path.assign(bytes + kFileManagerBookmarkTagLength, bookmark->length() - kFileManagerBookmarkTagLength);
    // Bookmarks come from stored settings: a NUL would cut the path short
    // of what was recorded, and a relative path was never recorded.
    if (path.find('\0') != std::string::npos || path[0] != '/')
        return false;
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

} // namespace

void NFileManagerPosix::stringFromFileSystemRepresentation(const char* bytes, uint64_t length, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!bytes)
        return;
    std::string name(bytes, size_t(length));
    NString::withFileSystemRepresentation(name.c_str(), out);
}

NResult NFileManagerPosix::createDirectory(NString* path, bool withIntermediates, NDictionary* attributes)
{
    const char* bytes = fileManagerPath(path);
    if (!bytes)
        return NResult { kNResultInvalidArguments };
    NSmartPtr<NArray> components;
    path->pathComponents(components);
    uint64_t count = components ? components->count() : 0;
    if (count == 0)
        return NResult { kNResultInvalidArguments };
    mode_t mode = 0777;
    if (attributes) {
        NSmartPtr<NNumber> permissions;
        attributes->numberForKey(kNFilePosixPermissions, permissions);
        if (permissions)
            mode = mode_t(permissions->unsignedIntValue() & 0xFFFF);
    }
    if (!withIntermediates) {
        if (mkdir(bytes, mode) != 0) {
            int32_t code = NResultFromLastErrno();
            NLog(kModule, nullptr, 1, "mkdir(%s) 1 error: %s.", bytes, NResultText(code));
            return NResult { code };
        }
        return NResult { kNResultOK };
    }
    uint64_t next = 1;
    NSmartPtr<NString> current = NCast<NString>(components->objectAtIndexNoRetain(0));
    auto appendNext = [&] {
        NSmartPtr<NString> longer;
        current->stringByAppendingPathComponent(NCast<NString>(components->objectAtIndexNoRetain(next++)), longer);
        current = longer;
    };
    while (next < count && fileManagerIsDirectory(current))
        appendNext();
    if (fileManagerIsDirectory(current))
        return NResult { kNResultOK };
    if (fileManagerExists(current))
        return NResult { kNResultFail };
    // Another thread or process may make the same level at the same time;
    // a level that is a directory by the time mkdir fails is as good.
    int level = 1;
    mode_t levelMode = mode;
    for (;;) {
        const char* levelPath = fileManagerPath(current);
        if (!levelPath)
            return NResult { kNResultInvalidArguments };
        if (mkdir(levelPath, levelMode) != 0 && !(errno == EEXIST && fileManagerIsDirectory(current))) {
            int32_t code = NResultFromLastErrno();
            NLog(kModule, nullptr, 1, "mkdir(%s) %d error: %s.", levelPath, level, NResultText(code));
            return NResult { code };
        }
        if (next >= count)
            return NResult { kNResultOK };
        appendNext();
        level = 2;
        levelMode = 0777;
    }
}

bool NFileManagerPosix::itemExists(NString* path, bool followLinks, bool* isDirectory)
{
    const char* bytes = fileManagerPath(path);
    if (!bytes)
        return false;
    struct stat status;
    if ((followLinks ? stat(bytes, &status) : lstat(bytes, &status)) != 0)
        return false;
    if (isDirectory)
        *isDirectory = S_ISDIR(status.st_mode);
    return true;
}

bool NFileManagerPosix::isSymbolicLink(NString* path)
{
    if (fileManagerIsEmpty(path)) {
        NLog(kModule, nullptr, 3, "path invalid!");
        return false;
    }
    const char* bytes = fileManagerPath(path);
    if (!bytes)
        return false;
    struct stat status;
    if (lstat(bytes, &status) != 0) {
        NLog(kModule, nullptr, 3, "lstat() error: %s.", NResultText(NResultFromLastErrno()));
        return false;
    }
    return S_ISLNK(status.st_mode);
}

void NFileManagerPosix::attributesOfItem(NString* path, NSmartPtr<NMutableDictionary>& out,
    NSmartPtr<NError>* outError)
{
    out = nullptr;
    const char* bytes = fileManagerPath(path);
    if (!bytes) {
        fileManagerSetError(outError, kNResultInvalidArguments);
        return;
    }
    struct statx status;
    if (statx(AT_FDCWD, bytes, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) {
        fileManagerSetError(outError, NResultFromLastErrno());
        return;
    }
    NSmartPtr<NMutableDictionary> attributes;
    NMutableDictionary::create(attributes);
    attributes->setObjectForKey(fileManagerTypeForMode(status.stx_mode), kNFileManagerFileType);
    NSmartPtr<NNumber> size;
    NNumber::withInt64(int64_t(status.stx_size), size);
    attributes->setObjectForKey(size, kNFileManagerFileSize);
    double modified = fileManagerSeconds(status.stx_mtime);
    double changed = fileManagerSeconds(status.stx_ctime);
    double created = modified < changed ? modified : changed;
    if (status.stx_mask & STATX_BTIME)
        created = fileManagerSeconds(status.stx_btime);
    fileManagerSetDate(attributes, kNFileManagerFileCreationDate, created);
    fileManagerSetDate(attributes, kNFileManagerAttributeModificationDate, changed);
    fileManagerSetDate(attributes, kNFileManagerFileModificationDate, modified);
    fileManagerSetDate(attributes, kNFileManagerAccessDate, fileManagerSeconds(status.stx_atime));
    fileManagerSetUnsigned(attributes, kNFileOwnerAccountID, status.stx_uid);
    fileManagerSetUnsigned(attributes, kNFileGroupOwnerAccountID, status.stx_gid);
    fileManagerSetUnsigned(attributes, kNFilePosixPermissions, status.stx_mode);
    NSmartPtr<NNumber> hidden;
    NNumber::withBool(fileManagerIsHiddenName(fileManagerLastComponent(bytes)), hidden);
    attributes->setObjectForKey(hidden, kNFileManagerHidden);
    out = attributes;
}

NResult NFileManagerPosix::applyAttribute(NString* key, NObject* value, const char* path, NResult& answer)
{
    if (NIsEqual(key, kNFilePosixPermissions)) {
        NNumber* number = NCast<NNumber>(value);
        if (!number)
            return NResult { kNResultInvalidArguments };
        if (chmod(path, mode_t(number->unsignedIntValue())) != 0)
            answer = NResult { NResultFromLastErrno() };
        return NResult { kNResultOK };
    }
    if (NIsEqual(key, kNFileOwnerAccountID) || NIsEqual(key, kNFileGroupOwnerAccountID)) {
        NNumber* number = NCast<NNumber>(value);
        if (!number)
            return NResult { kNResultInvalidArguments };
        bool owner = NIsEqual(key, kNFileOwnerAccountID);
        uid_t user = owner ? uid_t(number->unsignedIntValue()) : uid_t(-1);
        gid_t group = owner ? gid_t(-1) : gid_t(number->unsignedIntValue());
        if (chown(path, user, group) != 0)
            answer = NResult { NResultFromLastErrno() };
        return NResult { kNResultOK };
    }
    if (NIsEqual(key, kNFileManagerMacOSXExtendedAttribute)) {
        NDictionary* entry = NCast<NDictionary>(value);
        NSmartPtr<NString> name;
        NSmartPtr<NString> text;
        if (entry) {
            entry->stringForKey(NSTR("key"), name);
            entry->stringForKey(NSTR("value"), text);
        }
        const char* nameBytes = name ? name->utf8String() : nullptr;
        const char* textBytes = text ? text->utf8String() : nullptr;
        if (!nameBytes || !textBytes)
            return NResult { kNResultInvalidArguments };
        std::string stored = std::string(kFileManagerAttributePrefix) + nameBytes;
        if (setxattr(path, stored.c_str(), textBytes, strlen(textBytes), 0) != 0)
            NLog(kModule, nullptr, 1, "setxattr() failed with %s.", NResultText(NResultFromLastErrno()));
        return NResult { kNResultOK };
    }
    if (NIsEqual(key, kNFileManagerFileModificationDate)) {
        NDate* date = NCast<NDate>(value);
        if (!date)
            return NResult { kNResultInvalidArguments };
        double seconds = date->timeIntervalSince1970();
        double whole = double(int64_t(seconds));
        if (whole > seconds)
            whole -= 1;
        timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = time_t(whole);
        times[1].tv_nsec = long((seconds - whole) * 1e9);
        if (times[1].tv_nsec > 999999999)
            times[1].tv_nsec = 999999999;
        if (utimensat(AT_FDCWD, path, times, 0) != 0)
            NLog(kModule, nullptr, 1, "utimensat() failed with %s.", NResultText(NResultFromLastErrno()));
        return NResult { kNResultOK };
    }
    if (NIsEqual(key, kNFileManagerFileCreationDate) || NIsEqual(key, kNFileManagerAttributeModificationDate)) {
        if (!NCast<NDate>(value))
            return NResult { kNResultInvalidArguments };
        // The system keeps these two itself; nothing can set them.
        NLog(kModule, nullptr, 3, "%s cannot be set on this system.", key->utf8String());
        return NResult { kNResultOK };
    }
    if (NIsEqual(key, kNFileManagerHidden)) {
        NNumber* number = NCast<NNumber>(value);
        if (!number)
            return NResult { kNResultInvalidArguments };
        bool hidden = number->int64Value() != 0;
        if (hidden != fileManagerIsHiddenName(fileManagerLastComponent(path)))
            NLog(kModule, nullptr, 2, "the hidden flag follows the name and is not changed: %s.", path);
        return NResult { kNResultOK };
    }
    NLog(kModule, nullptr, 1, "setAttributesOfItemAtPath: unknown attribute: [%s].",
        key && key->utf8String() ? key->utf8String() : "NULL");
    return NResult { kNResultOK };
}

NResult NFileManagerPosix::setAttributesOfItemAtPath(NDictionary* attributes, NString* path)
{
    if (!attributes || !path)
        return NResult { kNResultFail };
    const char* bytes = fileManagerPath(path);
    if (!bytes)
        return NResult { kNResultInvalidArguments };
    NResult answer { kNResultOK };
    NSmartPtr<NEnumerator> keys;
    attributes->keyEnumerator(keys);
    for (;;) {
        NSmartPtr<NObject> key;
        keys->nextObject(key);
        if (!key)
            break;
        NSmartPtr<NObject> value;
        attributes->objectForKey(key, value);
        NResult result = applyAttribute(NCast<NString>(key.get()), value, bytes, answer);
        if (result.m_code != 0)
            return result;
    }
    return answer;
}

NResult NFileManagerPosix::removeTree(const char* path)
{
    // No change of directory during the walk: the working directory is the
    // whole process's, and other threads resolve relative paths against it.
    char* roots[2] = { const_cast<char*>(path), nullptr };
    FTS* walk = fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    if (!walk)
        return NResult { NResultFromLastErrno() };
    NResult answer { kNResultOK };
    while (FTSENT* entry = fts_read(walk)) {
        switch (entry->fts_info) {
        case FTS_DP: {
            int status = rmdir(entry->fts_accpath);
            if (status != 0) {
                answer = NResult { NResultFromLastErrno() };
                NLog(kModule, nullptr, 3, "failed to remove dir %d", status);
                fts_close(walk);
                return answer;
            }
            break;
        }
        case FTS_F:
        case FTS_SL:
        case FTS_SLNONE:
        // FIFOs, sockets and device nodes are plain names to remove: left
        // behind, they would keep their directory from going.
        case FTS_DEFAULT: {
            int status = unlink(entry->fts_accpath);
            if (status != 0) {
                answer = NResult { NResultFromLastErrno() };
                NLog(kModule, nullptr, 3, "failed to unlink %d", status);
                fts_close(walk);
                return answer;
            }
            break;
        }
        case FTS_DNR:
            NLog(kModule, nullptr, 3, "dnr");
            answer = NResult { kNResultNoPermission };
            break;
        case FTS_ERR:
            NLog(kModule, nullptr, 3, "err");
            answer = NResult { kNResultFail };
            break;
        default:
            break;
        }
    }
    fts_close(walk);
    return answer;
}

NResult NFileManagerPosix::removeItem(NString* path)
{
    if (fileManagerIsEmpty(path)) {
        NLog(kModule, nullptr, 3, "path invalid!");
        return NResult { kNResultInvalidArguments };
    }
    const char* bytes = fileManagerPath(path);
    if (!bytes)
        return NResult { kNResultInvalidArguments };
    // The item itself decides whether it exists: a link whose destination
    // has gone is still there to be removed.
    struct stat status;
    if (lstat(bytes, &status) != 0) {
        NLog(kModule, nullptr, 3, "item not found.");
        return NResult { kNResultFileNotFound };
    }
    if (!(stat(bytes, &status) == 0 && S_ISDIR(status.st_mode))) {
        if (remove(bytes) != 0) {
            int32_t code = NResultFromLastErrno();
            NLog(kModule, nullptr, 1, "remove() error: %s.", NResultText(code));
            return NResult { code };
        }
        return NResult { kNResultOK };
    }
    return removeTree(bytes);
}

void NFileManagerPosix::contentsOfDirectory(NString* path, NSmartPtr<NMutableArray>& out,
    NSmartPtr<NError>* outError)
{
    out = nullptr;
    const char* bytes = fileManagerPath(path);
    DIR* directory = bytes ? opendir(bytes) : nullptr;
    if (!directory) {
        int error = bytes ? errno : EINVAL;
        NLog(kModule, nullptr, 3, "opendir err %d", error);
        fileManagerSetError(outError, error ? NResultFromErrno(error) : kNResultFail);
        return;
    }
    NSmartPtr<NMutableArray> names;
    NMutableArray::create(names);
    while (dirent* entry = readdir(directory)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        NSmartPtr<NString> name;
        stringFromFileSystemRepresentation(entry->d_name, strlen(entry->d_name), name);
        if (name)
            names->addObject(name);
    }
    if (closedir(directory) != 0)
        NLog(kModule, nullptr, 1, "closedir() error: %s.", NResultText(NResultFromLastErrno()));
    out = names;
}

NResult NFileManagerPosix::createEnumerator(NString* path, NSmartPtr<NDirectoryEnumerator>& out)
{
    NSmartPtr<NDirectoryEnumeratorPosix> enumerator = NMakeObject<NDirectoryEnumeratorPosix>(this);
    NResult result = enumerator->open(path);
    if (result.m_code != 0)
        return result;
    out = enumerator.get();
    return NResult { kNResultOK };
}

NResult NFileManagerPosix::copyItem(NString* sourcePath, NString* destinationPath)
{
    if (fileManagerIsEmpty(sourcePath)) {
        NLog(kModule, nullptr, 3, "sourcePath invalid!");
        return NResult { kNResultInvalidArguments };
    }
    if (fileManagerIsEmpty(destinationPath)) {
        NLog(kModule, nullptr, 3, "destinationPath invalid!");
        return NResult { kNResultInvalidArguments };
    }
    const char* source = fileManagerPath(sourcePath);
    const char* destination = fileManagerPath(destinationPath);
    if (!source || !destination)
        return NResult { kNResultInvalidArguments };
    int error = NFileCopyTree(source, destination);
    if (error == 0)
        return NResult { kNResultOK };
    int32_t code = error == EINVAL ? kNResultInvalidArguments : NResultFromErrno(error);
    NLog(kModule, nullptr, 1, "copyfile() error: %s.", NResultText(code));
    return NResult { code };
}

NResult NFileManagerPosix::moveItem(NString* sourcePath, NString* destinationPath)
{
    if (fileManagerIsEmpty(sourcePath)) {
        NLog(kModule, nullptr, 3, "sourcePath invalid!");
        return NResult { kNResultInvalidArguments };
    }
    if (fileManagerIsEmpty(destinationPath)) {
        NLog(kModule, nullptr, 3, "destinationPath invalid!");
        return NResult { kNResultInvalidArguments };
    }
    const char* source = fileManagerPath(sourcePath);
    const char* destination = fileManagerPath(destinationPath);
    if (!source || !destination)
        return NResult { kNResultInvalidArguments };
    if (rename(source, destination) != 0) {
        int32_t code = NResultFromLastErrno();
        NLog(kModule, nullptr, 1, "rename() error: %s.", NResultText(code));
        return NResult { code };
    }
    return NResult { kNResultOK };
}

NResult NFileManagerPosix::createSymbolicLink(NString* linkPath, NString* destinationPath)
{
    if (fileManagerIsEmpty(linkPath)) {
        NLog(kModule, nullptr, 3, "path invalid!");
        return NResult { kNResultInvalidArguments };
    }
    if (fileManagerIsEmpty(destinationPath)) {
        NLog(kModule, nullptr, 2, "linkToPath invalid!");
        return NResult { kNResultInvalidArguments };
    }
    const char* link = fileManagerPath(linkPath);
    const char* destination = fileManagerPath(destinationPath);
    if (!link || !destination)
        return NResult { kNResultInvalidArguments };
    if (symlink(destination, link) != 0) {
        int32_t code = NResultFromLastErrno();
        NLog(kModule, nullptr, 1, "symlink() error: %s.", NResultText(code));
        return NResult { code };
    }
    return NResult { kNResultOK };
}

NResult NFileManagerPosix::destinationOfSymbolicLink(NString* path, NSmartPtr<NString>& out)
{
    if (fileManagerIsEmpty(path)) {
        NLog(kModule, nullptr, 3, "path invalid!");
        return NResult { kNResultFail };
    }
    const char* bytes = fileManagerPath(path);
    if (!bytes)
        return NResult { kNResultInvalidArguments };
    std::string destination;
    int error = NFileReadLink(bytes, destination);
    if (error != 0) {
        int32_t code = NResultFromErrno(error);
        NLog(kModule, nullptr, 1, "readlink() error: %s.", NResultText(code));
        return NResult { code };
    }
    stringFromFileSystemRepresentation(destination.data(), destination.size(), out);
    return NResult { kNResultOK };
}

NResult NFileManagerPosix::unlockItem(NString* path)
{
    const char* bytes = fileManagerPath(path);
    struct stat status;
    if (!bytes || lstat(bytes, &status) != 0) {
        NLog(kModule, nullptr, 1, "unlockItem: no item at %s.", bytes ? bytes : "NULL");
        return NResult { kNResultFail };
    }
    return NResult { kNResultOK };
}

NResult NFileManagerPosix::startAccessingBookmark(NData* bookmark, NSmartPtr<NString>& path)
{
    return resolveBookmark(bookmark, path);
}

NResult NFileManagerPosix::stopAccessingBookmark(NData* bookmark)
{
    std::string path;
    return NResult { fileManagerDecodeBookmark(bookmark, path) ? kNResultOK : kNResultFail };
}

NResult NFileManagerPosix::resolveBookmark(NData* bookmark, NSmartPtr<NString>& path)
{
    std::string bytes;
    if (!fileManagerDecodeBookmark(bookmark, bytes))
        return NResult { kNResultFail };
    stringFromFileSystemRepresentation(bytes.data(), bytes.size(), path);
    return NResult { path ? kNResultOK : kNResultFail };
}

NResult NFileManagerPosix::sandboxBookmarkDataForPath(NString* path, NSmartPtr<NData>& out)
{
    const char* bytes = fileManagerPath(path);
    if (!bytes || !bytes[0]) {
        NLog(kModule, nullptr, 1, "sandboxBookmarkDataForPath error: %s.", NResultText(kNResultInvalidArguments));
        return NResult { kNResultFail };
    }
    std::string absolute = bytes;
    if (absolute[0] != '/') {
        std::vector<char> directory(4096);
        while (!getcwd(directory.data(), directory.size())) {
            if (errno != ERANGE) {
                NLog(kModule, nullptr, 1, "sandboxBookmarkDataForPath error: %s.",
                    NResultText(NResultFromLastErrno()));
                return NResult { kNResultFail };
            }
            directory.resize(directory.size() * 2);
        }
        std::string base = directory.data();
        absolute = (base == "/" ? base : base + "/") + absolute;
    }
    struct stat status;
    if (lstat(absolute.c_str(), &status) != 0) {
        NLog(kModule, nullptr, 1, "sandboxBookmarkDataForPath error: %s.", NResultText(NResultFromLastErrno()));
        return NResult { kNResultFail };
    }
    std::string data = std::string(kFileManagerBookmarkTag) + absolute;
    NData::withBytes(data.data(), data.size(), out);
    return NResult { kNResultOK };
}
