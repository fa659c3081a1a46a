#include "filetransfer/QVPFTUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/object/NError.h"
#include "ZuShared/system/NDirectoryEnumerator.h"
#include "ZuShared/system/NFileHandle.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NThread.h"

#define kModule "QVPFTUtils"

namespace {

// More links than this in one path is a loop.
constexpr int kFTUtilsMaxLinks = 40;

bool ftUtilsCancelled(MQVPFileCancellator* cancellator)
{
    return cancellator && cancellator->isCancelled();
}

bool ftUtilsThreadCancelled()
{
    NSmartPtr<NThread> thread;
    NThread::currentThread(thread);
    return thread && thread->isCancelled();
}

struct FTUtilsKind {
    const char* key;
    int32_t kind;
};

// The table's order decides between equal keys; there are none.
const FTUtilsKind kFTUtilsKinds[] = {
    { "7z", 0 }, { "deb", 0 }, { "gz", 0 }, { "rar", 0 }, { "zip", 0 }, { "zipx", 0 },
    { "aif", 1 }, { "m3u", 1 }, { "m3a", 1 }, { "m4a", 1 }, { "mp3", 1 }, { "wav", 1 }, { "wma", 1 },
    { "c", 2 }, { "cpp", 2 }, { "cs", 2 }, { "cxx", 2 }, { "class", 2 }, { "glsl", 2 }, { "h", 2 },
    { "html", 2 }, { "java", 2 }, { "js", 2 }, { "lua", 2 }, { "m", 2 }, { "pl", 2 }, { "py", 2 },
    { "pyc", 2 }, { "rs", 2 }, { "sh", 2 }, { "sln", 2 }, { "swift", 2 }, { "vb", 2 }, { "vcxproj", 2 },
    { "ai", 3 }, { "bmp", 3 }, { "eps", 3 }, { "gif", 3 }, { "jpg", 3 }, { "jpeg", 3 }, { "png", 3 },
    { "psd", 3 }, { "ps", 3 }, { "svg", 3 }, { "tga", 3 }, { "tif", 3 }, { "tiff", 3 }, { "yuv", 3 },
    { "pdf", 4 },
    { "csv", 5 }, { "doc", 5 }, { "docx", 5 }, { "log", 5 }, { "msg", 5 }, { "odt", 5 }, { "pages", 5 },
    { "rtf", 5 }, { "txt", 5 }, { "wpd", 5 }, { "wps", 5 },
    { "3gp", 6 }, { "asf", 6 }, { "avi", 6 }, { "m4v", 6 }, { "mkv", 6 }, { "mov", 6 }, { "mp4", 6 },
    { "mpg", 6 }, { "wmv", 6 },
};
static_assert(std::size(kFTUtilsKinds) == 69);

} // namespace

NResult QVPFTUtils::statsOfPaths(NArray* paths, QVPFTUtilsStats& stats, NSmartPtr<NString>& errorPath,
    NObject* cancellator)
{
    MQVPFileCancellator* cancel = NCast<MQVPFileCancellator>(cancellator);
    uint64_t count = paths ? paths->count() : 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (ftUtilsCancelled(cancel))
            return NResult { kNResultCancelled };
        NResult result = statsOfPath(NCast<NString>(paths->objectAtIndexNoRetain(i)), stats, errorPath, cancellator);
        if (result.failed())
            return result;
    }
    return NResult { kNResultOK };
}

NResult QVPFTUtils::statsOfPath(NString* path, QVPFTUtilsStats& stats, NSmartPtr<NString>& errorPath,
    NObject* cancellator)
{
    NSmartPtr<NFileManager> fileManager;
    NFileManager::sharedInstance(fileManager);
    if (!fileManager || !path)
        return NResult { kNResultFail };
    bool isLink = fileManager->isSymbolicLink(path);
    errorPath = path;
    if (ftUtilsThreadCancelled())
        return NResult { kNResultCancelled };
    MQVPFileCancellator* cancel = NCast<MQVPFileCancellator>(cancellator);
    MQVPFTUtilsStatsProgress* progress = NCast<MQVPFTUtilsStatsProgress>(cancellator);

    if (isLink) {
        ++stats.links;
        return NResult { kNResultOK };
    }
    bool isFolder = false;
    if (!fileManager->fileExists(path, &isFolder))
        return NResult { kNResultFail };

    if (isFolder) {
        NSmartPtr<NDirectoryEnumerator> enumerator;
        NResult opened = fileManager->createEnumerator(path, enumerator);
        if (opened.failed())
            return opened;
        while (true) {
            NSmartPtr<NObject> name;
            enumerator->nextObject(name);
            if (!name)
                break;
            if (ftUtilsCancelled(cancel))
                return NResult { kNResultCancelled };
            NSmartPtr<NString> child;
            path->stringByAppendingPathComponent(NCast<NString>(name.get()), child);
            NResult result = statsOfPath(child, stats, errorPath, cancellator);
            if (result.failed())
                return result;
        }
        ++stats.folders;
        return NResult { kNResultOK };
    }

    NSmartPtr<NMutableDictionary> attributes;
    NSmartPtr<NError> error;
    fileManager->attributesOfItem(path, attributes, &error);
    if (!attributes) {
        int32_t code = error ? error->code() : kNResultFail;
        if (code >= 0)
            code = kNResultFail;
        NLog(kModule, nullptr, kNLogLevelInfo, "attributes retrieving error: %s", NResultText(code));
        return NResult { code };
    }
    stats.totalBytes += attributes->int64ForKey(kNFileManagerFileSize);
    ++stats.files;
    if (progress)
        progress->statsProgress(stats);
    return NResult { kNResultOK };
}

int32_t QVPFTUtils::fileStatusFromResult(int32_t result)
{
    switch (result) {
    case kNResultOK:
        return 0;
    case kNResultInvalidArguments:
        return -5;
    case kNResultNotImplemented:
        return -7;
    case kNResultFileNoSpace:
        return -11;
    case kNResultFileQuotaExceeded:
        return -10;
    case kNResultFileNotFound:
        return -9;
    case kNResultFileExists:
        return -8;
    case kNResultFileAccessDenied:
    case kNResultNoPermission:
        return -4;
    case kNResultEOF:
        return -2;
    case kNResultBadDescriptor:
        return -3;
    case kNResultNotFound:
        return -12;
    case kNResultCancelled:
        return -14;
    default:
        return -1;
    }
}

bool QVPFTUtils::isValidFileName(NString* name)
{
    if (!name)
        return false;
    NSmartPtr<NMutableString> trimmed;
    name->stringByTrimmingWhitespace(trimmed);
    if (!trimmed || trimmed->length() == 0)
        return false;
    if (NIsEqual(name, NSTR(".")) || NIsEqual(name, NSTR("..")))
        return false;
    return trimmed->rangeOfString(NSTR("/")).location == NNotFound;
}

int32_t QVPFTUtils::fileKindOfExtension(NString* extension)
{
    if (!extension)
        return 7;
    NSmartPtr<NMutableString> lower;
    extension->lowercaseString(lower);
    if (!lower)
        return 7;
    std::string bytes = lower->encodedBytes(kNStringEncodingUTF8);
    for (const FTUtilsKind& entry : kFTUtilsKinds) {
        if (bytes.size() == std::strlen(entry.key) && std::memcmp(bytes.data(), entry.key, bytes.size()) == 0)
            return entry.kind;
    }
    return 7;
}

bool QVPFTUtils::isSafeItemName(NString* name)
{
    if (!isValidFileName(name))
        return false;
    NSmartPtr<NMutableString> trimmed;
    name->stringByTrimmingWhitespace(trimmed);
    return trimmed && !NIsEqual(trimmed.get(), NSTR(".")) && !NIsEqual(trimmed.get(), NSTR(".."))
        && name->fileSystemRepresentation();
}

bool QVPFTUtils::isLinkTargetConfined(NString* target, int64_t depth)
{
    if (!target || !target->fileSystemRepresentation())
        return false;
    std::string text(target->fileSystemRepresentation());
    if (text.empty() || text[0] == '/')
        return false;
    int64_t level = depth;
    size_t start = 0;
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        if (slash == std::string::npos)
            slash = text.size();
        std::string component = text.substr(start, slash - start);
        if (component == "..") {
            if (--level < 0)
                return false;
        } else if (!component.empty() && component != ".") {
            ++level;
        }
        start = slash + 1;
    }
    return true;
}

std::vector<std::string> QVPFTUtils::pathComponents(const std::string& path)
{
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > start)
            components.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return components;
}

std::string QVPFTUtils::parentPath(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

bool QVPFTUtils::resolvedPath(const std::string& path, std::string& out)
{
    std::vector<std::string> pending = pathComponents(path);
    std::reverse(pending.begin(), pending.end());
    std::string current; // "" is the root
    int links = 0;
    while (!pending.empty()) {
        std::string component = std::move(pending.back());
        pending.pop_back();
        if (component == ".")
            continue;
        if (component == "..") {
            current = parentPath(current);
            continue;
        }
        std::string next = current + "/" + component;
        struct stat status;
        if (lstat(next.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            current = std::move(next);
            continue;
        }
        if (++links > kFTUtilsMaxLinks)
            return false;
        std::string target(size_t(status.st_size > 0 ? status.st_size : 0) + 256, '\0');
        ssize_t length = readlink(next.c_str(), target.data(), target.size());
        if (length < 0 || size_t(length) >= target.size())
            return false;
        target.resize(size_t(length));
        if (!target.empty() && target[0] == '/')
            current.clear();
        std::vector<std::string> inner = pathComponents(target);
        for (auto it = inner.rbegin(); it != inner.rend(); ++it)
            pending.push_back(std::move(*it));
    }
    out = current.empty() ? std::string("/") : current;
    return true;
}

bool QVPFTUtils::isWithin(const std::string& path, const std::string& root)
{
    if (root == "/")
        return !path.empty() && path[0] == '/';
    if (path.compare(0, root.size(), root) != 0)
        return false;
    return path.size() == root.size() || path[root.size()] == '/';
}

NResult QVPFTUtils::createLinkWithin(NString* path, NString* target, int64_t depth, const std::string& realRoot)
{
    const char* bytes = path ? path->fileSystemRepresentation() : nullptr;
    if (!bytes || !*bytes)
        return NResult { kNResultInvalidArguments };
    if (!isLinkTargetConfined(target, depth))
        return NResult { kNResultNoPermission };
    NSmartPtr<NFileManager> files;
    NFileManager::sharedInstance(files);
    if (!files)
        return NResult { kNResultFail };
    NResult created = files->createSymbolicLink(path, target);
    if (created.failed())
        return created;
    std::string leadsTo;
    if (resolvedPath(bytes, leadsTo) && isWithin(leadsTo, realRoot))
        return NResult { kNResultOK };
    (void)unlink(bytes);
    return NResult { kNResultNoPermission };
}

NResult QVPFTUtils::createFileExclusively(NString* path, NSmartPtr<NFileHandle>& out)
{
    out = nullptr;
    const char* bytes = path ? path->fileSystemRepresentation() : nullptr;
    if (!bytes || !*bytes)
        return NResult { kNResultInvalidArguments };
    int fd = open(bytes, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return NResult { NResultFromErrno(errno) };
    NResult wrapped = NFileHandle::openWithFileDescriptor(fd, out, true);
    if (wrapped.failed() || !out) {
        if (!out)
            close(fd);
        return wrapped.failed() ? wrapped : NResult { kNResultFail };
    }
    return NResult { kNResultOK };
}
