#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "platform/files/FileCoordinator.h"

class NString;
class NWeakReference;
class QVFileContractMac;

// Presents one promised file of a receiving contract to the desktop's file
// coordinator: a reader that asks for the file waits while the contract
// fetches it, and steps the contract; once access is granted the waiting
// readers, and every later one, go ahead, and each reader's return steps
// the contract again.
//
// The coordinator calls it on the main thread; install, close and access
// may be called from any thread. The contract is held weakly.
class QVFileContractPresenter : public vmac::FilePresenter {
    N_CLASS(QVFileContractPresenter, vmac::FilePresenter)
public:
    // A presenter of the file at `url` (a path) for the contract's file
    // `fileId`; closed until installed.
    static void initWithURLAndContract(NString* url, QVFileContractMac* contract, int32_t fileId,
        NSmartPtr<QVFileContractPresenter>& out);
    ~QVFileContractPresenter() override;

    // Registers with the coordinator (once); answers 0.
    NResult install();
    // Withdraws access, lets go of the contract, tells every waiting reader
    // that there is nothing to read and leaves the coordinator.
    void close();
    // Grants access on the main thread (posted, not waited for).
    void access();
    // The granting itself, once: the waiting readers go ahead.
    void acesssProc();
    bool isCopyed();
    bool isClosed();
    bool isAccessGranted();
    int32_t fileId() const { return m_fileId; }
    size_t waitingReaderCount();

    // The presented item (its URL) for the coordinator.
    void presentedItemPath(NSmartPtr<NString>& out) override;
    void relinquishPresentedItemToReader(vmac::FileReader reader) override;

private:
    QVFileContractPresenter(NString* url, QVFileContractMac* contract, int32_t fileId);
    // What a reader calls when done: the file was copied, the contract
    // steps on.
    vmac::FileReacquirer reacquirer(int number);
    void stepContract(bool readerRequest);

    NMutexInlineRec m_mutex;
    const int32_t m_fileId;
    NSmartPtr<NString> m_url;
    NSmartPtr<NWeakReference> m_contract;
    bool m_isClosed = true;
    std::vector<vmac::FileReader> m_readers;
    bool m_accessGranted = false;
    bool m_isCopyed = false;
};
