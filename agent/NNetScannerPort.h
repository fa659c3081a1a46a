#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"

class NArray;
class NNetScannerIPRange;
class NNetScannerServer;
class NNetScannerService;
class NSocketAddress;
class NSocketAddressResolver;
class NString;
class NThread;

// (scanner, server) for each service found valid; (scanner) when a scan ends.
using NNetScannerServerFoundList = NSelectorList<void(NSmartPtr<NNetScannerIPRange>, NSmartPtr<NNetScannerServer>)>;
using NNetScannerFinishedList = NSelectorList<void(NSmartPtr<NNetScannerIPRange>)>;

// A scanner over a list of hosts, each with the services to probe there.
// Listeners are added before start().
class NNetScannerIPRange : public NObject {
    N_CLASS(NNetScannerIPRange, NObject)
public:
    ~NNetScannerIPRange() override;
    // Stored as given (retained, not copied); set before start().
    virtual void setServers(NArray* servers);
    virtual bool isAvailable();
    virtual void start() = 0;
    virtual void stop() = 0;

    NNetScannerServerFoundList serverFoundList;
    NNetScannerFinishedList finishedList;

protected:
    NNetScannerIPRange();
    NMutexInlineRec m_mutex;
    NSmartPtr<NArray> m_servers;
};

// The TCP port scan: connects to every service of every server (at most
// maxConnecting at once), lets each probe decide whether its protocol
// answers, reports every valid service through serverFoundList and the end
// of the scan through finishedList. The scan runs on a registered thread
// "NNetScannerPort" of its own over non-blocking sockets; start(), stop()
// and requestCancel() come from the owner's thread. Listeners run on the scan
// thread with the scanner unlocked; a listener must not call stop() (deliver
// to another thread first).
//
// A server given as a host name is resolved when the scan starts; a server
// still without an address `timeout` seconds after the scan began stops
// holding the scan open.
class NNetScannerPort : public NNetScannerIPRange {
    N_CLASS(NNetScannerPort, NNetScannerIPRange)
public:
    using Clock = std::function<double()>;

    explicit NNetScannerPort(bool continuous);
    ~NNetScannerPort() override;

    bool isAvailable() override { return true; }
    void start() override;
    // Ends a running scan after its current pass, without calling
    // finishedList; a stopped scanner may be started again.
    void stop() override;
    // Ends a continuous scan.
    void requestCancel();
    // The first server whose first address equals `address`, or null.
    void serverForAddress(NSocketAddress* address, NSmartPtr<NNetScannerServer>& out);

    int32_t maxConnecting() const { return m_maxConnecting; }
    double timeout() const { return m_timeout; }
    // Seconds since 2001 for every due time of the scan and its probes.
    void setClockForTesting(Clock clock);
    // Whether a scan thread exists (from start() until stop()).
    bool hasThreadForTesting();

private:
    void scanThread();
    double now() const;
    // One pass over every server; answers (busy, progress).
    void runPass(int32_t& connecting, double passStart, double runStart, bool& busy, bool& progress);
    void handleService(NNetScannerServer* server, NSocketAddress* address, NNetScannerService* service,
        int32_t& connecting, double current, bool& busy, bool& progress);
    void startConnect(NSocketAddress* address, NNetScannerService* service, int32_t& connecting, double current,
        bool& progress);
    void endUnfinished();
    void resolveNames();
    void onResolved(NSmartPtr<NSocketAddressResolver> resolver, NSmartPtr<NString> host, NSmartPtr<NArray> addresses);
    void cancelResolvers();

    NSmartPtr<NThread> m_thread;
    uint8_t m_continuous;
    uint8_t m_cancelRequested = 0;
    int32_t m_maxConnecting = 10;
    double m_timeout = 5.0;
    Clock m_clock;
    std::vector<std::pair<NSmartPtr<NSocketAddressResolver>, NSmartPtr<NNetScannerServer>>> m_resolvers;
};
