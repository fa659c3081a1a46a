#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NString;
class NSystemSession;

// Puts the system's remote-management lock screen over the console,
// optionally with a message, and takes it away again, for a technician who
// shuts the person at the Mac out. The process shares one locker, the class
// factory's shared instance of "NScreenLocker".
//
// lock() and unlock() only leave a request; the work runs on a thread of the
// locker's own, so callers never wait for the lock screen. Any thread may
// call.
class NScreenLocker : public NObject {
    N_CLASS(NScreenLocker, NObject)
public:
    ~NScreenLocker() override;

    // The shared locker, retained (null when none is registered).
    static void sharedInstance(NSmartPtr<NScreenLocker>& out);

    // Locks the console for `session` with `message` (may be null). Always 0.
    virtual int32_t lock(NString* message, NSystemSession* session) = 0;
    // Always 0.
    virtual int32_t unlock() = 0;
    // Whether the lock screen holds the console now.
    virtual bool isLocked() = 0;
    // 0.
    virtual int32_t zeroQuery() { return 0; }
    // The identifier of the session given to the last lock(), or null.
    virtual void copyLockedSessionIdentifier(NSmartPtr<NString>& out) = 0;
    // Stops the locker's thread.
    virtual void cancel() = 0;
};

// The screenshot service of the platform, looked up by interface name; this
// system registers none.
class NScreenshotCapture : public NObject {
    N_CLASS(NScreenshotCapture, NObject)
public:
    ~NScreenshotCapture() override;

    // A new instance of the registered implementation, or null.
    static void create(NSmartPtr<NScreenshotCapture>& out);
};
