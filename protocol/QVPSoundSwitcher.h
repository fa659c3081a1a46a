#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/MCancellable.h"

class NAudioDevice;
class NAudioDevices;

// No loopback device (or no device service): sound cannot be captured.
constexpr int32_t kNResultQVPSoundProcessorNotFound = -10113;
// The loopback device could not be made the default output.
constexpr int32_t kNResultQVPSoundSwitchFailed = -10114;

// Makes a loopback device ("sound processor": a device that gives back at its
// input what reaches its output) the system's default output while at least
// one sound channel listens, and hands it out as the device to capture from;
// the output the user had is put back when the last listener goes, or when
// the class factory terminates with listeners left. The person's sound
// server offers what the session plays ("SessionOutputMonitor_UID", the
// monitor of its default output) as a loopback that is the default output
// already: it is taken as it is and nothing is switched. Process-wide: the
// factory's shared instance of "QVPSoundSwitcher".
//
// Every operation holds the switcher's mutex, which comes after the shared
// capture's in the lock order; it calls the device service under it and calls
// nothing back.
class QVPSoundSwitcher : public NObject, public MCancellable {
    N_CLASS(QVPSoundSwitcher, NObject, MCancellable)
public:
    QVPSoundSwitcher();
    // Releases the two devices; never changes the default output.
    ~QVPSoundSwitcher() override;

    // The class factory's shared instance.
    static void shared(NSmartPtr<QVPSoundSwitcher>& out);

    // On success `device` holds the loopback device and one more user is
    // counted; the first user switches the default output.
    NResult switchOn(NSmartPtr<NAudioDevice>& device);
    // Matches one earlier successful switchOn; the last one restores the
    // previous default output. Without users it changes nothing.
    void switchOff();
    // Termination: with users left, the previous default output is restored
    // and the count cleared.
    void cancel() override;

    int64_t users();

    // The device service the switcher asks; the factory's "NAudioDevices"
    // when none was set (tests give their own). Null: no service.
    void setDevicesForTesting(NAudioDevices* devices, bool noService);

private:
    NResult switchToLoopback();
    void restore();
    void newDevices(NSmartPtr<NAudioDevices>& out);

    NMutexInlineRec m_mutex;
    int64_t m_users = 0;
    NSmartPtr<NAudioDevice> m_previousOutput;
    NSmartPtr<NAudioDevice> m_loopbackDevice;
    bool m_isBlackHole = false;
    NSmartPtr<NAudioDevices> m_devicesForTesting;
    bool m_noServiceForTesting = false;
};
