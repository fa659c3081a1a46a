#pragma once

#include <cstdint>
#include <functional>

#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"

class NArray;
class NMutableArray;
class NNetScannerIPRange;
class NNetScannerPort;
class NNetScannerServer;
class NTimer;
class QVAgentServiceUpdater;
class QVAgentSettings;

// Called with (updater, the services as QVAgentServiceDesc objects).
using QVAgentServiceUpdaterListeners = NSelectorList<void(NSmartPtr<QVAgentServiceUpdater>, NSmartPtr<NArray>)>;

// Keeps the descriptions of the locally configured VNC and RDP services up
// to date: checks on a timer which of them answer (a port scan of the
// loopback address when enabled, and the system screen-sharing switch) and
// tells servicesUpdated after each check. Lives on the main thread; the
// scan's completion is delivered there.
class QVAgentServiceUpdater : public NObject {
    N_CLASS(QVAgentServiceUpdater, NObject)
public:
    QVAgentServiceUpdater(double foundPeriod, double retryPeriod);
    ~QVAgentServiceUpdater() override;

    // Stops, then rebuilds the services from the settings.
    void configure(QVAgentSettings* settings);
    void start();
    void stop();

    QVAgentServiceUpdaterListeners servicesUpdated;

    // The port scan runs only when enabled.
    void setScanEnabled(bool enabled) { m_scanEnabled = enabled; }
    NMutableArray* services() const { return m_services.get(); }
    // Replaces the one-shot timer of the next check: the scheduler receives
    // the call and its delay and runs it when the test wants.
    using TimerScheduler = std::function<void(NSmartPtr<NSelector> call, double delay)>;
    void setTimerSchedulerForTesting(TimerScheduler scheduler) { m_timerScheduler = std::move(scheduler); }
    // Called with every scanner the updater makes, before it starts.
    using ScannerHook = std::function<void(NNetScannerPort*)>;
    void setScannerHookForTesting(ScannerHook hook) { m_scannerHook = std::move(hook); }

private:
    void check();
    void completeOnMainThread();
    void complete(uint64_t generation);
    void onScanFinished(NSmartPtr<NNetScannerIPRange> scanner);
    void finish();
    void markOnline(const char* type, int64_t port, bool& found);
    void scheduleNext(double delay);
    void timerFired(NTimer* timer);
    void nextCheckDue(uint64_t generation);
    void dropScanner();

    NSmartPtr<NMutableArray> m_services;
    double m_foundPeriod;
    double m_retryPeriod;
    NSmartPtr<NTimer> m_timer;
    bool m_scanEnabled = false;
    NSmartPtr<NNetScannerPort> m_scanner;
    NSmartPtr<NNetScannerServer> m_scanTarget;
    bool m_checkDone = false;
    // Raised by stop(): completions and timers of an earlier run are ignored.
    uint64_t m_generation = 0;
    TimerScheduler m_timerScheduler;
    ScannerHook m_scannerHook;
};
