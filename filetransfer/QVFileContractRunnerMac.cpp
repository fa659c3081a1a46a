#include "filetransfer/QVFileContractRunnerMac.h"

#include "ZuShared/object/NClassFactory.h"
#include "filetransfer/QVFileContractMac.h"

#define kModule "QVFileContractMac"

N_REGISTER_CLASS(QVFileContractRunnerMac, QVFileContractRunner, 1);

QVFileContractRunnerMac::QVFileContractRunnerMac() = default;

QVFileContractRunnerMac::~QVFileContractRunnerMac() = default;

bool QVFileContractRunnerMac::isFinished()
{
    NMutexLocker locker(m_mutex);
    if (!m_contract)
        return true;
    int32_t state = m_contract->state();
    if (state == QVFileContractMac::kStateDownloading || state == QVFileContractMac::kStateStopped)
        return false;
    return isAbandoned();
}

NResult QVFileContractRunnerMac::run(QVFileContract* contract)
{
    NMutexLocker locker(m_mutex);
    QVFileContractMac* receiving = NCast<QVFileContractMac>(contract);
    if (!receiving)
        return NResult { kNResultFail };
    m_contract = receiving;
    NMutexLocker contractLocker(receiving->mutex());
    return receiving->startDownload();
}
