#pragma once

#include <cstdint>

#include "display/QVDisplayManager.h"

namespace vmac {
class WindowServer;
}

// The display manager over the window server. Its reconfiguration callback
// is registered from startWatching to stopWatching (and taken away by the
// destructor at the latest, so a manager that goes while watching is never
// called again).
class QVDisplayManagerMac : public QVDisplayManager {
    N_CLASS(QVDisplayManagerMac, QVDisplayManager)
public:
    QVDisplayManagerMac();
    ~QVDisplayManagerMac() override;

    void startWatching() override;
    void stopWatching() override;
    NResult applyMode(int32_t displayId, QVDisplayMode* mode) override;

    bool isRegistered();
    // A burst of reconfigurations is answered this long after its last one
    // (one second); tests shorten it.
    void setRebuildDelayForTesting(double seconds);

private:
    static void reconfigurationCallback(uint32_t display, uint32_t flags, void* userInfo);
    void registerStep();
    void unregisterStep();
    void rebuildStep();
    void unregister();

    bool m_registered = false;
    int64_t m_pendingReconfigurations = 0;
    double m_rebuildDelay = 1.0;
    // The window server the callback was registered with.
    NSmartPtr<vmac::WindowServer> m_windowServer;
};
