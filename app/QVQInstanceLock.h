#pragma once

#include <string>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"

class NString;

// The lock that lets one instance of the application run per user: an
// exclusive flock on a file ($XDG_RUNTIME_DIR/<identifier>.lock, or the
// settings folder's when that variable is unset). The kernel takes the lock
// atomically and drops it when the process ends however it ends, so two
// instances started together cannot both win and a crashed one leaves
// nothing stale behind. The descriptor is close-on-exec: programs the
// application starts do not inherit the lock.
//
// Main thread only.
class QVQInstanceLock : public NObject {
    N_CLASS(QVQInstanceLock, NObject)
public:
    enum class Outcome : uint8_t {
        Acquired,
        HeldElsewhere,
        // The file could not be made or opened: nobody can tell whether
        // another instance runs.
        Unavailable,
    };

    QVQInstanceLock();
    ~QVQInstanceLock() override;

    // Where the application with this identifier keeps its lock: an absolute
    // $XDG_RUNTIME_DIR, else the folder of the settings store. Empty when
    // neither is known.
    static std::string defaultPath(NString* identifier);

    // Takes the lock at `path` without waiting, making missing parent
    // folders (owner-only). A lock already held by this object is kept.
    Outcome acquire(const std::string& path);
    bool isHeld() const { return m_fd >= 0; }
    // Gives the lock back (the file stays).
    void release();

private:
    int m_fd = -1;
};
