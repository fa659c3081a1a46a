#pragma once

#include <cstdint>

#include "display/QVDisplayManager.h"

namespace vmac {
class WindowServer;
}

// The display manager over the window server. Its reconfiguration callback
// is registered while any user watches (from the first startWatching to the
// last stopWatching), and taken away by the destructor at the latest, so a
// manager that goes while watching is never called again.
class QVDisplayManagerMac : public QVDisplayManager {
    N_CLASS(QVDisplayManagerMac, QVDisplayManager)
public:
    QVDisplayManagerMac();
    ~QVDisplayManagerMac() override;

    // Loads the snapshot again from the window server.
    void prepare() override;
    void startWatching() override;
    void stopWatching() override;
    NResult applyMode(int32_t displayId, QVDisplayMode* mode) override;

    bool isRegistered();
    // A burst of reconfigurations is answered this long after its last one
    // (one second); tests shorten it.
    void setRebuildDelayForTesting(double seconds);

protected:
    NResult systemModeId(int32_t displayId, int32_t& out) override;
    // The window server.
    void currentSystem(NSmartPtr<NObject>& out) override;

private:
    static void reconfigurationCallback(uint32_t display, uint32_t flags, void* userInfo);
    void registerStep();
    void unregisterStep();
    void rebuildStep();
    void unregister();
    void reloadLocked();

    bool m_registered = false;
    // Users between their startWatching and stopWatching.
    int64_t m_watchers = 0;
    int64_t m_pendingReconfigurations = 0;
    double m_rebuildDelay = 1.0;
    // The window server the callback was registered with.
    NSmartPtr<vmac::WindowServer> m_windowServer;
};
