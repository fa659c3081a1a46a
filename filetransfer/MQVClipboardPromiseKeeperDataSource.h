#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NString;

// Whoever put promises on the local pasteboard through a clipboard provider
// and can fetch their data from the other machine (the clipboard server).
// The provider calls it without its own lock held.
class MQVClipboardPromiseKeeperDataSource : public MObject {
    N_INTERFACE(MQVClipboardPromiseKeeperDataSource, MObject)
public:
    // Fetches the data of one promised type; the data comes back later
    // through the provider's keepPromise. `isLast` tells that no other
    // promised type of the set is still waiting to be asked for.
    virtual NResult keepPromise(NString* type, bool isLast, bool notifyUser) = 0;
    // The promises were withdrawn from the local pasteboard.
    virtual NResult promiseKeepingCancelled() = 0;
};
