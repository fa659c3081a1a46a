#include "filetransfer/QVFileContractPresenter.h"

#include <utility>

#include "ZuShared/object/NWeakReference.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NPlatformBridge.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelector.h"
#include "filetransfer/QVFileContractMac.h"

#define kModule "QVFCPresenter"

namespace {

const char* presenterText(NString* url)
{
    const char* text = url ? url->fileSystemRepresentation() : nullptr;
    return text ? text : "(null)";
}

} // namespace

QVFileContractPresenter::QVFileContractPresenter(NString* url, QVFileContractMac* contract, int32_t fileId)
    : m_fileId(fileId)
    , m_url(url)
{
    if (contract)
        contract->weakReference(m_contract);
}

QVFileContractPresenter::~QVFileContractPresenter()
{
    NLog(kModule, this, kNLogLevelDebug, "delete file presenter.");
}

void QVFileContractPresenter::initWithURLAndContract(NString* url, QVFileContractMac* contract, int32_t fileId,
    NSmartPtr<QVFileContractPresenter>& out)
{
    out = NSmartPtr<QVFileContractPresenter>(new QVFileContractPresenter(url, contract, fileId));
}

NResult QVFileContractPresenter::install()
{
    {
        NMutexLocker locker(m_mutex);
        if (!m_isClosed)
            return NResult { kNResultOK };
        m_isClosed = false;
    }
    NSmartPtr<vmac::FileCoordinator> coordinator;
    vmac::FileCoordinator::current(coordinator);
    if (coordinator)
        coordinator->addFilePresenter(this);
    return NResult { kNResultOK };
}

void QVFileContractPresenter::close()
{
    NSmartPtr<QVFileContractPresenter> protectedThis(this);
    std::vector<vmac::FileReader> readers;
    {
        NMutexLocker locker(m_mutex);
        if (m_isClosed)
            return;
        m_accessGranted = false;
        m_isCopyed = true;
        m_contract = nullptr;
        readers.swap(m_readers);
        m_isClosed = true;
    }
    // Readers hear it without the lock held: they may ask again.
    for (vmac::FileReader& reader : readers)
        reader(nullptr);
    NSmartPtr<vmac::FileCoordinator> coordinator;
    vmac::FileCoordinator::current(coordinator);
    if (coordinator)
        coordinator->removeFilePresenter(this);
}

void QVFileContractPresenter::access()
{
    NPerformOnMainThread(NSelectorWithTarget::create(this, &QVFileContractPresenter::acesssProc), false);
}

void QVFileContractPresenter::acesssProc()
{
    std::vector<vmac::FileReader> readers;
    {
        NMutexLocker locker(m_mutex);
        if (m_accessGranted || m_isClosed)
            return;
        readers.swap(m_readers);
        m_accessGranted = true;
    }
    for (vmac::FileReader& reader : readers)
        reader(reacquirer(1));
}

vmac::FileReacquirer QVFileContractPresenter::reacquirer(int number)
{
    NSmartPtr<QVFileContractPresenter> self(this);
    return [self, number]() {
        NLog(kModule, self.get(), kNLogLevelDebug, "Presenter: access request %s #%d.", presenterText(self->m_url),
            number);
        {
            NMutexLocker locker(self->m_mutex);
            self->m_isCopyed = true;
        }
        if (number == 1)
            NLog(kModule, self.get(), kNLogLevelDebug, "iterateDownload - acesssProc");
        self->stepContract(false);
    };
}

void QVFileContractPresenter::relinquishPresentedItemToReader(vmac::FileReader reader)
{
    NLog(kModule, this, kNLogLevelDebug, "relinquishPresentedItemToReader request for: %s", presenterText(m_url));
    bool granted = false;
    bool hasContract = false;
    {
        NMutexLocker locker(m_mutex);
        granted = m_accessGranted;
        if (!granted) {
            m_readers.push_back(std::move(reader));
            hasContract = m_contract && m_contract->isAlive();
        }
    }
    if (granted) {
        reader(reacquirer(2));
        return;
    }
    if (hasContract) {
        NLog(kModule, this, kNLogLevelDebug, "iterateDownload - relinquishPresentedItemToReader");
        stepContract(true);
    }
}

void QVFileContractPresenter::stepContract(bool readerRequest)
{
    NSmartPtr<NObject> held;
    {
        NMutexLocker locker(m_mutex);
        if (m_contract)
            m_contract->get(held);
    }
    QVFileContractMac* contract = NCast<QVFileContractMac>(held.get());
    if (!contract)
        return;
    using Cause = QVFileContractMac::StepCause;
    (void)contract->step(readerRequest ? Cause::ReaderRequest : Cause::AccessGranted);
}

bool QVFileContractPresenter::isCopyed()
{
    NMutexLocker locker(m_mutex);
    return m_isCopyed;
}

bool QVFileContractPresenter::isClosed()
{
    NMutexLocker locker(m_mutex);
    return m_isClosed;
}

size_t QVFileContractPresenter::waitingReaderCount()
{
    NMutexLocker locker(m_mutex);
    return m_readers.size();
}

bool QVFileContractPresenter::isAccessGranted()
{
    NMutexLocker locker(m_mutex);
    return m_accessGranted;
}

void QVFileContractPresenter::presentedItemPath(NSmartPtr<NString>& out)
{
    out = m_url;
}
