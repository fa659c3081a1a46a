#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"

// Bytes sent and bytes received through a file server so far.
using QVPFileServerStatsEvent = void(int64_t, int64_t);

// A channel module that counts the file bytes it moves: the protocol server
// listens to the totals when it opens the module's channel. Listeners are
// called on the module's thread with the module's mutex held.
class MQVPFileServerStats : public MObject {
    N_INTERFACE(MQVPFileServerStats, MObject)
public:
    virtual void addStatsListener(NSmartPtr<NSelectorBase<QVPFileServerStatsEvent>> callback) = 0;
    virtual void removeStatsListeners(const void* target) = 0;
};
