#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"

class NArray;
class NMutableArray;
class NNetScanner;
class NNetScannerServer;

using NNetScannerListeners = NSelectorList<void(NSmartPtr<NNetScanner>)>;
// (scanner, the servers found so far).
using NNetScannerResultsListeners = NSelectorList<void(NSmartPtr<NNetScanner>, NSmartPtr<NArray>)>;

// A scanner that tells when it starts, what it found and when it ends.
class NNetScanner : public NObject {
    N_CLASS(NNetScanner, NObject)
public:
    ~NNetScanner() override;
    virtual bool isAvailable() = 0;
    virtual void start() = 0;
    virtual bool isRunning() = 0;
    virtual void stop() = 0;
    virtual void refresh() = 0;

    NNetScannerListeners startedList;
    NNetScannerResultsListeners resultsList;
    NNetScannerListeners finishedList;

protected:
    NNetScanner();
};

// Several scanners as one: their results merged into one server list (a
// host found by two members becomes one server with the services of both),
// started when the first member starts and finished when the last one ends.
// Members named "NNetScannerBonjour" replace what others found. Lives on the
// thread its members report on; it holds its members, which hold it weakly.
class NNetScannerUnion : public NNetScanner {
    N_CLASS(NNetScannerUnion, NNetScanner)
public:
    explicit NNetScannerUnion(NArray* members);
    ~NNetScannerUnion() override;

    bool isAvailable() override;
    void start() override;
    bool isRunning() override;
    void stop() override;
    void refresh() override;

    NMutableArray* merged() const { return m_merged.get(); }

private:
    static bool isBonjour(NObject* member);
    void onMemberStarted(NSmartPtr<NNetScanner> member);
    void onMemberResults(NSmartPtr<NNetScanner> member, NSmartPtr<NArray> servers);
    void onMemberFinished(NSmartPtr<NNetScanner> member);
    void merge();
    void mergeServer(NMutableArray* list, NNetScannerServer* incoming, bool replace);

    NSmartPtr<NArray> m_members;
    NSmartPtr<NMutableArray> m_memberResults;
    NSmartPtr<NMutableArray> m_merged;
    int64_t m_runningCount = 0;
};
