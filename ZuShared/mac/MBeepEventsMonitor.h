#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"

using NBeepEventsListeners = NSelectorList<void()>;

// Turns the system beep into calls of its listeners while started. Made anew
// by the class factory for every request ("MBeepEventsMonitor"). The owner
// fills the list before start().
class MBeepEventsMonitor : public MObject {
    N_INTERFACE(MBeepEventsMonitor, MObject)
public:
    virtual void start() = 0;
    virtual void stop() = 0;

    NBeepEventsListeners beepListeners;
};
