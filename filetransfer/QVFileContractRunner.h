#pragma once

#include <atomic>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class QVFileContract;

// Keeps one download of a receiving file contract going after the clipboard
// that offered it has moved on. The platform's implementation registers with
// the class factory under "QVFileContractRunner". The data source that keeps
// runners marks the older ones abandoned when a newer one arrives.
class QVFileContractRunner : public NObject {
    N_CLASS(QVFileContractRunner, NObject)
public:
    ~QVFileContractRunner() override;

    // A new runner from the first registered implementation; null when none
    // is registered.
    static void create(NSmartPtr<QVFileContractRunner>& out);

    // True when the runner may be dropped.
    virtual bool isFinished() = 0;
    // Starts the contract's download.
    virtual NResult run(QVFileContract* contract) = 0;

    void abandon() { m_abandoned.store(true, std::memory_order_relaxed); }
    bool isAbandoned() const { return m_abandoned.load(std::memory_order_relaxed); }

protected:
    QVFileContractRunner();

private:
    // Set by the data source's thread, read by the download's.
    std::atomic<bool> m_abandoned { false };
};
