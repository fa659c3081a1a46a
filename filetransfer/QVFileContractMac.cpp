#include "filetransfer/QVFileContractMac.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NGUID.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NFileHandle.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NPlatformBridge.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelector.h"
#include "filetransfer/MQVClipboardFileContractDataSource.h"
#include "filetransfer/QVPFTUtils.h"
#include "filetransfer/QVPasteboardHelper.h"
#include "filetransfer/UIProgress.h"

#define kModule "QVFileContractMac"

N_REGISTER_CLASS(QVFileContractMac, QVFileContract, 1);

namespace {

// The rate shown is measured over windows of at least this long.
constexpr int64_t kContractRateWindowMilliseconds = 3000;

bool contractFlag(NDictionary* entry, NString* key)
{
    NSmartPtr<NNumber> value;
    entry->getNumber(key, value);
    return value && value->boolValue();
}

// The entry's path with the other machine's backslashes as separators; the
// whole text, so that a zero character inside it is seen (and refused)
// rather than taken for its end.
std::string contractPathText(NString* path)
{
    std::string text = path ? path->encodedBytes() : std::string();
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

NSmartPtr<NString> contractFileSystemString(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withFileSystemRepresentation(text.c_str(), string);
    return string;
}

std::string contractFileSystemText(NString* path)
{
    const char* bytes = path ? path->fileSystemRepresentation() : nullptr;
    return bytes ? std::string(bytes) : std::string();
}

// The longest part of a name a part file's name takes: room for the rest
// within the longest name a folder takes.
constexpr size_t kContractPartStemBytes = 200;
constexpr char kContractPartSuffix[] = ".part";
constexpr size_t kContractPartTagDigits = 8;

// Part files are made, put in place and swept under this lock, so that a
// sweep never finds one between its making and its lock, nor between its
// close and its rename, when no lock holds it yet or any more.
std::mutex& contractPartFilesMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The name cut to at most kContractPartStemBytes, at the start of a UTF-8
// character (a name that is no UTF-8 there is cut at the byte).
std::string contractPartStem(const std::string& name)
{
    size_t cut = std::min(name.size(), kContractPartStemBytes);
    size_t start = cut;
    for (int back = 0; back < 3 && start > 0 && start < name.size() && (uint8_t(name[start]) & 0xC0) == 0x80; ++back)
        --start;
    if (start < name.size() && (uint8_t(name[start]) & 0xC0) != 0x80)
        cut = start;
    return name.substr(0, cut);
}

// "." + a name + "." + 8 capital hexadecimal digits + ".part": the names
// this host gives the files it writes before they are whole.
bool contractIsPartFileName(const std::string& name)
{
    const size_t suffix = sizeof kContractPartSuffix - 1;
    const size_t tail = 1 + kContractPartTagDigits + suffix;
    if (name.size() < 2 + tail || name[0] != '.')
        return false;
    if (name.compare(name.size() - suffix, suffix, kContractPartSuffix) != 0)
        return false;
    size_t tag = name.size() - suffix - kContractPartTagDigits;
    if (name[tag - 1] != '.')
        return false;
    for (size_t i = tag; i < tag + kContractPartTagDigits; ++i) {
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'A' && name[i] <= 'F')))
            return false;
    }
    return true;
}

// A new file beside `name` in the folder, written before it takes the
// name's place: hidden, named after it, unique (made exclusively, links
// not followed), and locked while it is open, so that a sweep of the
// folder (contractSweepPartFiles) leaves it alone.
NResult contractCreatePartFile(int folderFd, const std::string& name, std::string& partName,
    NSmartPtr<NFileHandle>& out)
{
    out = nullptr;
    std::string stem = contractPartStem(name);
    std::lock_guard<std::mutex> lock(contractPartFilesMutex());
    int error = EEXIST;
    for (int attempt = 0; attempt < 10 && error == EEXIST; ++attempt) {
        NSmartPtr<NGUID> guid;
        NGUID::create(guid);
        NSmartPtr<NString> unique;
        if (guid)
            guid->string(unique);
        std::string suffix = unique ? unique->stdString().substr(0, kContractPartTagDigits) : std::string();
        if (suffix.size() != kContractPartTagDigits) {
            char digits[16];
            snprintf(digits, sizeof digits, "%08X", unsigned((uint32_t(getpid()) << 8) ^ uint32_t(attempt)));
            suffix = digits;
        }
        partName = "." + stem + "." + suffix + kContractPartSuffix;
        int fd = openat(folderFd, partName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = errno;
            continue;
        }
        // A file system without locks still takes the download; only a
        // sweep from another process could then take its part file.
        (void)flock(fd, LOCK_EX | LOCK_NB);
        NResult wrapped = NFileHandle::openWithFileDescriptor(fd, out, true);
        if (wrapped.ok() && out)
            return wrapped;
        if (!out)
            close(fd);
        (void)unlinkat(folderFd, partName.c_str(), 0);
        out = nullptr;
        return wrapped.failed() ? wrapped : NResult { kNResultFail };
    }
    partName.clear();
    return NResult { NResultFromErrno(error) };
}

// Removes the part files of the folder that no download holds: those left
// by a download cut off with the host's end (SIGKILL, a crash, power lost).
// A download holds its part file locked while it writes it, whichever
// process runs it. Answers how many went.
int contractSweepPartFiles(int folderFd)
{
    int listingFd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listingFd < 0)
        return 0;
    DIR* listing = fdopendir(listingFd);
    if (!listing) {
        ::close(listingFd);
        return 0;
    }
    int removed = 0;
    std::lock_guard<std::mutex> lock(contractPartFilesMutex());
    while (struct dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (!contractIsPartFileName(name))
            continue;
        int fd = openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened;
        struct stat named;
        // Still the file of that name, a plain one, and nobody's.
        if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0
            && fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev
            && named.st_ino == opened.st_ino && unlinkat(folderFd, name.c_str(), 0) == 0)
            ++removed;
        ::close(fd);
    }
    closedir(listing);
    return removed;
}

template<typename Method, typename... Arguments>
void contractPostToProgress(UIProgress* progress, Method method, Arguments&&... arguments)
{
    if (progress)
        NPerformOnMainThread(
            NSelectorWithTarget::create(progress, method, std::forward<Arguments>(arguments)...), false);
}

} // namespace

// One entry of the index, as far as it could be read.
struct QVFileContractMac::Entry {
    enum class Kind : uint8_t { File, Folder, Link };
    Kind kind = Kind::File;
    NSmartPtr<NString> path;
    NSmartPtr<NString> target;
    int64_t size = 0;
};

QVFileContractMac::QVFileContractMac()
{
    NFileManager::sharedInstance(m_fileManager);
    NLog(kModule, this, kNLogLevelDebug, "QVFileContractMac::QVFileContractMac");
}

QVFileContractMac::~QVFileContractMac()
{
    NLog(kModule, this, kNLogLevelDebug, "QVFileContractMac::~QVFileContractMac");
    end(Ending::Destroyed);
}

void QVFileContractMac::setIndex(NDictionary* index)
{
    NMutexLocker locker(m_mutex);
    m_index = index;
}

void QVFileContractMac::index(NSmartPtr<NDictionary>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_index;
}

void QVFileContractMac::setDataSource(MQVClipboardFileContractDataSource* source)
{
    NMutexLocker locker(m_mutex);
    m_dataSource = source;
}

void QVFileContractMac::dataSource(NSmartPtr<MQVClipboardFileContractDataSource>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_dataSource;
}

void QVFileContractMac::readBlock(int32_t, int64_t, int64_t size, NSmartPtr<NData>& out)
{
    NSmartPtr<NMutableData> zeros;
    NMutableData::withLength(uint64_t(std::clamp<int64_t>(size, 0, kQVFileContractMaxBlockSize)), zeros);
    out = zeros.get();
}

NResult QVFileContractMac::receiveBlock(int32_t, int32_t fileId, int64_t offset, NData* data)
{
    NMutexLocker locker(m_mutex);
    m_pendingBlock = data;
    m_pendingOffset = offset;
    m_pendingIndex = fileId;
    return stepLocked(locker, StepCause::BlockArrived);
}

NResult QVFileContractMac::close()
{
    end(Ending::Closed);
    return NResult { kNResultOK };
}

bool QVFileContractMac::isDownloading()
{
    NMutexLocker locker(m_mutex);
    return m_state == kStateDownloading;
}

void QVFileContractMac::end(Ending ending)
{
    NSmartPtr<UIProgress> progress;
    NSmartPtr<MQVClipboardFileContractDataSource> source;
    bool cutOff = false;
    bool wasOpen = false;
    {
        NMutexLocker locker(m_mutex);
        if (ending == Ending::Closed)
            NLog(kModule, this, kNLogLevelDebug, "QVFileContractMac::close");
        wasOpen = !m_closed;
        m_closed = true;
        progress = std::move(m_progress);
        source = std::move(m_dataSource);
        // Without its data source the download cannot go on: it counts as
        // ended, so that its runner may be let go. The file it was writing
        // did not get all its bytes: it does not stay under its name as if
        // it were whole.
        if (m_state == kStateDownloading) {
            cutOff = true;
            m_state = kStateFinished;
            dropPartialFileLocked();
        }
        // Nothing reads the index of an ended contract, and a contract may
        // wait a while yet in a call posted to the main thread.
        m_index = nullptr;
        if (m_tempFolder && m_fileManager && m_fileManager->itemExists(m_tempFolder, false, nullptr))
            (void)m_fileManager->removeItem(m_tempFolder);
    }
    contractPostToProgress(progress.get(), &UIProgress::destroy);
    if (cutOff) {
        NLog(kModule, this, kNLogLevelWarn, "the download ended before its last block: %s.",
            ending == Ending::Closed ? "the contract was closed" : "the contract went");
        UIProgress::postDownloadErrorAlert();
    }
    // A save panel that shows or waits for this contract asks for nothing
    // now. Not from the destructor: the posted call would hold a contract
    // that is going; nothing that holds a panel for it lets it go.
    if (wasOpen && ending == Ending::Closed)
        UIProgress::postWithdrawSaveDestinationDialog(this);
    // The data source hears of it without our lock held.
    if (source)
        (void)source->closeContract(contractId());
}

int32_t QVFileContractMac::destinationModeForIndex(NDictionary* index, NSmartPtr<NString>& suggestedName)
{
    suggestedName = nullptr;
    NSmartPtr<NArray> paths;
    if (index)
        index->getArray(kQVFileContractPaths, paths);
    uint64_t count = paths ? paths->count() : 0;
    int32_t mode = kModeFolder;
    if (count == 1) {
        NDictionary* entry = NCast<NDictionary>(paths->objectAtIndexNoRetain(0));
        if (!entry || !contractFlag(entry, kQVFileContractIsDirectory)) {
            NSmartPtr<NString> path;
            if (entry)
                entry->getString(kQVFileContractPath, path);
            if (path)
                path->lastPathComponent(suggestedName);
            mode = kModeSingleFile;
        }
    }
    if (mode == kModeFolder) {
        // Every absolute path below one top folder: that folder's contents.
        std::string candidate;
        bool disagreed = false;
        for (uint64_t i = 0; i < count && !disagreed; ++i) {
            NDictionary* entry = NCast<NDictionary>(paths->objectAtIndexNoRetain(i));
            NSmartPtr<NString> path;
            if (entry)
                entry->getString(kQVFileContractPath, path);
            std::string text = contractPathText(path);
            std::vector<std::string> components = QVPFTUtils::pathComponents(text);
            if (text.empty() || text[0] != '/' || components.empty())
                continue;
            if (candidate.empty())
                candidate = components[0];
            else if (components[0] != candidate)
                disagreed = true;
        }
        if (!disagreed && !candidate.empty()) {
            mode = kModeTopFolder;
            NString::withUTF8String(candidate.c_str(), suggestedName);
        }
    }
    // The name is proposed to the person: only a plain name will do.
    if (suggestedName && !QVPFTUtils::isSafeItemName(suggestedName))
        suggestedName = nullptr;
    return mode;
}

NResult QVFileContractMac::startDownload()
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NString> suggestedName;
    m_destinationMode = destinationModeForIndex(m_index, suggestedName);
    // The posted call keeps this contract alive until the dialog has run.
    NPerformOnMainThread(
        NSelectorWithTarget::create(this, &QVFileContractMac::showSaveDestinationDialog, suggestedName.get()), false);
    return NResult { kNResultOK };
}

void QVFileContractMac::showSaveDestinationDialog(NString* suggestedName)
{
    UIProgress::runSaveDestinationDialog(this, suggestedName);
}

void QVFileContractMac::setDestination(NString* path)
{
    NMutexLocker locker(m_mutex);
    m_destination = path;
}

NResult QVFileContractMac::step(StepCause cause)
{
    NMutexLocker locker(m_mutex);
    return stepLocked(locker, cause);
}

NResult QVFileContractMac::finishFile()
{
    NMutexLocker locker(m_mutex);
    return finishFileLocked(locker);
}

void QVFileContractMac::restart()
{
    NResult result = step();
    if (result.m_code != 0)
        NLog(kModule, this, kNLogLevelWarn, "Failed to restart QVFileContractMac: %d", result.m_code);
}

void QVFileContractMac::makeTempFolder(NSmartPtr<NString>& out)
{
    // Logs "failed to create temp files folder." when it makes none.
    QVPasteboardHelper::createTempFilesFolder(out);
}

int32_t QVFileContractMac::state()
{
    NMutexLocker locker(m_mutex);
    return m_state;
}

bool QVFileContractMac::isClosed()
{
    NMutexLocker locker(m_mutex);
    return m_closed;
}

int32_t QVFileContractMac::destinationMode()
{
    NMutexLocker locker(m_mutex);
    return m_destinationMode;
}

void QVFileContractMac::destination(NSmartPtr<NString>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_destination;
}

void QVFileContractMac::progress(NSmartPtr<UIProgress>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_progress;
}

void QVFileContractMac::setClockForTesting(std::function<int64_t()> milliseconds)
{
    NMutexLocker locker(m_mutex);
    m_clockForTesting = std::move(milliseconds);
}

int64_t QVFileContractMac::nowMilliseconds()
{
    if (m_clockForTesting)
        return m_clockForTesting();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
}

NResult QVFileContractMac::stepLocked(NMutexLocker& locker, StepCause cause)
{
    if (!m_dataSource)
        return NResult { kQVFileContractNoDataSource };
    bool blockArrived = cause == StepCause::BlockArrived;
    bool readerRequest = cause == StepCause::ReaderRequest;
    if (blockArrived)
        m_requestPending = false;
    switch (m_state) {
    case kStateIdle:
        // A block before the start, or a reader let at a file, starts nothing.
        if (blockArrived || cause == StepCause::AccessGranted)
            return NResult { kNResultOK };
        if (!m_destination || contractFileSystemText(m_destination).empty()
            || contractFileSystemText(m_destination)[0] != '/') {
            NLog(kModule, this, kNLogLevelWarn, "no destination to download to.");
            return NResult { kNResultInvalidArguments };
        }
        startLocked();
        break;
    case kStateStopped:
        if (!blockArrived && !readerRequest)
            m_state = kStateIdle;
        return NResult { kNResultOK };
    default:
        if (readerRequest)
            return NResult { kNResultOK };
        break;
    }

    // A click on Cancel takes effect at the next step, normally the next
    // block's arrival.
    if (m_progress && m_progress->isCancelClicked()) {
        cancelLocked();
        return NResult { kNResultOK };
    }
    if (!m_output) {
        NResult walked = walkLocked(locker);
        if (!m_output)
            return walked;
    }

    NSmartPtr<NData> block = std::move(m_pendingBlock);
    m_pendingBlock = nullptr;
    if (block) {
        if (m_pendingIndex != m_currentIndex || m_pendingOffset != m_fileOffset) {
            NLog(kModule, this, kNLogLevelDebug, "block of file %d at %lld dropped, waiting for %d at %lld",
                m_pendingIndex, (long long)m_pendingOffset, m_currentIndex, (long long)m_fileOffset);
        } else if (block->length() == 0) {
            // The other side has no more of this file.
            return finishFileLocked(locker);
        } else {
            NResult written = writePendingLocked(locker, block);
            if (written.failed())
                return written;
        }
    }
    return requestLocked(locker);
}

void QVFileContractMac::startLocked()
{
    m_state = kStateDownloading;
    m_requestPending = false;
    NLog(kModule, this, kNLogLevelInfo, "Start file download.");
    m_fileOffset = 0;
    m_fileRemaining = 0;
    m_currentIndex = -1;
    dropPartialFileLocked();
    m_sweptFolders.clear();

    NSmartPtr<NArray> paths;
    if (m_index)
        m_index->getArray(kQVFileContractPaths, paths);
    uint64_t count = paths ? paths->count() : 0;
    m_totalBytes = 0;
    for (uint64_t i = 0; i < count; ++i) {
        NDictionary* entry = NCast<NDictionary>(paths->objectAtIndexNoRetain(i));
        NSmartPtr<NNumber> size;
        if (entry)
            entry->getNumber(kQVFileContractSize, size);
        int64_t bytes = size ? size->int64Value() : 0;
        if (bytes > 0)
            m_totalBytes = bytes > INT64_MAX - m_totalBytes ? INT64_MAX : m_totalBytes + bytes;
    }

    // Everything the download makes stays inside this real folder.
    std::string destination = contractFileSystemText(m_destination);
    std::string root = m_destinationMode == kModeSingleFile ? QVPFTUtils::parentPath(destination) : destination;
    if (root.empty())
        root = "/";
    if (!QVPFTUtils::resolvedPath(root, m_realRoot))
        m_realRoot.clear();

    if (!m_progress) {
        m_progress = NMakeObject<UIProgress>(int32_t(std::min<uint64_t>(count, INT32_MAX)), double(m_totalBytes));
        contractPostToProgress(m_progress.get(), &UIProgress::buildWindow);
    } else {
        contractPostToProgress(m_progress.get(), &UIProgress::setVisible, true);
    }
    m_rateWindowStart = nowMilliseconds();
    m_rateWindowBytes = 0;
    m_doneBytes = 0;
}

void QVFileContractMac::cancelLocked()
{
    NLog(kModule, this, kNLogLevelInfo, "Stop file download.");
    m_progress->resetCancel();
    m_fileOffset = 0;
    m_fileRemaining = 0;
    m_currentIndex = -1;
    // The file under way stops short: it does not take the place of one
    // already there. Those written whole stay.
    dropPartialFileLocked();
    hideProgressLocked();
    m_state = kStateStopped;
    if (m_tempFolder && m_fileManager) {
        NResult removed = m_fileManager->removeItem(m_tempFolder);
        if (removed.failed())
            NLog(kModule, this, kNLogLevelWarn, "Failed to delete cb dir: %N", m_tempFolder.get());
    }
}

void QVFileContractMac::hideProgressLocked()
{
    contractPostToProgress(m_progress.get(), &UIProgress::setVisible, false);
}

void QVFileContractMac::failLocked()
{
    UIProgress::postDownloadErrorAlert();
    hideProgressLocked();
    m_state = kStateFinished;
    dropPartialFileLocked();
    m_pendingBlock = nullptr;
    // Nothing after the failed file is fetched, whatever steps come later.
    m_currentIndex = int32_t(entryCountLocked());
}

void QVFileContractMac::dropPartialFileLocked()
{
    if (!m_output) {
        forgetOutputLocked();
        return;
    }
    // Written under its own name by this download, so removing it loses
    // nothing of the person's: a file of the same name stays as it was.
    // Removed while still open, and so still locked: no sweep takes it
    // meanwhile.
    if (unlinkat(m_outputFolder, m_outputPartName.c_str(), 0) == 0)
        NLog(kModule, this, kNLogLevelInfo, "incomplete file %N removed.", m_outputPath.get());
    else
        NLog(kModule, this, kNLogLevelWarn, "incomplete file %N could not be removed: %d", m_outputPath.get(), errno);
    (void)m_output->close();
    m_output = nullptr;
    forgetOutputLocked();
}

uint64_t QVFileContractMac::entryCountLocked()
{
    NSmartPtr<NArray> paths;
    if (m_index)
        m_index->getArray(kQVFileContractPaths, paths);
    return paths ? std::min<uint64_t>(paths->count(), INT32_MAX - 1) : 0;
}

bool QVFileContractMac::readEntryLocked(int32_t index, Entry& out)
{
    NSmartPtr<NArray> paths;
    if (m_index)
        m_index->getArray(kQVFileContractPaths, paths);
    NDictionary* entry = paths ? NCast<NDictionary>(paths->objectAtIndexNoRetain(uint64_t(index))) : nullptr;
    if (entry)
        entry->getString(kQVFileContractPath, out.path);
    if (!out.path) {
        NLog(kModule, this, kNLogLevelWarn, "entry %d without a path refused.", index);
        return false;
    }
    if (contractFlag(entry, kQVFileContractIsSymbolicLink)) {
        out.kind = Entry::Kind::Link;
        entry->getString(kQVFileContractDestination, out.target);
        if (!out.target) {
            NLog(kModule, this, kNLogLevelWarn, "link %N without a target refused.", out.path.get());
            return false;
        }
        return true;
    }
    if (contractFlag(entry, kQVFileContractIsDirectory)) {
        out.kind = Entry::Kind::Folder;
        return true;
    }
    out.kind = Entry::Kind::File;
    NSmartPtr<NNumber> size;
    entry->getNumber(kQVFileContractSize, size);
    out.size = size ? size->int64Value() : 0;
    if (out.size < 0) {
        NLog(kModule, this, kNLogLevelWarn, "file %N of %lld bytes refused.", out.path.get(), (long long)out.size);
        return false;
    }
    return true;
}

bool QVFileContractMac::localPathLocked(const Entry& entry, NSmartPtr<NString>& out, int64_t& depth)
{
    out = nullptr;
    depth = 0;
    std::string text = contractPathText(entry.path);
    std::vector<std::string> components = QVPFTUtils::pathComponents(text);
    bool named = !components.empty() && text.find('\0') == std::string::npos;
    for (size_t i = 0; named && i < components.size(); ++i)
        named = QVPFTUtils::isSafeItemName(contractFileSystemString(components[i]));
    if (!named) {
        NLog(kModule, this, kNLogLevelWarn, "entry path %N refused.", entry.path.get());
        return false;
    }
    std::string destination = contractFileSystemText(m_destination);
    if (m_destinationMode == kModeSingleFile) {
        out = m_destination;
        return true;
    }
    if (m_destinationMode == kModeTopFolder) {
        // The top folder itself is the destination.
        size_t slash = text.find('/', 1);
        components = QVPFTUtils::pathComponents(slash == std::string::npos ? std::string() : text.substr(slash));
    }
    if (components.empty()) {
        if (entry.kind != Entry::Kind::Folder) {
            NLog(kModule, this, kNLogLevelWarn, "entry %N would replace the destination, refused.", entry.path.get());
            return false;
        }
        out = m_destination;
        return true;
    }
    std::string local = destination;
    while (local.size() > 1 && local.back() == '/')
        local.pop_back();
    for (const std::string& component : components)
        local += (local == "/" ? "" : "/") + component;
    depth = int64_t(components.size()) - 1;
    out = contractFileSystemString(local);
    return out.get() != nullptr;
}

void QVFileContractMac::makeLinkLocked(const Entry& entry, NString* path, int64_t depth)
{
    std::string folder;
    NResult made { kNResultNoPermission };
    if (!m_realRoot.empty() && QVPFTUtils::resolvedPath(QVPFTUtils::parentPath(contractFileSystemText(path)), folder)
        && QVPFTUtils::isWithin(folder, m_realRoot))
        made = QVPFTUtils::createLinkWithin(path, entry.target, depth, m_realRoot);
    if (made.m_code == kNResultNoPermission) {
        NLog(kModule, this, kNLogLevelWarn, "link %N to %N leaves the destination, refused.", entry.path.get(),
            entry.target.get());
        return;
    }
    if (made.failed())
        NLog(kModule, this, kNLogLevelWarn, "failed to create symlink: %N", entry.target.get());
}

void QVFileContractMac::makeFolderLocked(NString* path)
{
    std::string leadsTo;
    if (m_realRoot.empty() || !QVPFTUtils::resolvedPath(contractFileSystemText(path), leadsTo)
        || !QVPFTUtils::isWithin(leadsTo, m_realRoot)) {
        NLog(kModule, this, kNLogLevelWarn, "folder %N leaves the destination, refused.", path);
        return;
    }
    NResult created = m_fileManager ? m_fileManager->createDirectory(path, true, nullptr) : NResult { kNResultFail };
    if (created.failed())
        NLog(kModule, this, kNLogLevelWarn, "failed to create dir: %N", path);
}

NResult QVFileContractMac::openFileLocked(NString* path, bool& refused)
{
    refused = false;
    std::string local = contractFileSystemText(path);
    std::string folder;
    if (m_realRoot.empty() || !QVPFTUtils::resolvedPath(QVPFTUtils::parentPath(local), folder)
        || !QVPFTUtils::isWithin(folder, m_realRoot)) {
        NLog(kModule, this, kNLogLevelWarn, "file %N leaves the destination, refused.", path);
        refused = true;
        return NResult { kNResultNoPermission };
    }
    // A folder there is not replaced by a file.
    struct stat status;
    if (lstat(local.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return NResult { kNResultFileExists };
    // Written under a name of its own beside it, and put in its place only
    // once whole: a download cut off leaves the file (or link) already
    // there as it was. The real folder is held, so that the file is put in
    // place in the folder it was written in.
    int folderFd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0)
        return NResult { NResultFromErrno(errno) };
    sweepFolderLocked(folderFd);
    std::string name = local.substr(local.rfind('/') + 1);
    std::string partName;
    NResult created = contractCreatePartFile(folderFd, name, partName, m_output);
    if (created.failed() || !m_output) {
        ::close(folderFd);
        m_output = nullptr;
        return created.failed() ? created : NResult { kNResultFail };
    }
    m_outputPath = path;
    m_outputFolder = folderFd;
    m_outputName = std::move(name);
    m_outputPartName = std::move(partName);
    return created;
}

NResult QVFileContractMac::putFileInPlaceLocked()
{
    if (!m_output)
        return NResult { kNResultOK };
    NResult result { kNResultOK };
    {
        // Its close lets go of its lock: no sweep comes between it and the
        // rename.
        std::lock_guard<std::mutex> lock(contractPartFilesMutex());
        result = m_output->close();
        m_output = nullptr;
        if (result.ok()
            && renameat(m_outputFolder, m_outputPartName.c_str(), m_outputFolder, m_outputName.c_str()) != 0)
            result = NResult { NResultFromErrno(errno) };
        if (result.failed())
            (void)unlinkat(m_outputFolder, m_outputPartName.c_str(), 0);
    }
    if (result.failed())
        NLog(kModule, this, kNLogLevelWarn, "file %N could not be put in place: %d", m_outputPath.get(), result.m_code);
    forgetOutputLocked();
    return result;
}

void QVFileContractMac::sweepFolderLocked(int folderFd)
{
    struct stat folder;
    if (fstat(folderFd, &folder) != 0)
        return;
    if (!m_sweptFolders.insert({ uint64_t(folder.st_dev), uint64_t(folder.st_ino) }).second)
        return;
    int removed = contractSweepPartFiles(folderFd);
    if (removed > 0)
        NLog(kModule, this, kNLogLevelInfo, "%d incomplete files left by an earlier download removed.", removed);
}

void QVFileContractMac::forgetOutputLocked()
{
    m_output = nullptr;
    m_outputPath = nullptr;
    if (m_outputFolder >= 0)
        ::close(m_outputFolder);
    m_outputFolder = -1;
    m_outputName.clear();
    m_outputPartName.clear();
}

NResult QVFileContractMac::walkLocked(NMutexLocker&)
{
    int64_t count = int64_t(entryCountLocked());
    int64_t next = int64_t(m_currentIndex) + 1;
    if (next > count) {
        NLog(kModule, this, kNLogLevelWarn, "Invalid logic.");
        return NResult { kNResultFail };
    }
    for (; next < count; ++next) {
        m_currentIndex = int32_t(next);
        Entry entry;
        NSmartPtr<NString> local;
        int64_t depth = 0;
        if (!readEntryLocked(m_currentIndex, entry) || !localPathLocked(entry, local, depth))
            continue;
        if (entry.kind == Entry::Kind::Link) {
            makeLinkLocked(entry, local, depth);
            continue;
        }
        if (entry.kind == Entry::Kind::Folder) {
            makeFolderLocked(local);
            continue;
        }
        bool refused = false;
        m_fileRemaining = entry.size;
        m_fileOffset = 0;
        NResult opened = openFileLocked(local, refused);
        if (refused)
            continue;
        contractPostToProgress(m_progress.get(), &UIProgress::setCurrentFile, entry.path.get(), m_currentIndex);
        if (opened.failed() || !m_output) {
            NLog(kModule, this, kNLogLevelWarn, "Failed to open file for write.");
            failLocked();
            return NResult { kNResultFail };
        }
        if (entry.size == 0) {
            if (putFileInPlaceLocked().failed()) {
                failLocked();
                return NResult { kNResultFail };
            }
            continue;
        }
        m_pendingBlock = nullptr;
        m_pendingIndex = m_currentIndex;
        return NResult { kNResultOK };
    }
    m_currentIndex = int32_t(count);
    hideProgressLocked();
    NLog(kModule, this, kNLogLevelInfo, "Download is finish");
    m_state = kStateFinished;
    return NResult { kNResultOK };
}

NResult QVFileContractMac::writePendingLocked(NMutexLocker&, NData* block)
{
    uint64_t length = block->length();
    // Never beyond the size the index gave: the rest is not this file's.
    uint64_t take = std::min<uint64_t>(length, uint64_t(std::max<int64_t>(m_fileRemaining, 0)));
    if (take < length)
        NLog(kModule, this, kNLogLevelWarn, "block of %llu bytes beyond the file's size, %llu written.",
            (unsigned long long)length, (unsigned long long)take);
    uint64_t written = 0;
    NResult result = m_output->write(block->bytes(), take, &written);
    if (result.failed() || written != take) {
        NLog(kModule, this, kNLogLevelWarn, "Failed write file data.");
        failLocked();
        return result.failed() ? result : NResult { kNResultFileIOError };
    }
    int64_t n = int64_t(written);
    m_rateWindowBytes += n;
    m_doneBytes += n;
    int64_t now = nowMilliseconds();
    int64_t elapsed = now - m_rateWindowStart;
    if (elapsed > kContractRateWindowMilliseconds) {
        int64_t rate = m_rateWindowBytes * 8 / elapsed * 1000;
        contractPostToProgress(m_progress.get(), &UIProgress::setRate, rate);
        m_rateWindowBytes = 0;
        m_rateWindowStart = now;
    }
    contractPostToProgress(m_progress.get(), &UIProgress::setDone, double(m_doneBytes));
    m_fileOffset += n;
    m_fileRemaining -= n;
    if (m_fileRemaining < 0)
        NLog(kModule, this, kNLogLevelWarn, "EPIC");
    return NResult { kNResultOK };
}

NResult QVFileContractMac::requestLocked(NMutexLocker& locker)
{
    int64_t size = std::min<int64_t>(m_fileRemaining, kQVFileContractMaxBlockSize);
    if (size <= 0)
        return finishFileLocked(locker);
    if (m_requestPending)
        return NResult { kNResultOK };
    m_requestPending = true;
    NSmartPtr<MQVClipboardFileContractDataSource> source = m_dataSource;
    int32_t index = m_currentIndex;
    int64_t offset = m_fileOffset;
    // The data source takes its own lock, and its thread may be delivering
    // a block to us meanwhile.
    locker.unlock();
    NResult result = source->requestBlock(contractId(), index, index, offset, size);
    locker.relock();
    // Nothing is on its way: the next step may ask again.
    if (result.failed() && m_currentIndex == index && m_fileOffset == offset)
        m_requestPending = false;
    return result;
}

NResult QVFileContractMac::finishFileLocked(NMutexLocker& locker)
{
    NResult placed = putFileInPlaceLocked();
    if (placed.failed()) {
        failLocked();
        return placed;
    }
    return stepLocked(locker, StepCause::None);
}
