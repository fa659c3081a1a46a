#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NSelector.h"

class NDictionary;
class NString;
namespace vmac {
class DistributedNotifications;
}

// The state of the system's built-in screen-sharing service (a launchd job),
// followed through the system's notifications, and switching it with
// administrator rights. The process shares one object (sharedInstance).
//
// Lives on the main thread, where the notifications arrive; it has no lock.
// The switching operations block while the system asks for a password.
class NSystemSettingsMac : public NObject {
    N_CLASS(NSystemSettingsMac, NObject)
public:
    static constexpr char kScreenSharingLabel[] = "com.apple.screensharing";
    static constexpr char kServiceStateNotification[] = "com.apple.InternetServiceStateDidChangeNotification";
    static constexpr char kSecurityNotification[] = "com.apple.AppleVNCServer.securityChanged";
    // The two commands that turn the service on with its "ask for
    // permission" preference, one per line.
    static constexpr char kEnableScreenSharingCommand[]
        = "defaults write /Library/Preferences/com.apple.RemoteManagement.plist ScreenSharingReqPermEnabled -bool "
          "true\nlaunchctl load -w /System/Library/LaunchDaemons/com.apple.screensharing.plist";

    NSystemSettingsMac();
    ~NSystemSettingsMac() override;

    static void sharedInstance(NSmartPtr<NSystemSettingsMac>& out);

    // Asks the system afresh.
    bool isScreenSharingEnabled();
    // 0, or -1 when the rights or the switch failed.
    NResult setScreenSharingEnabled(bool enabled);
    // Turns the service on through a root shell; the echoes of the two
    // notifications it posts are ignored once each. -1 when the command
    // could not be run (then nothing is posted).
    NResult enableScreenSharingAsRoot();
    // Runs a shell command line as root ("/bin/sh -c" with the line as one
    // argument). 0, or -1 when the rights or the launch failed.
    NResult runAsRoot(NString* command);
    // Makes sure the kept authorization holds the administrator right.
    NResult acquireAdminRights();

    // The cached state: changed only by the service notification.
    bool cachedServiceEnabled() const { return m_serviceEnabled; }
    bool ignoresNextServiceNotification() const { return m_ignoreNextService; }
    bool ignoresNextSecurityNotification() const { return m_ignoreNextSecurity; }
    bool hasAuthorization() const { return m_authorization != 0; }

    // Called after the cached state changed. Owners add to them directly.
    NSelectorList<void()> m_serviceListeners;
    // Kept, never called.
    NSelectorList<void()> m_securityListeners;

private:
    static void serviceStateChanged(vmac::DistributedNotifications* center, const void* observer, const char* name,
        NDictionary* userInfo);
    static void securityChanged(vmac::DistributedNotifications* center, const void* observer, const char* name,
        NDictionary* userInfo);
    void onServiceState();
    void onSecurity();
    void postStateNotifications(bool state);
    void freeAuthorization();

    uint64_t m_authorization = 0;
    bool m_serviceEnabled = false;
    bool m_ignoreNextService = false;
    bool m_ignoreNextSecurity = false;
    NSmartPtr<vmac::DistributedNotifications> m_center;
};
