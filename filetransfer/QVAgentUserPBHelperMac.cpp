#include "filetransfer/QVAgentUserPBHelperMac.h"

#include <memory>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NWeakReference.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelector.h"
#include "ZuShared/thread/NNotification.h"
#include "ZuShared/thread/NNotificationCenter.h"
#include "filetransfer/MQVClipboardFileContractDataSource.h"
#include "filetransfer/MQVClipboardPromiseKeeperDataSource.h"
#include "filetransfer/QVClipboard.h"
#include "filetransfer/QVFileContract.h"
#include "filetransfer/QVFileContractRunner.h"
#include "filetransfer/QVPasteboardHelper.h"
#include "platform/machine/Desktop.h"
#include "platform/machine/Machine.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/text/FileURL.h"

#define kModule "PBHelperMac"

N_REGISTER_CLASS(QVAgentUserPBHelperMac, QVAgentUserPBHelper, 1);

namespace {

// How long a write waits for the desktop's clipboard to take it (it opens
// its session first when none is open).
constexpr double kQVAgentUserPBHelperDesktopWait = 10.0;

// The path of a file URL's item dictionary, or null.
void pbhMacPathOfFileURLItem(NObject* value, NSmartPtr<NString>& out)
{
    out = nullptr;
    NDictionary* item = NCast<NDictionary>(value);
    NSmartPtr<NData> data;
    if (item)
        item->getData(kQVClipboardItemData, data);
    if (!data)
        return;
    NSmartPtr<NString> text;
    NString::withData(data, kNStringEncodingUTF8, text);
    if (text)
        vmac::FileURL::pathFromURL(text, out);
}

// A desktop that shares its clipboard only while somebody needs it (GNOME's
// remote-desktop session) learns when the first listener comes and when
// the last one goes.
void watchDesktopClipboard(bool watching)
{
    NSmartPtr<vmac::Desktop> desktop;
    vmac::Machine::desktop(desktop);
    if (desktop)
        desktop->watchClipboard(watching);
}

} // namespace

// One of the keeper's half-second waits, or the start of the next request
// that waited (request 0), run on the main thread's loop. It holds the
// provider weakly: the provider may go meanwhile.
class QVAgentUserPBHelperMacWait : public NObject {
    N_CLASS(QVAgentUserPBHelperMacWait, NObject)
public:
    QVAgentUserPBHelperMacWait(NWeakReference* provider, uint64_t request)
        : m_provider(provider)
        , m_request(request)
    {
    }
    void run()
    {
        NSmartPtr<NObject> held;
        if (m_provider)
            m_provider->get(held);
        QVAgentUserPBHelperMac* provider = NCast<QVAgentUserPBHelperMac>(held.get());
        if (!provider)
            return;
        if (m_request == 0)
            provider->keepNextRequest();
        else
            provider->keeperWaitEnded(m_request);
    }

private:
    NSmartPtr<NWeakReference> m_provider;
    uint64_t m_request;
};

QVAgentUserPBHelperMac::QVAgentUserPBHelperMac()
{
    NLog(kModule, this, kNLogLevelInfo, "init.");
    m_getSetAvailable = true;
    m_monitor = NMakeObject<QVPasteboardHelper>();
    if (m_monitor->startMonitoring().ok()) {
        m_autoSyncAvailable = true;
        NSmartPtr<NNotificationCenter> center;
        NNotificationCenter::defaultCenter(center);
        // Held weakly: a notice may come while the provider is going away.
        if (center)
            center->addObserver(
                NNotificationCallback::createWeak(this, &QVAgentUserPBHelperMac::clipboardModified),
                kQVLocalPasteboardModified, nullptr);
    } else {
        m_autoSyncAvailable = false;
    }
    m_promiseDone = true;
    m_stopping = false;
    m_skipNextChange = false;
    QVPasteboardHelper::createTempFilesFolder(m_filesFolder);
    if (m_filesFolder)
        NFileManager::sharedInstance(m_fileManager);
}

QVAgentUserPBHelperMac::~QVAgentUserPBHelperMac()
{
    NLog(kModule, this, kNLogLevelDebug, "dtor");
    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    if (center)
        center->removeObserver(this, kQVLocalPasteboardModified, nullptr);
    // Listeners whose servers went without taking them off watch no more.
    if (!m_clipboardModifiedListeners.isEmpty())
        watchDesktopClipboard(false);
    // The monitor's timer keeps it alive until it is stopped.
    if (m_monitor)
        m_monitor->stopMonitoring();
    // Letting go of the promise client takes its keeper off the board: the
    // promises left there can no longer be kept, and the readers waiting
    // for them are answered.
    m_promisePasteboard = nullptr;
    std::vector<vmac::PasteboardPromiseAnswered> waiting;
    {
        NMutexLocker locker(m_mutex);
        if (m_keeping)
            waiting.push_back(std::move(m_keeperAnswered));
        m_keeping = false;
        for (KeeperRequest& request : m_keeperQueue)
            waiting.push_back(std::move(request.answered));
        m_keeperQueue.clear();
    }
    for (vmac::PasteboardPromiseAnswered& answered : waiting) {
        if (answered)
            answered();
    }
    if (m_fileManager && m_filesFolder)
        (void)m_fileManager->removeItem(m_filesFolder);
}

bool QVAgentUserPBHelperMac::hasFilesFolder()
{
    NMutexLocker locker(m_mutex);
    return m_filesFolder;
}

void QVAgentUserPBHelperMac::filesFolder(NSmartPtr<NString>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_filesFolder;
}

void QVAgentUserPBHelperMac::itemForType(NString* type, NSmartPtr<NMutableDictionary>& out)
{
    QVPasteboardHelper::itemForType(type, out);
}

void QVAgentUserPBHelperMac::addClipboardModifiedListener(NSmartPtr<QVClipboardProviderListener> listener)
{
    // Told under the lock (the desktop only queues it), so that a first
    // listener and a last one going at once reach the desktop in order.
    NMutexLocker locker(m_mutex);
    bool first = m_clipboardModifiedListeners.isEmpty();
    m_clipboardModifiedListeners.add(std::move(listener));
    if (first)
        watchDesktopClipboard(true);
}

void QVAgentUserPBHelperMac::removeClipboardModifiedListeners(const void* target)
{
    NMutexLocker locker(m_mutex);
    bool watched = !m_clipboardModifiedListeners.isEmpty();
    m_clipboardModifiedListeners.removeTarget(target);
    if (watched && m_clipboardModifiedListeners.isEmpty())
        watchDesktopClipboard(false);
}

void QVAgentUserPBHelperMac::clipboardModified(NNotification*)
{
    {
        NMutexLocker locker(m_mutex);
        NLog(kModule, this, kNLogLevelDebug, "clipboard modified.");
        if (!m_enabled) {
            NLog(kModule, this, kNLogLevelDebug, "clipboard syncronization is disabled.");
            return;
        }
        if (m_skipNextChange && m_ownWriteUnderWay && m_ownChangeCount == 0) {
            // The write has not cleared the board yet: this change came
            // before it, and the board is about to be the write's. The
            // write's own change is still to come.
            NLog(kModule, this, kNLogLevelDebug, "a change before our own write, skipping.");
            return;
        }
        if (m_skipNextChange) {
            m_skipNextChange = false;
            if (holdsOwnWriteLocked()) {
                NLog(kModule, this, kNLogLevelDebug, "should be our just pasted/promised clipboard, skipping.");
                return;
            }
            // The notice stands for a copy made after the provider's write
            // as well (also while the write still puts its data and files
            // on the board): that copy is the clipboard now.
            NLog(kModule, this, kNLogLevelDebug, "the clipboard changed again after our own write.");
        }
    }
    invokeListeners(m_clipboardModifiedListeners);
}

bool QVAgentUserPBHelperMac::holdsOwnWriteLocked()
{
    // The change count is known from the write's clear on, also while the
    // write goes on: a program that copies after the clear changes it.
    NSmartPtr<vmac::Pasteboard> pasteboards;
    vmac::Pasteboard::current(pasteboards);
    return pasteboards && m_ownChangeCount != 0
        && pasteboards->changeCount(kVMacPasteboardClipboard) == m_ownChangeCount;
}

NResult QVAgentUserPBHelperMac::setClipboard(QVClipboard* clipboard)
{
    NSmartPtr<NString> folder;
    NSmartPtr<MQVClipboardPromiseKeeperDataSource> told;
    {
        NMutexLocker locker(m_mutex);
        // The write replaces the promises on the board: whoever made them
        // hears of it, as it would of newer promises. The board is not
        // cleared for it: the write clears it.
        cancelLocked(told, BoardClearing::LeftToTheWriter);
        m_skipNextChange = true;
        m_ownWriteUnderWay = true;
        m_ownChangeCount = 0;
        folder = m_filesFolder;
    }
    if (told)
        (void)told->promiseKeepingCancelled();
    // Written with the lock released: the received files are written too,
    // and the main thread's notice and keeper would wait for them. The
    // write's change count is known from its clear on.
    NSmartPtr<QVAgentUserPBHelperMac> protectedThis(this);
    uint64_t changeCount = 0;
    NResult result = QVPasteboardHelper::fillGeneralPasteboard(clipboard, folder, [this, &changeCount](uint64_t count) {
        changeCount = count;
        NMutexLocker locker(m_mutex);
        m_ownChangeCount = count;
    });
    // On a desktop whose clipboard the board is, the write counts once the
    // clipboard took it: one that did not reach it is no success.
    NSmartPtr<vmac::Pasteboard> pasteboards;
    vmac::Pasteboard::current(pasteboards);
    if (result.ok() && changeCount != 0 && pasteboards)
        result = pasteboards->desktopTookWrite(changeCount, kQVAgentUserPBHelperDesktopWait);
    NMutexLocker locker(m_mutex);
    m_ownWriteUnderWay = false;
    return result;
}

void QVAgentUserPBHelperMac::clipboard(NSmartPtr<QVClipboard>& out)
{
    out = nullptr;
    NSmartPtr<NMutableDictionary> contents;
    QVPasteboardHelper::readGeneralPasteboard(contents);
    if (!contents)
        return;
    QVClipboard::create(out);
    out->setItems(contents, QVClipboard::FileTypes::Skip);
}

void QVAgentUserPBHelperMac::promisedClipboard(NSmartPtr<QVClipboard>& out)
{
    out = nullptr;
    NSmartPtr<NMutableDictionary> contents;
    QVPasteboardHelper::readGeneralPasteboardTypes(contents);
    if (!contents)
        return;
    NSmartPtr<QVClipboard> clipboard;
    QVClipboard::create(clipboard);
    NSmartPtr<NMutableArray> types;
    contents->allKeys(types);
    clipboard->setPromisedTypes(types);

    NSmartPtr<NObject> value;
    contents->objectForKey(kQVClipboardTypeFileURL, value);
    NArray* urls = NCast<NArray>(value.get());
    NSmartPtr<NFileManager> files;
    NFileManager::sharedInstance(files);
    NSmartPtr<NMutableArray> proposal;
    for (uint64_t i = 0; urls && files && i < urls->count(); ++i) {
        NSmartPtr<NString> path;
        pbhMacPathOfFileURLItem(urls->objectAtIndexNoRetain(i), path);
        if (!path)
            continue;
        if (!proposal)
            NMutableArray::create(proposal);
        bool isDirectory = false;
        if (!files->itemExists(path, true, &isDirectory))
            continue;
        if (isDirectory) {
            NSmartPtr<NMutableDictionary> folder;
            NMutableDictionary::withObjectForKey(path, kQVFileContractPath, folder);
            NSmartPtr<NNumber> yes;
            NNumber::withBool(true, yes);
            folder->setObjectForKey(yes, kQVFileContractIsDirectory);
            proposal->addObject(folder);
        } else {
            proposal->addObject(path);
        }
        NLog(kModule, this, kNLogLevelDebug, "Add file contract file: %N", path.get());
    }
    if (proposal)
        (void)clipboard->setFileContractProposal(proposal);
    out = clipboard;
}

bool QVAgentUserPBHelperMac::isSameDataSource(MQVClipboardPromiseKeeperDataSource* a,
    MQVClipboardPromiseKeeperDataSource* b)
{
    if (!a || !b)
        return a == b;
    return a->primaryObject() == b->primaryObject();
}

void QVAgentUserPBHelperMac::cancelLocked(NSmartPtr<MQVClipboardPromiseKeeperDataSource>& told,
    BoardClearing clearing)
{
    if (!m_promiseDone) {
        NLog(kModule, this, kNLogLevelDebug, "cancelling promise keeping.");
        m_promiseDone = true;
        // A request under way ends: its reader finds what the board holds.
        // Told under the lock: the answer only wakes the reader.
        if (m_keeping) {
            NLog(kModule, this, kNLogLevelDebug, "promise keeped.");
            vmac::PasteboardPromiseAnswered answered = endKeepingLocked();
            if (answered)
                answered();
        }
        if (m_promisePasteboard && clearing == BoardClearing::Clear) {
            NResult result = m_promisePasteboard->clear();
            if (result.failed())
                NLog(kModule, this, kNLogLevelWarn, "PasteboardClear() error: %d.", result.m_code);
        }
    }
    told = m_dataSource;
    m_dataSource = nullptr;
}

void QVAgentUserPBHelperMac::cancelPromiseKeeping(MQVClipboardPromiseKeeperDataSource* dataSource)
{
    NSmartPtr<MQVClipboardPromiseKeeperDataSource> told;
    {
        NMutexLocker locker(m_mutex);
        NLog(kModule, this, kNLogLevelDebug, "dataSource {%p} wants to cancel promise keeping.",
            static_cast<const void*>(dataSource));
        if (!isSameDataSource(dataSource, m_dataSource.get()))
            return;
        cancelLocked(told);
    }
    if (told)
        (void)told->promiseKeepingCancelled();
}

void QVAgentUserPBHelperMac::cancel(MQVClipboardPromiseKeeperDataSource* dataSource)
{
    cancelPromiseKeeping(dataSource);
}

void QVAgentUserPBHelperMac::stopPromiseKeeping()
{
    NSmartPtr<MQVClipboardPromiseKeeperDataSource> told;
    {
        NMutexLocker locker(m_mutex);
        NLog(kModule, this, kNLogLevelInfo, "stopping promise keeping.");
        cancelLocked(told);
        m_stopping = true;
    }
    if (told)
        (void)told->promiseKeepingCancelled();
}

NResult QVAgentUserPBHelperMac::makePromises(MQVClipboardPromiseKeeperDataSource* dataSource, NArray* types,
    QVFileContract* contract, NArray*)
{
    NSmartPtr<MQVClipboardPromiseKeeperDataSource> told;
    NResult result;
    {
        NMutexLocker locker(m_mutex);
        NLog(kModule, this, kNLogLevelDebug, "dataSource {%p} wants to make promise.",
            static_cast<const void*>(dataSource));
        if (!isSameDataSource(dataSource, m_dataSource.get()))
            cancelLocked(told);
        m_dataSource = dataSource;
        if (!contract)
            result = putPromisesLocked(types);
    }
    // The previous data source hears of it with the lock released: it may
    // call back into the provider.
    if (told)
        (void)told->promiseKeepingCancelled();
    if (contract)
        result = promiseRemoteFiles(dataSource, contract);
    return result;
}

NResult QVAgentUserPBHelperMac::promiseRemoteFiles(MQVClipboardPromiseKeeperDataSource*, QVFileContract* contract)
{
    std::function<void(NSmartPtr<QVFileContractRunner>&)> factory;
    {
        NMutexLocker locker(m_mutex);
        factory = m_runnerFactoryForTesting;
    }
    NSmartPtr<QVFileContractRunner> runner;
    if (factory)
        factory(runner);
    else
        QVFileContractRunner::create(runner);
    NSmartPtr<MQVClipboardFileContractDataSource> contractSource;
    contract->dataSource(contractSource);
    if (!runner) {
        NLog(kModule, this, kNLogLevelWarn, "no file contract runner.");
    } else if (contractSource) {
        NResult result = runner->run(contract);
        if (result.m_code != 0)
            NLog(kModule, this, kNLogLevelWarn, "Failed to set clipboard: %d", result.m_code);
        // The contract's data source keeps the runner alive until it is done.
        contractSource->addRunner(runner);
    }
    NMutexLocker locker(m_mutex);
    m_skipNextChange = false;
    NMutableArray::withObject(kQVClipboardTypeFileContract, m_pendingTypes);
    m_promiseDone = false;
    return NResult { kNResultOK };
}

NResult QVAgentUserPBHelperMac::putPromisesLocked(NArray* types)
{
    NResult result;
    if (!m_promisePasteboard) {
        NSmartPtr<vmac::Pasteboard> pasteboards;
        vmac::Pasteboard::current(pasteboards);
        result = pasteboards ? pasteboards->createClient(kVMacPasteboardClipboard, m_promisePasteboard)
                             : NResult { kNResultFail };
        if (result.failed()) {
            NLog(kModule, this, kNLogLevelWarn, "PasteboardCreate() error: %d.", result.m_code);
            return NResult { kNResultFail };
        }
    }
    uint64_t changeCount = 0;
    result = m_promisePasteboard->clear(&changeCount);
    if (result.failed()) {
        NLog(kModule, this, kNLogLevelWarn, "PasteboardClear() error: %d.", result.m_code);
        return NResult { kNResultFail };
    }
    // The keeper holds the provider weakly: a request queued on the main
    // thread may run after the provider has gone.
    NSmartPtr<NWeakReference> self;
    weakReference(self);
    m_promisePasteboard->setPromiseKeeper(vmac::PasteboardAnsweringPromiseKeeper(
        [self](uint64_t item, NString* flavor, vmac::PasteboardPromiseAnswered answered) {
            NSmartPtr<NObject> held;
            self->get(held);
            if (QVAgentUserPBHelperMac* provider = NCast<QVAgentUserPBHelperMac>(held.get()))
                provider->promiseKeeper(item, flavor, std::move(answered));
            else
                answered();
        }));

    m_skipNextChange = true;
    m_ownWriteUnderWay = false;
    m_ownChangeCount = changeCount;
    NMutableArray::create(m_pendingTypes);
    for (uint64_t i = 0; types && i < types->count(); ++i) {
        NString* type = NCast<NString>(types->objectAtIndexNoRetain(i));
        if (!type)
            continue;
        NLog(kModule, this, kNLogLevelDebug, "promising: [%N].", type);
        NString* flavor = QVClipboard::isFilesType(type) ? kQVClipboardTypeFileURL : type;
        result = m_promisePasteboard->putItemFlavor(1, flavor, nullptr);
        if (result.failed()) {
            NLog(kModule, this, kNLogLevelWarn, "PasteboardPutItemFlavor() error: %d.", result.m_code);
            continue;
        }
        m_pendingTypes->addObject(type);
    }
    m_promiseDone = false;
    return NResult { kNResultOK };
}

void QVAgentUserPBHelperMac::takeRequestedTypeLocked(NString* flavor, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (m_stopping) {
        NLog(kModule, this, kNLogLevelWarn, "already cleaning up, do nothing.");
        return;
    }
    if (!m_pendingTypes)
        NMutableArray::create(m_pendingTypes);
    if (flavor && m_pendingTypes->containsObject(flavor))
        out = flavor;
    else if (flavor && QVClipboard::isFileURLType(flavor) && m_pendingTypes->containsObject(kQVClipboardTypeFiles))
        out = kQVClipboardTypeFiles;
    if (!out) {
        NLog(kModule, this, kNLogLevelDebug, "not in pending, already responded?");
        return;
    }
    m_pendingTypes->removeObject(out);
    if (m_pendingTypes->count() == 0)
        NLog(kModule, this, kNLogLevelDebug, "last promise in current promises.");
}

void QVAgentUserPBHelperMac::promiseKeeper(uint64_t item, NString* flavor, vmac::PasteboardPromiseAnswered answered)
{
    if (!NMainRunLoop::isMainThread()) {
        NLog(kModule, this, kNLogLevelWarn, "promise keeper invoked on non-main thread.");
        if (answered)
            answered();
        return;
    }
    NSmartPtr<QVAgentUserPBHelperMac> protectedThis(this);
    NLog(kModule, this, kNLogLevelDebug, "requested to keep promises!");
    {
        NMutexLocker locker(m_mutex);
        // One request is kept at a time (the requested type is the
        // provider's): the others wait for it, as they would behind a
        // keeper that held the main thread.
        if (m_keeping) {
            if (m_keeperQueue.size() >= kMostWaitingPromiseRequests) {
                NLog(kModule, this, kNLogLevelWarn, "too many requests wait for promised data; the oldest is not kept.");
                vmac::PasteboardPromiseAnswered oldest = std::move(m_keeperQueue.front().answered);
                m_keeperQueue.pop_front();
                if (oldest)
                    oldest();
            }
            m_keeperQueue.push_back({ item, flavor, std::move(answered) });
            return;
        }
    }
    startKeeping(item, flavor, std::move(answered));
}

void QVAgentUserPBHelperMac::startKeeping(uint64_t item, NString* flavor, vmac::PasteboardPromiseAnswered answered)
{
    NSmartPtr<MQVClipboardPromiseKeeperDataSource> dataSource;
    NSmartPtr<NString> requested;
    bool isLast = false;
    uint64_t request = 0;
    {
        NMutexLocker locker(m_mutex);
        if (!m_stopping)
            NLog(kModule, this, kNLogLevelDebug, "system requests to keep promise: #%d, contentType: [%s].",
                int(item), flavor ? flavor->utf8String() : "(null)");
        takeRequestedTypeLocked(flavor, requested);
        if (requested && !m_dataSource) {
            NLog(kModule, this, kNLogLevelWarn, "no dataSource, canceling!");
            NSmartPtr<MQVClipboardPromiseKeeperDataSource> none;
            cancelLocked(none);
            requested = nullptr;
        }
        if (!requested) {
            locker.unlock();
            if (answered)
                answered();
            return;
        }
        m_requestedType = requested;
        isLast = m_pendingTypes->count() == 0;
        dataSource = m_dataSource;
        // The wait is for this request's data: an earlier request of the
        // same promises may have been answered already.
        m_promiseDone = false;
        m_keeping = true;
        m_keeperAnswered = std::move(answered);
        m_keeperWaits = 0;
        request = ++m_keeperRequest;
    }
    // The data source may answer at once, from this thread. The main thread
    // does not wait for it: the answer (or the end of the waits) tells the
    // reader.
    (void)dataSource->keepPromise(requested, isLast, false);
    NMutexLocker locker(m_mutex);
    if (!m_keeping || m_keeperRequest != request)
        return;
    NLog(kModule, this, kNLogLevelDebug, "waiting for promised data.");
    scheduleKeeperWaitLocked(request);
}

void QVAgentUserPBHelperMac::scheduleKeeperWaitLocked(uint64_t request)
{
    double seconds = kPromiseWaitSeconds;
    if (m_promiseWaitForTesting) {
        // The test's clock passes the wait; the main loop turns once.
        std::function<void(double)> wait = m_promiseWaitForTesting;
        m_mutex.unlock();
        wait(kPromiseWaitSeconds);
        m_mutex.lock();
        seconds = 0;
    }
    NSmartPtr<NWeakReference> self;
    weakReference(self);
    NSmartPtr<QVAgentUserPBHelperMacWait> wait = NMakeObject<QVAgentUserPBHelperMacWait>(self, request);
    NMainRunLoop::shared()->performAfterDelay(
        NSelectorWithTarget::create(wait.get(), &QVAgentUserPBHelperMacWait::run), seconds);
}

void QVAgentUserPBHelperMac::keeperWaitEnded(uint64_t request)
{
    vmac::PasteboardPromiseAnswered answered;
    {
        NMutexLocker locker(m_mutex);
        if (!m_keeping || m_keeperRequest != request)
            return;
        NLog(kModule, this, kNLogLevelDebug, ".");
        if (++m_keeperWaits < kPromiseWaits) {
            scheduleKeeperWaitLocked(request);
            return;
        }
        NLog(kModule, this, kNLogLevelWarn, "timed out.");
        answered = endKeepingLocked();
    }
    if (answered)
        answered();
}

vmac::PasteboardPromiseAnswered QVAgentUserPBHelperMac::endKeepingLocked()
{
    if (!m_keeping)
        return nullptr;
    m_keeping = false;
    vmac::PasteboardPromiseAnswered answered = std::move(m_keeperAnswered);
    m_keeperAnswered = nullptr;
    // The next request that waited is asked on the main thread, in turn.
    if (!m_keeperQueue.empty()) {
        NSmartPtr<NWeakReference> self;
        weakReference(self);
        NSmartPtr<QVAgentUserPBHelperMacWait> next = NMakeObject<QVAgentUserPBHelperMacWait>(self, 0);
        NMainRunLoop::shared()->perform(NSelectorWithTarget::create(next.get(), &QVAgentUserPBHelperMacWait::run),
            false);
    }
    return answered;
}

void QVAgentUserPBHelperMac::keepNextRequest()
{
    for (;;) {
        KeeperRequest next;
        {
            NMutexLocker locker(m_mutex);
            if (m_keeping || m_keeperQueue.empty())
                return;
            next = std::move(m_keeperQueue.front());
            m_keeperQueue.pop_front();
        }
        startKeeping(next.item, next.flavor, std::move(next.answered));
    }
}

NResult QVAgentUserPBHelperMac::keepPromise(MQVClipboardPromiseKeeperDataSource* dataSource, QVClipboard* clipboard)
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, kNLogLevelDebug, "dataSource {%p} wants to keep promise.",
        static_cast<const void*>(dataSource));
    NResult result;
    if (m_requestedType)
        result = putPromisedDataLocked(clipboard);
    m_promiseDone = true;
    vmac::PasteboardPromiseAnswered answered;
    if (m_keeping) {
        NLog(kModule, this, kNLogLevelDebug, "promise keeped.");
        answered = endKeepingLocked();
    }
    locker.unlock();
    if (answered)
        answered();
    return result;
}

NResult QVAgentUserPBHelperMac::putPromisedDataLocked(QVClipboard* clipboard)
{
    NLog(kModule, this, kNLogLevelDebug, "keeping promise for type: [%N].", m_requestedType.get());
    if (!m_promisePasteboard || !clipboard) {
        NLog(kModule, this, kNLogLevelWarn, "no data.");
        return NResult { kNResultIncomplete };
    }
    if (QVClipboard::isFilesType(m_requestedType)) {
        // The names come from the other machine; putFiles writes only plain
        // names into the files folder.
        NSmartPtr<NArray> files;
        clipboard->fileList(files);
        return QVPasteboardHelper::putFiles(m_promisePasteboard, files, m_filesFolder);
    }
    NSmartPtr<NData> data;
    clipboard->dataForType(m_requestedType, data);
    if (!data || data->length() == 0) {
        NLog(kModule, this, kNLogLevelWarn, "no data.");
        return NResult { kNResultIncomplete };
    }
    NResult result = m_promisePasteboard->putItemFlavor(1, m_requestedType, data);
    if (result.failed())
        NLog(kModule, this, kNLogLevelWarn, "PasteboardPutItemFlavor() error: %d.", result.m_code);
    return NResult { kNResultOK };
}

void QVAgentUserPBHelperMac::setPromiseWaitForTesting(std::function<void(double)> wait)
{
    NMutexLocker locker(m_mutex);
    m_promiseWaitForTesting = std::move(wait);
}

void QVAgentUserPBHelperMac::setRunnerFactoryForTesting(std::function<void(NSmartPtr<QVFileContractRunner>&)> factory)
{
    NMutexLocker locker(m_mutex);
    m_runnerFactoryForTesting = std::move(factory);
}
