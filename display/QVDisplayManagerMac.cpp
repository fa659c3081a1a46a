#include "display/QVDisplayManagerMac.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NPlatformBridge.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelectorListSnapshot.h"
#include "display/QVDisplayConfigMac.h"
#include "display/QVDisplayInfo.h"
#include "display/QVDisplayMode.h"
#include "platform/display/DisplayMode.h"
#include "platform/display/WindowServer.h"

#define kModule "QVDisplayManagerMac"

N_REGISTER_CLASS(QVDisplayManagerMac, QVDisplayManager, 1);

QVDisplayManagerMac::QVDisplayManagerMac()
{
    reloadLocked();
}

void QVDisplayManagerMac::reloadLocked()
{
    auto config = NMakeObject<QVDisplayConfigMac>();
    (void)config->load();
    m_currentConfig = config.get();
}

void QVDisplayManagerMac::prepare()
{
    NMutexLocker locker(m_mutex);
    reloadLocked();
}

QVDisplayManagerMac::~QVDisplayManagerMac()
{
    NLog(kModule, this, kNLogLevelDebug, "~QVDisplayManagerMac");
    // The callback holds a plain pointer to us.
    unregister();
}

bool QVDisplayManagerMac::isRegistered()
{
    NMutexLocker locker(m_mutex);
    return m_registered;
}

void QVDisplayManagerMac::setRebuildDelayForTesting(double seconds)
{
    NMutexLocker locker(m_mutex);
    m_rebuildDelay = seconds;
}

void QVDisplayManagerMac::startWatching()
{
    NMutexLocker locker(m_mutex);
    if (m_watchers++ > 0)
        return;
    // Nobody listened to the system until now: changes made meanwhile (a
    // mode put back by a channel that stopped, one the person chose) are
    // not in the snapshot.
    reloadLocked();
    NPerformOnMainThread(NSelectorWithTarget::create(this, &QVDisplayManagerMac::registerStep), false);
}

void QVDisplayManagerMac::stopWatching()
{
    NMutexLocker locker(m_mutex);
    // Another user still watches, or this one never started.
    if (m_watchers == 0 || --m_watchers > 0)
        return;
    NPerformOnMainThread(NSelectorWithTarget::create(this, &QVDisplayManagerMac::unregisterStep), false);
}

void QVDisplayManagerMac::registerStep()
{
    NMutexLocker locker(m_mutex);
    // A stop may have come between the start and this step.
    if (m_registered || m_watchers == 0)
        return;
    NSmartPtr<vmac::WindowServer> server;
    vmac::WindowServer::current(server);
    int32_t error = server ? server->registerReconfigurationCallback(reconfigurationCallback, this)
                           : vmac::kDisplayErrorFailure;
    if (error != vmac::kDisplayErrorNone) {
        NLog(kModule, this, kNLogLevelInfo, "failed to register display reconfiguration callback");
        return;
    }
    m_registered = true;
    m_windowServer = server;
    NLog(kModule, this, kNLogLevelDebug, "registered display reconfiguration callback");
}

void QVDisplayManagerMac::unregisterStep()
{
    {
        NMutexLocker locker(m_mutex);
        // A start came between the last stop and this step.
        if (m_watchers > 0)
            return;
    }
    unregister();
}

void QVDisplayManagerMac::unregister()
{
    NSmartPtr<vmac::WindowServer> server;
    {
        NMutexLocker locker(m_mutex);
        if (!m_registered)
            return;
        m_registered = false;
        server = m_windowServer;
        m_windowServer = nullptr;
    }
    // Without our mutex: removal waits for a callback under way, which
    // takes it.
    server->removeReconfigurationCallback(reconfigurationCallback, this);
}

void QVDisplayManagerMac::reconfigurationCallback(uint32_t display, uint32_t flags, void* userInfo)
{
    // The flags are not examined: any change rebuilds the snapshot.
    auto* manager = static_cast<QVDisplayManagerMac*>(userInfo);
    // A manager whose last reference is going waits in its destructor for
    // this call to end; it must not be revived.
    if (!manager->retainUnlessReleased())
        return;
    {
        NMutexLocker locker(manager->m_mutex);
        ++manager->m_pendingReconfigurations;
        NPerformAfterDelay(NSelectorWithTarget::create(manager, &QVDisplayManagerMac::rebuildStep),
            manager->m_rebuildDelay);
    }
    manager->release();
}

void QVDisplayManagerMac::rebuildStep()
{
    NSelectorListSnapshot<void(QVDisplayManager*)> snapshot;
    {
        NMutexLocker locker(m_mutex);
        if (--m_pendingReconfigurations != 0)
            return;
        reloadLocked();
        NLog(kModule, this, kNLogLevelDebug, "display configuration rebuilt");
        // Taken under the mutex: a listener's owner may remove it meanwhile
        // from another thread (a video channel that stops).
        snapshot.take(listeners);
    }
    // Listeners are called without the mutex: one may call back into us.
    snapshot.invoke(this);
}

NResult QVDisplayManagerMac::systemModeId(int32_t displayId, int32_t& out)
{
    NSmartPtr<vmac::WindowServer> server;
    vmac::WindowServer::current(server);
    NSmartPtr<vmac::DisplayMode> mode;
    if (server)
        server->copyDisplayMode(uint32_t(displayId), mode);
    if (!mode)
        return NResult { kNResultFail };
    out = int32_t(mode->ioDisplayModeID());
    return NResult {};
}

void QVDisplayManagerMac::currentSystem(NSmartPtr<NObject>& out)
{
    NSmartPtr<vmac::WindowServer> server;
    vmac::WindowServer::current(server);
    out = server.get();
}

NResult QVDisplayManagerMac::applyMode(int32_t displayId, QVDisplayMode* mode)
{
    if (!mode)
        return NResult { kNResultFail };
    NSmartPtr<NString> text;
    mode->description(text);
    NLog(kModule, this, kNLogLevelDebug, "applying mode: %s", text ? text->utf8String() : "");

    NSmartPtr<vmac::WindowServer> server;
    vmac::WindowServer::current(server);
    NSmartPtr<NArray> modes;
    if (server)
        server->copyAllDisplayModes(uint32_t(displayId), true, modes);
    NSmartPtr<vmac::DisplayMode> chosen;
    for (uint64_t i = 0; modes && i < modes->count() && !chosen; ++i) {
        auto* candidate = NCast<vmac::DisplayMode>(modes->objectAtIndexNoRetain(i));
        NSmartPtr<QVDisplayMode> described;
        QVDisplayMode::withCGDisplayMode(candidate, described);
        if (described && described->matchesIgnoringId(mode))
            chosen = candidate;
    }
    if (!chosen) {
        NLog(kModule, this, kNLogLevelInfo, "mode is not supported by display.");
        return NResult { kNResultFail };
    }

    // Recorded before the change: an existing record is never replaced, the
    // first mode is the original.
    recordOriginal(displayId);
    NSmartPtr<vmac::DisplayConfiguration> configuration;
    int32_t error = server->beginConfiguration(configuration);
    if (error != vmac::kDisplayErrorNone) {
        NLog(kModule, this, kNLogLevelInfo, "failed to begin display configuration with error %u.", uint32_t(error));
        return NResult { kNResultFail };
    }
    error = server->configureDisplayWithMode(configuration, uint32_t(displayId), chosen);
    if (error != vmac::kDisplayErrorNone) {
        NLog(kModule, this, kNLogLevelInfo, "failed to configure display with mode %u with error %u.",
            uint32_t(chosen->ioDisplayModeID()), uint32_t(error));
    } else {
        error = server->completeConfiguration(configuration, vmac::DisplayConfigureOption::Permanently);
        if (error == vmac::kDisplayErrorNone) {
            recordApplied(displayId, int32_t(chosen->ioDisplayModeID()));
            return NResult {};
        }
        NLog(kModule, this, kNLogLevelInfo, "failed to complete display configuration with error %u.",
            uint32_t(error));
    }
    int32_t cancelled = server->cancelConfiguration(configuration);
    if (cancelled != vmac::kDisplayErrorNone)
        NLog(kModule, this, kNLogLevelInfo, "failed to cancel display configuration with error %u.",
            uint32_t(cancelled));
    return NResult { kNResultFail };
}
