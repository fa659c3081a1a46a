// The file server's shares and the confinement of viewer paths to them.

#include "filetransfer/QVPFileServer.h"

#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NSystemDirectories.h"
#include "ZuShared/text/NString.h"
#include "filetransfer/QVPFTUtils.h"
#include "filetransfer/QVPFileRecords.h"
#include "filetransfer/QVPFileServerShare.h"

#define kModule "QVPFileServer"

namespace {

std::string fileServerUTF8(NString* string)
{
    return string ? string->encodedBytes(kNStringEncodingUTF8) : std::string();
}

} // namespace

NResult QVPFileServer::resolvePath(NString* path, bool forWriting, NSmartPtr<QVPFileServerShare>* share,
    NSmartPtr<NString>& resolved)
{
    resolved = nullptr;
    if (share)
        *share = nullptr;
    if (!path)
        return NResult { kNResultFail };
    std::string text = fileServerUTF8(path);
    if (text.empty() || text.find('\0') != std::string::npos) {
        NLog(kModule, this, kNLogLevelWarn, "Invalid path %N with a NUL inside!", path);
        return NResult { kNResultInvalidArguments };
    }
    // A backslash separates components like a slash, before any check.
    for (char& c : text) {
        if (c == '\\')
            c = '/';
    }
    std::vector<std::string> components = QVPFTUtils::pathComponents(text);
    std::string normalized;
    for (const std::string& component : components) {
        if (component == "..") {
            NLog(kModule, this, kNLogLevelWarn, "Invalid path %s with .. inside!", text.c_str());
            return NResult { kNResultInvalidArguments };
        }
        if (component != ".")
            normalized += "/" + component;
    }
    if (text[0] != '/')
        return NResult { kNResultNoPermission };
    if (normalized.empty())
        normalized = "/";

    // The list is taken under the mutex, and its shares never change: the
    // rest needs no lock.
    NResult built = buildShares();
    NSmartPtr<NArray> shares;
    this->shares(shares);
    if (built.failed() || !shares)
        return NResult { kNResultNoPermission };

    for (uint64_t i = 0; i < shares->count(); ++i) {
        QVPFileServerShare* candidate = NCast<QVPFileServerShare>(shares->objectAtIndexNoRetain(i));
        if (!candidate)
            continue;
        if (forWriting && !(candidate->flags() & kQVPFileShareWritable))
            continue;
        std::string root = fileServerUTF8(candidate->normalizedPath());
        if (root.empty() || root[0] != '/' || !QVPFTUtils::isWithin(normalized, root))
            continue;
        std::string realRoot;
        if (!QVPFTUtils::resolvedPath(root, realRoot))
            continue;
        // The item itself: its folder's real location and its own name, so
        // that a link is named, not followed. Then, followed to the end,
        // where it leads must stay inside too.
        std::string item = realRoot;
        if (normalized != root) {
            std::string realFolder;
            if (!QVPFTUtils::resolvedPath(QVPFTUtils::parentPath(normalized), realFolder))
                continue;
            item = (realFolder == "/" ? std::string() : realFolder) + "/" + components.back();
        }
        std::string target;
        if (!QVPFTUtils::isWithin(item, realRoot) || !QVPFTUtils::resolvedPath(item, target)
            || !QVPFTUtils::isWithin(target, realRoot)) {
            NLog(kModule, this, kNLogLevelWarn, "path %s leaves the share %N", text.c_str(), candidate->path());
            continue;
        }
        NString::withFileSystemRepresentation(item.c_str(), resolved);
        if (!resolved)
            return NResult { kNResultInvalidArguments };
        if (share)
            *share = candidate;
        return NResult { kNResultOK };
    }
    return NResult { kNResultNoPermission };
}

bool QVPFileServer::isShareRoot(NString* resolved)
{
    std::string path = fileServerUTF8(resolved);
    uint64_t count = m_shares ? m_shares->count() : 0;
    for (uint64_t i = 0; i < count; ++i) {
        QVPFileServerShare* share = NCast<QVPFileServerShare>(m_shares->objectAtIndexNoRetain(i));
        std::string realRoot;
        if (share && QVPFTUtils::resolvedPath(fileServerUTF8(share->normalizedPath()), realRoot) && realRoot == path)
            return true;
    }
    return false;
}

NResult QVPFileServer::buildShares()
{
    NMutexLocker locker(m_mutex);
    if (m_shares)
        return NResult { kNResultOK };
    if (m_shareProvider) {
        NSmartPtr<NArray> list;
        m_shareProvider->shareList(list);
        if (!list) {
            NLog(kModule, this, kNLogLevelDebug, "no shares from share provider, assigning empty");
            NArray::newEmpty(list);
        }
        NArray::withArray(list, m_shares);
        return NResult { kNResultOK };
    }

    NSmartPtr<NMutableArray> shares;
    NMutableArray::create(shares);
    NSmartPtr<NSystemDirectories> directories;
    NSystemDirectories::newInstance(directories);
    struct Folder {
        const char* name;
        void (NSystemDirectories::*get)(NSmartPtr<NString>&);
        int32_t flags;
    };
    // The platform has no music, pictures or movies folder to offer.
    const Folder folders[] = {
        { "Home", &NSystemDirectories::homeDirectory, 27 },
        { "Desktop", &NSystemDirectories::desktopDirectory, 43 },
        { "Downloads", &NSystemDirectories::downloadsDirectory, 139 },
        { "Documents", &NSystemDirectories::userDocumentsDirectory, 75 },
        { "Volumes", &NSystemDirectories::volumesDirectory, 2059 },
    };
    for (const Folder& folder : folders) {
        NSmartPtr<NString> path;
        if (directories)
            (directories.get()->*folder.get)(path);
        if (!path || path->length() == 0)
            continue;
        NSmartPtr<NString> name;
        NString::withUTF8String(folder.name, name);
        NSmartPtr<QVPFileServerShare> share;
        QVPFileServerShare::create(name, path, folder.flags, nullptr, share);
        if (share)
            shares->addObject(share);
    }
    // The file manager lists no drives: the whole file system is one.
    NSmartPtr<QVPFileServerShare> root;
    QVPFileServerShare::create(NSTR("/"), NSTR("/"), kQVPFileShareReadable | kQVPFileShareWritable | kQVPFileShareDrive,
        nullptr, root);
    shares->addObject(root);
    m_shares = shares.get();
    return NResult { kNResultOK };
}

void QVPFileServer::shares(NSmartPtr<NArray>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_shares;
}
