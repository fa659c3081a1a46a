#include "agent/QVAgentServiceUpdater.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/mac/NSystemSettingsMac.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NPlatformBridge.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NTimer.h"
#include "agent/NNetScannerPort.h"
#include "agent/NNetScannerServer.h"
#include "agent/NNetScannerService.h"
#include "agent/QVAgentServiceDesc.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"

#define kModule "QVASvcUpdater"

namespace {

constexpr int64_t kScreenSharingPort = 5900;

int32_t serviceUpdaterProbeType(NString* type, bool& known)
{
    known = true;
    if (NIsEqual(type, NSTR("vnc")))
        return kNNetScannerServiceRFB;
    if (NIsEqual(type, NSTR("rdp")))
        return kNNetScannerServiceRDP;
    if (NIsEqual(type, NSTR("ssh")))
        return kNNetScannerServiceSSH;
    known = false;
    return -1;
}

} // namespace

QVAgentServiceUpdater::QVAgentServiceUpdater(double foundPeriod, double retryPeriod)
    : m_foundPeriod(foundPeriod)
    , m_retryPeriod(retryPeriod)
{
    NMutableArray::create(m_services);
}

QVAgentServiceUpdater::~QVAgentServiceUpdater()
{
    dropScanner();
}

void QVAgentServiceUpdater::configure(QVAgentSettings* settings)
{
    stop();
    NMutableArray::create(m_services);
    if (!settings)
        return;
    if (settings->boolForKey(kQVAgentEnableVNC)) {
        int32_t port = settings->intForKey(kQVAgentVNCPort);
        m_services->addObject(NMakeObject<QVAgentServiceDesc>(NSTR("vnc"), port, false));
        NLog(kModule, this, 3, "Adding VNC service at %d", port);
    }
    if (settings->boolForKey(kQVAgentEnableRDP))
        m_services->addObject(
            NMakeObject<QVAgentServiceDesc>(NSTR("rdp"), settings->intForKey(kQVAgentRDPPort), false));
}

void QVAgentServiceUpdater::start()
{
    if (m_services->count() > 0) {
        NLog(kModule, this, 2, "starting");
        check();
        return;
    }
    NLog(kModule, this, 3, "don't have services to scan, telling we're finished");
    completeOnMainThread();
}

void QVAgentServiceUpdater::completeOnMainThread()
{
    NPerformOnMainThread(NSelectorWithTarget::create(this, &QVAgentServiceUpdater::complete, m_generation), false);
}

void QVAgentServiceUpdater::dropScanner()
{
    if (m_scanner) {
        m_scanner->stop();
        m_scanner->finishedList.removeTarget(this);
        m_scanner = nullptr;
    }
}

void QVAgentServiceUpdater::check()
{
    if (!m_scanEnabled || m_services->count() == 0) {
        completeOnMainThread();
        return;
    }
    m_checkDone = false;
    dropScanner();
    m_scanner = NMakeObject<NNetScannerPort>(false);
    m_scanner->finishedList.add(this, &QVAgentServiceUpdater::onScanFinished, nullptr);
    m_scanTarget = NMakeObject<NNetScannerServer>(NSTR("127.0.0.1"));
    for (uint64_t i = 0; i < m_services->count(); ++i) {
        auto* desc = static_cast<QVAgentServiceDesc*>(m_services->objectAtIndexNoRetain(i));
        bool known = false;
        int32_t type = serviceUpdaterProbeType(desc->serviceType(), known);
        if (!known)
            continue;
        NSmartPtr<NNetScannerService> probe;
        NNetScannerService::create(type, desc->servicePort(), 0, 0, 0, probe);
        m_scanTarget->addService(probe);
    }
    NSmartPtr<NArray> targets;
    NArray::withObject(m_scanTarget.get(), targets);
    m_scanner->setServers(targets);
    if (m_scannerHook)
        m_scannerHook(m_scanner.get());
    m_scanner->start();
}

void QVAgentServiceUpdater::onScanFinished(NSmartPtr<NNetScannerIPRange> scanner)
{
    // A completion of a scanner dropped since is stale.
    if (scanner.get() != static_cast<NNetScannerIPRange*>(m_scanner.get()))
        return;
    m_checkDone = true;
    finish();
}

void QVAgentServiceUpdater::complete(uint64_t generation)
{
    if (generation != m_generation)
        return;
    m_checkDone = true;
    finish();
}

void QVAgentServiceUpdater::markOnline(const char* type, int64_t port, bool& found)
{
    NSmartPtr<NString> name;
    NString::withCString(type, name);
    for (uint64_t i = 0; i < m_services->count(); ++i) {
        auto* desc = static_cast<QVAgentServiceDesc*>(m_services->objectAtIndexNoRetain(i));
        if (desc->servicePort() == port && NIsEqual(desc->serviceType(), name.get())) {
            desc->setServiceIsOnline(true);
            found = true;
        }
    }
}

void QVAgentServiceUpdater::finish()
{
    NSmartPtr<QVAgentServiceUpdater> protectedThis(this);
    for (uint64_t i = 0; i < m_services->count(); ++i)
        static_cast<QVAgentServiceDesc*>(m_services->objectAtIndexNoRetain(i))->setServiceIsOnline(false);
    bool found = false;
    NMutableArray* probes = (m_scanner && m_scanTarget) ? m_scanTarget->services() : nullptr;
    for (uint64_t i = 0; probes && i < probes->count(); ++i) {
        auto* probe = static_cast<NNetScannerService*>(probes->objectAtIndexNoRetain(i));
        if (!probe->valid())
            continue;
        if (probe->type() == kNNetScannerServiceRDP) {
            NLog(kModule, this, 2, "discovered scanned RDP on %d", int(probe->port()));
            markOnline("rdp", probe->port(), found);
        } else if (probe->type() == kNNetScannerServiceRFB) {
            NLog(kModule, this, 2, "discovered scanned RFB on %d", int(probe->port()));
            markOnline("vnc", probe->port(), found);
        }
    }
    NSmartPtr<NSystemSettingsMac> system;
    NSystemSettingsMac::sharedInstance(system);
    if (system && system->isScreenSharingEnabled())
        markOnline("vnc", kScreenSharingPort, found);
    if (m_scanEnabled && !m_checkDone)
        return;
    NSmartPtr<NArray> services = m_services.get();
    servicesUpdated.invoke(protectedThis, services);
    scheduleNext(found ? m_foundPeriod : m_retryPeriod);
}

void QVAgentServiceUpdater::scheduleNext(double delay)
{
    if (m_timer) {
        m_timer->invalidate();
        m_timer = nullptr;
    }
    if (m_timerScheduler) {
        m_timerScheduler(NSelectorWithTarget::create(this, &QVAgentServiceUpdater::nextCheckDue, m_generation), delay);
        return;
    }
    NTimer::scheduledTimer(NTimerCallback::create(this, &QVAgentServiceUpdater::timerFired), false, nullptr, delay,
        m_timer);
}

void QVAgentServiceUpdater::timerFired(NTimer*)
{
    nextCheckDue(m_generation);
}

void QVAgentServiceUpdater::nextCheckDue(uint64_t generation)
{
    if (generation != m_generation || !m_checkDone)
        return;
    check();
}

void QVAgentServiceUpdater::stop()
{
    ++m_generation;
    dropScanner();
    if (m_timer) {
        m_timer->invalidate();
        m_timer = nullptr;
    }
    m_scanTarget = nullptr;
    NLog(kModule, this, 3, "stopped");
}
