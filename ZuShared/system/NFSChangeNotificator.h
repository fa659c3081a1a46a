#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NSelector.h"

class NString;
class NFSChangeNotificator;

// Called with (watcher, path), both retained for the call.
using NFSChangeCallback = NSelectorBase<void(NFSChangeNotificator*, NString*)>;

// Watches one path for writes (to a file, or to a directory's list of
// entries) and calls its listeners on the thread of the run loop it was
// started for. Changes that come faster than the loop turns give one call.
//
// No lock: set it up, start and stop it on that loop's thread.
class NFSChangeNotificator : public NObject {
    N_CLASS(NFSChangeNotificator, NObject)
public:
    ~NFSChangeNotificator() override;

    // Takes effect at the next start.
    virtual void setPath(NString* path);
    virtual NResult start() = 0;
    virtual void stop() = 0;

    template<typename T, typename Method>
    void addListener(T* target, Method method)
    {
        m_listeners.add(target, method);
    }
    void removeListenersForTarget(const void* target) { m_listeners.removeTarget(target); }

protected:
    NSmartPtr<NString> m_path;
    NSelectorList<void(NFSChangeNotificator*, NString*)> m_listeners;
};
