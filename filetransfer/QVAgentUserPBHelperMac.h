#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "ZuShared/object/NMutex.h"
#include "filetransfer/QVAgentUserPBHelper.h"
#include "platform/pasteboard/Pasteboard.h"

class NFileManager;
class NMutableArray;
class NNotification;
class QVFileContractRunner;
class QVPasteboardHelper;

namespace vmac {
class PasteboardClient;
}

// The local clipboard provider of the desktop: the general clipboard read
// and written through QVPasteboardHelper, local changes reported from its
// monitor, and remote clipboards offered as promises that a promise keeper
// fetches when a local application pastes.
//
// The change notice and the promise keeper run on the main thread. The
// keeper asks the data source for one request at a time and returns at
// once: the reader is answered when the clipboard server's thread has kept
// the promise, when promise keeping is cancelled, or after at most 62 waits
// of 0.5 s, each a turn of the main loop, so that the main thread waits for
// no viewer meanwhile; requests that come while one is kept wait for it, in
// turn. Every other operation runs on the caller's thread. m_mutex guards
// the flags and the promise state; the data source and the listeners are
// called with it released.
class QVAgentUserPBHelperMac : public QVAgentUserPBHelper {
    N_CLASS(QVAgentUserPBHelperMac, QVAgentUserPBHelper)
public:
    // The keeper waits this many times, each up to kPromiseWaitSeconds.
    static constexpr int kPromiseWaits = 62;
    static constexpr double kPromiseWaitSeconds = 0.5;
    // Requests that wait while one is kept, at most: each is a reader that
    // waits for its answer (up to the pasteboard's promise timeout). Beyond
    // it the oldest is answered without data.
    static constexpr size_t kMostWaitingPromiseRequests = 64;

    QVAgentUserPBHelperMac();
    ~QVAgentUserPBHelperMac() override;

    void itemForType(NString* type, NSmartPtr<NMutableDictionary>& out) override;
    void cancelPromiseKeeping(MQVClipboardPromiseKeeperDataSource* dataSource) override;

    bool supportsPromises() override { return true; }
    bool acceptsEmptyPromiseData() override { return true; }
    bool hasFilesFolder() override;
    NResult setClipboard(QVClipboard* clipboard) override;
    NResult makePromises(MQVClipboardPromiseKeeperDataSource* dataSource, NArray* types, QVFileContract* contract,
        NArray* sourceIds) override;
    NResult keepPromise(MQVClipboardPromiseKeeperDataSource* dataSource, QVClipboard* clipboard) override;
    void cancel(MQVClipboardPromiseKeeperDataSource* dataSource) override;
    void stopPromiseKeeping() override;
    void promisedClipboard(NSmartPtr<QVClipboard>& out) override;
    void clipboard(NSmartPtr<QVClipboard>& out) override;
    // The listeners of local changes are the viewers' clipboard servers:
    // the desktop watches its clipboard from the first until the last
    // goes (Desktop::watchClipboard).
    using QVAgentUserPBHelper::addClipboardModifiedListener;
    void addClipboardModifiedListener(NSmartPtr<QVClipboardProviderListener> listener) override;
    void removeClipboardModifiedListeners(const void* target) override;

    // The pasteboard's request for the data of a promised flavour of an
    // item; main thread only (elsewhere it logs and answers at once).
    // Returns at once; `answered` is called once the request is done.
    void promiseKeeper(uint64_t item, NString* flavor, vmac::PasteboardPromiseAnswered answered);
    // The local-change notice of the monitor.
    void clipboardModified(NNotification* notification);

    void filesFolder(NSmartPtr<NString>& out);

    // Tests: replaces each of the keeper's waits (called with m_mutex
    // released, given the wait's length, the main loop then turning once)
    // so that a wait passes on a clock of the test's; an empty function
    // restores the real wait.
    void setPromiseWaitForTesting(std::function<void(double)> wait);
    // Tests: makes the runner of a receiving file contract instead of the
    // class factory; an empty function restores the factory.
    void setRunnerFactoryForTesting(std::function<void(NSmartPtr<QVFileContractRunner>&)> factory);

private:
    friend class QVAgentUserPBHelperMacWait;
    struct KeeperRequest {
        uint64_t item = 0;
        NSmartPtr<NString> flavor;
        vmac::PasteboardPromiseAnswered answered;
    };
    enum class BoardClearing : uint8_t { Clear, LeftToTheWriter };
    // Asks the data source for the request's type; main thread.
    void startKeeping(uint64_t item, NString* flavor, vmac::PasteboardPromiseAnswered answered);
    // The next of the keeper's waits for `request`, on the main loop.
    void scheduleKeeperWaitLocked(uint64_t request);
    // One wait for `request` passed; main thread.
    void keeperWaitEnded(uint64_t request);
    // The request under way is done; answers its reader's answer (to call)
    // and has the next waiting request asked.
    vmac::PasteboardPromiseAnswered endKeepingLocked();
    // Asks the requests that waited, in turn; main thread.
    void keepNextRequest();
    // Withdraws the current promises, clearing them off the board unless a
    // write that clears it follows; answers the data source to tell.
    void cancelLocked(NSmartPtr<MQVClipboardPromiseKeeperDataSource>& told,
        BoardClearing clearing = BoardClearing::Clear);
    NResult promiseRemoteFiles(MQVClipboardPromiseKeeperDataSource* dataSource, QVFileContract* contract);
    NResult putPromisesLocked(NArray* types);
    // Whether the general clipboard still holds the provider's last write.
    bool holdsOwnWriteLocked();
    // Takes the requested type off the pending list: null when it is not
    // pending, or when nothing may be asked now.
    void takeRequestedTypeLocked(NString* flavor, NSmartPtr<NString>& out);
    NResult putPromisedDataLocked(QVClipboard* clipboard);
    static bool isSameDataSource(MQVClipboardPromiseKeeperDataSource* a, MQVClipboardPromiseKeeperDataSource* b);

    NSmartPtr<QVPasteboardHelper> m_monitor;
    NSmartPtr<vmac::PasteboardClient> m_promisePasteboard;
    NSmartPtr<NMutableArray> m_pendingTypes;
    NSmartPtr<NString> m_requestedType;
    bool m_promiseDone = true;
    bool m_stopping = false;
    NSmartPtr<NFileManager> m_fileManager;
    NSmartPtr<NString> m_filesFolder;
    NSmartPtr<MQVClipboardPromiseKeeperDataSource> m_dataSource;
    // The general clipboard's change count that the provider's last write
    // made (0 when it cleared nothing, or has not cleared yet), and whether
    // that write is still under way: the monitor looks only now and then,
    // and a notice skipped as the provider's own must not hide a copy made
    // after it, also one made while the write still goes on.
    uint64_t m_ownChangeCount = 0;
    bool m_ownWriteUnderWay = false;
    // The request under way (m_keeping): its reader's answer, its number
    // and the waits it has had; the requests waiting for it.
    bool m_keeping = false;
    vmac::PasteboardPromiseAnswered m_keeperAnswered;
    uint64_t m_keeperRequest = 0;
    int m_keeperWaits = 0;
    std::deque<KeeperRequest> m_keeperQueue;
    std::function<void(double)> m_promiseWaitForTesting;
    std::function<void(NSmartPtr<QVFileContractRunner>&)> m_runnerFactoryForTesting;
};
