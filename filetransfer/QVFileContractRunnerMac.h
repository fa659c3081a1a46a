#pragma once

#include "ZuShared/object/NMutex.h"
#include "filetransfer/QVFileContractRunner.h"

class QVFileContractMac;

// Keeps one download of a receiving contract of this desktop going: run
// starts it (the save dialog first), and the runner stays unfinished while
// the contract downloads or stands cancelled.
//
// Any thread; m_mutex guards the contract, whose own mutex is taken after it.
class QVFileContractRunnerMac : public QVFileContractRunner {
    N_CLASS(QVFileContractRunnerMac, QVFileContractRunner)
public:
    QVFileContractRunnerMac();
    ~QVFileContractRunnerMac() override;

    // True without a contract; false while it downloads or stands
    // cancelled; otherwise whether the runner was abandoned.
    bool isFinished() override;
    // Keeps a QVFileContractMac and answers its startDownload (taken under
    // the contract's mutex); -1 for any other contract.
    NResult run(QVFileContract* contract) override;

private:
    NMutexInlineRec m_mutex;
    NSmartPtr<QVFileContractMac> m_contract;
};
