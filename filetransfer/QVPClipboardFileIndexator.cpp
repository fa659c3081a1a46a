#include "filetransfer/QVPClipboardFileIndexator.h"

#include <limits.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/system/NFileHandle.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/thread/NSelector.h"
#include "ZuShared/thread/NThread.h"
#include "filetransfer/MQVClipboardStateAlert.h"
#include "filetransfer/QVClipboard.h"
#include "filetransfer/QVFileContract.h"

#define kModule "QVPFCIndex"

namespace {

// One indexing run: the offered paths expanded into every path below them,
// then turned into index entries. Every step first looks at the cancelled
// flag, so a cancel is honoured before the next entry of whatever phase runs.
class ClipboardIndexWalk {
public:
    ClipboardIndexWalk(const std::atomic<bool>& cancelled, const char* module, const void* owner)
        : m_cancelled(cancelled)
        , m_module(module)
        , m_owner(owner)
    {
        NFileManager::sharedInstance(m_fileManager);
        NMutableArray::create(m_paths);
        NMutableArray::create(m_offered);
    }

    // The index dictionary of the offered paths.
    int32_t run(NArray* proposal, NSmartPtr<NMutableDictionary>& index);

private:
    bool isCancelled() const { return m_cancelled.load(std::memory_order_relaxed); }
    bool takeProposal(NArray* proposal);
    bool expand();
    bool makeEntries(NString* root, NMutableArray* entries);
    void makeEntry(NString* path, NString* root, NSmartPtr<NMutableDictionary>& out);
    void makeFileEntry(NString* path, NString* relative, NSmartPtr<NMutableDictionary>& out);
    // True the first time a folder is reached by its real path.
    bool firstVisit(NString* folder);
    static void folderEntry(NString* path, NSmartPtr<NMutableDictionary>& out);

    const std::atomic<bool>& m_cancelled;
    const char* m_module;
    const void* m_owner;
    NSmartPtr<NFileManager> m_fileManager;
    // Files and links as strings, folders as {"path", "is_dir"} dictionaries.
    NSmartPtr<NMutableArray> m_paths;
    // The offered paths alone, for the root.
    NSmartPtr<NMutableArray> m_offered;
    // Folders waiting to be listed, the latest found on top.
    std::vector<NSmartPtr<NString>> m_stack;
    std::set<std::string> m_visitedFolders;
};

NString* indexPathOf(NObject* element)
{
    if (NString* path = NCast<NString>(element))
        return path;
    NDictionary* folder = NCast<NDictionary>(element);
    if (!folder)
        return nullptr;
    NSmartPtr<NObject> path;
    folder->objectForKey(kQVFileContractPath, path);
    // The dictionary keeps the string alive for the caller.
    return NCast<NString>(path.get());
}

void ClipboardIndexWalk::folderEntry(NString* path, NSmartPtr<NMutableDictionary>& out)
{
    NMutableDictionary::create(out);
    out->setBoolForKey(true, kQVFileContractIsDirectory);
    out->setObjectForKey(path, kQVFileContractPath);
}

bool ClipboardIndexWalk::takeProposal(NArray* proposal)
{
    for (uint64_t i = 0; i < proposal->count(); ++i) {
        if (isCancelled())
            return false;
        NObject* element = proposal->objectAtIndexNoRetain(i);
        NString* given = indexPathOf(element);
        if (!given || given->length() == 0)
            continue;
        // Doubled or trailing separators would make the entries below the
        // folder disagree with the root they are cut by.
        NSmartPtr<NMutableString> standardized;
        given->standardizedPath(standardized);
        NSmartPtr<NString> path;
        standardized->moveToImmutable(path);
        m_offered->addObject(path);
        if (NCast<NDictionary>(element)) {
            NSmartPtr<NMutableDictionary> folder;
            folderEntry(path, folder);
            m_paths->addObject(folder);
            m_stack.push_back(path);
        } else {
            m_paths->addObject(path);
        }
    }
    return true;
}

bool ClipboardIndexWalk::firstVisit(NString* folder)
{
    const char* bytes = folder->fileSystemRepresentation();
    char real[PATH_MAX];
    if (!bytes || !realpath(bytes, real))
        return false;
    return m_visitedFolders.insert(real).second;
}

bool ClipboardIndexWalk::expand()
{
    while (!m_stack.empty()) {
        if (isCancelled())
            return false;
        NSmartPtr<NString> folder = m_stack.back();
        m_stack.pop_back();
        if (!firstVisit(folder)) {
            NLog(m_module, m_owner, 3, "folder already listed or gone: %N", folder);
            continue;
        }
        NSmartPtr<NMutableArray> names;
        m_fileManager->contentsOfDirectory(folder, names, nullptr);
        for (uint64_t i = 0; names && i < names->count(); ++i) {
            if (isCancelled())
                return false;
            NString* name = NCast<NString>(names->objectAtIndexNoRetain(i));
            if (!name)
                continue;
            NSmartPtr<NString> child;
            folder->stringByAppendingPathComponent(name, child);
            bool isFolder = false;
            if (!m_fileManager->fileExists(child, &isFolder))
                continue;
            if (!isFolder) {
                m_paths->addObject(child);
                continue;
            }
            NSmartPtr<NMutableDictionary> entry;
            folderEntry(child, entry);
            m_paths->addObject(entry);
            m_stack.push_back(child);
        }
    }
    return true;
}

void ClipboardIndexWalk::makeFileEntry(NString* path, NString* relative, NSmartPtr<NMutableDictionary>& out)
{
    out = nullptr;
    NSmartPtr<NMutableDictionary> attributes;
    m_fileManager->attributesOfItem(path, attributes, nullptr);
    NSmartPtr<NString> type;
    if (attributes)
        attributes->getString(kNFileManagerFileType, type);
    if (type && !NIsEqual(type, kNFileManagerFileTypeRegular)) {
        NLog(m_module, m_owner, 2, "not a regular file, left out: %N", path);
        return;
    }
    NSmartPtr<NFileHandle> file;
    if (m_fileManager->openFileForReading(path, file).failed() || !file) {
        NLog(m_module, m_owner, 1, "Failed to open file path: %N", path);
        return;
    }
    int64_t size = file->seekToEnd();
    (void)file->close();
    if (size < 0) {
        NLog(m_module, m_owner, 1, "Failed to open file path: %N", path);
        return;
    }
    NMutableDictionary::create(out);
    out->setInt64ForKey(size, kQVFileContractSize);
    out->setObjectForKey(relative, kQVFileContractPath);
    if (!attributes)
        return;
    for (NString* key : { kNFileManagerFileModificationDate, kNFileManagerFileCreationDate, kNFilePosixPermissions }) {
        NSmartPtr<NObject> value;
        attributes->objectForKey(key, value);
        if (value)
            out->setObjectForKey(value, key);
    }
}

void ClipboardIndexWalk::makeEntry(NString* path, NString* root, NSmartPtr<NMutableDictionary>& out)
{
    out = nullptr;
    bool isFolder = false;
    if (!m_fileManager->fileExists(path, &isFolder))
        return;
    NSmartPtr<NString> relative;
    QVPClipboardFileIndexator::relativePath(path, root, relative);
    if (isFolder) {
        folderEntry(relative, out);
        return;
    }
    if (m_fileManager->isSymbolicLink(path)) {
        NSmartPtr<NString> destination;
        if (m_fileManager->destinationOfSymbolicLink(path, destination).failed() || !destination)
            return;
        NMutableDictionary::create(out);
        out->setBoolForKey(true, kQVFileContractIsSymbolicLink);
        out->setObjectForKey(relative, kQVFileContractPath);
        out->setObjectForKey(destination, kQVFileContractDestination);
        return;
    }
    makeFileEntry(path, relative, out);
}

bool ClipboardIndexWalk::makeEntries(NString* root, NMutableArray* entries)
{
    for (uint64_t i = 0; i < m_paths->count(); ++i) {
        if (isCancelled())
            return false;
        NString* path = indexPathOf(m_paths->objectAtIndexNoRetain(i));
        if (!path)
            continue;
        NLog(m_module, m_owner, 3, "processing path [%N].", path);
        NSmartPtr<NMutableDictionary> entry;
        makeEntry(path, root, entry);
        if (entry)
            entries->addObject(entry);
    }
    return true;
}

int32_t ClipboardIndexWalk::run(NArray* proposal, NSmartPtr<NMutableDictionary>& index)
{
    index = nullptr;
    if (!proposal)
        return kNResultInvalidArguments;
    if (!m_fileManager)
        return kNResultFail;

    if (!takeProposal(proposal) || !expand())
        return kNResultCancelled;

    NSmartPtr<NString> root;
    QVPClipboardFileIndexator::commonRoot(m_offered, root);
    NSmartPtr<NMutableArray> entries;
    NMutableArray::create(entries);
    if (!makeEntries(root, entries))
        return kNResultCancelled;
    if (entries->count() == 0)
        return kNResultFail;

    NMutableDictionary::withObjectForKey(entries, kQVFileContractPaths, index);
    if (m_offered->count() > 0) {
        NSmartPtr<NString> nativeRoot;
        root->stringByReplacingOccurrencesOfString(NSTR("\\"), NSTR("/"), nativeRoot);
        index->setObjectForKey(nativeRoot, kQVFileContractNativeRoot);
    }
    return kNResultOK;
}

// The index of the clipboard's proposal as a binary property list.
int32_t indexClipboardProposal(ClipboardIndexWalk& walk, QVClipboard* clipboard, const void* owner,
    NSmartPtr<NData>& index)
{
    index = nullptr;
    NLog(kModule, owner, 2, "Clipboard indexing start: %p", clipboard);
    NSmartPtr<NArray> proposal;
    if (clipboard)
        clipboard->fileContractProposal(proposal);
    NSmartPtr<NMutableDictionary> dictionary;
    int32_t result = walk.run(proposal, dictionary);
    if (result != kNResultOK)
        return result;
    NSmartPtr<NMutableData> written;
    NMutableData::create(written);
    if (NPropertyList::writeBinaryToData(dictionary, written).failed())
        return kNResultFail;
    index = written.get();
    return kNResultOK;
}

} // namespace

QVPClipboardFileIndexator::QVPClipboardFileIndexator(MQVClipboardStateAlert* stateAlert, QVClipboard* clipboard)
    : m_stateAlert(stateAlert)
    , m_clipboard(clipboard)
{
}

QVPClipboardFileIndexator::~QVPClipboardFileIndexator()
{
    cancel();
}

void QVPClipboardFileIndexator::create(MQVClipboardStateAlert* stateAlert, QVClipboard* clipboard,
    NSmartPtr<QVPClipboardFileIndexator>& out)
{
    // Started only once the caller holds its reference: the thread does not
    // retain the indexer, whose destructor waits for it instead.
    out = NSmartPtr<QVPClipboardFileIndexator>(new QVPClipboardFileIndexator(stateAlert, clipboard));
    out->start();
}

void QVPClipboardFileIndexator::start()
{
    NMutexLocker locker(m_mutex);
    NThread::create(NSelectorWithTarget::create(this, &QVPClipboardFileIndexator::indexingBody),
        "FileIndexatorThread", false, m_thread);
    m_thread->start();
}

void QVPClipboardFileIndexator::cancel()
{
    if (!m_cancelled.exchange(true)) {
        NSmartPtr<NThread> thread;
        {
            NMutexLocker locker(m_mutex);
            thread = m_thread;
        }
        if (thread) {
            thread->cancel();
            // On the indexing thread itself (a state alert letting go of the
            // indexer) this returns at once; the body touches nothing of the
            // indexer after its report.
            thread->join();
        }
    }
    NMutexLocker locker(m_mutex);
    m_clipboard = nullptr;
    m_stateAlert = nullptr;
}

void QVPClipboardFileIndexator::indexingBody()
{
    NSmartPtr<QVClipboard> clipboard;
    NSmartPtr<MQVClipboardStateAlert> stateAlert;
    {
        NMutexLocker locker(m_mutex);
        clipboard = m_clipboard;
        stateAlert = m_stateAlert;
    }
    NSmartPtr<NData> index;
    int32_t result;
    {
        ClipboardIndexWalk walk(m_cancelled, kModule, this);
        result = indexClipboardProposal(walk, clipboard, this, index);
    }
    if (result == kNResultCancelled)
        NLog(kModule, this, 2, "Clipboard indexing cancelled: %p", clipboard.get());
    else
        NLog(kModule, this, 2, "Clipboard indexing result: %d", result);
    // The report may release the indexer: nothing of it is used afterwards.
    if (stateAlert)
        stateAlert->indexingFinished(index, result);
}

int32_t QVPClipboardFileIndexator::indexOfPaths(NArray* offeredPaths, const char* logModule,
    NSmartPtr<NMutableDictionary>& out)
{
    const std::atomic<bool> neverCancelled { false };
    ClipboardIndexWalk walk(neverCancelled, logModule, nullptr);
    return walk.run(offeredPaths, out);
}

void QVPClipboardFileIndexator::commonRoot(NArray* offeredPaths, NSmartPtr<NString>& out)
{
    NSmartPtr<NArray> common;
    bool first = true;
    for (uint64_t i = 0; offeredPaths && i < offeredPaths->count(); ++i) {
        NString* path = NCast<NString>(offeredPaths->objectAtIndexNoRetain(i));
        if (!path)
            continue;
        NSmartPtr<NString> parent;
        path->stringByDeletingLastPathComponent(parent);
        NSmartPtr<NArray> components;
        parent->pathComponents(components);
        if (first) {
            common = components;
            first = false;
            continue;
        }
        uint64_t shared = 0;
        while (shared < common->count() && shared < components->count()
            && NIsEqual(common->objectAtIndexNoRetain(shared), components->objectAtIndexNoRetain(shared)))
            ++shared;
        if (shared < common->count()) {
            NSmartPtr<NMutableArray> prefix;
            NMutableArray::create(prefix);
            for (uint64_t j = 0; j < shared; ++j)
                prefix->addObject(common->objectAtIndexNoRetain(j));
            common = prefix.get();
        }
    }
    NSmartPtr<NMutableString> root;
    NMutableString::create(root);
    for (uint64_t i = 0; common && i < common->count(); ++i) {
        NString* component = NCast<NString>(common->objectAtIndexNoRetain(i));
        if (i == 0)
            root->appendString(component);
        else
            root->appendPathComponent(component);
    }
    root->moveToImmutable(out);
}

void QVPClipboardFileIndexator::relativePath(NString* path, NString* root, NSmartPtr<NString>& out)
{
    NSmartPtr<NString> cut = path;
    uint64_t rootLength = root ? root->length() : 0;
    if (path->length() > rootLength)
        path->substringFromIndex(rootLength, cut);
    cut->stringByReplacingOccurrencesOfString(NSTR("\\"), NSTR("/"), out);
}
