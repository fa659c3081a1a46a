#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NSelector.h"

class NData;
class NString;
class NBonjourPublication;

// Called with the publication and 0 once it is announced, or a negative
// code when the announcement failed.
using NBonjourPublicationListeners = NSelectorList<void(NBonjourPublication*, NResult)>;

// One service announced on the local network.
class NBonjourPublication : public NObject {
    N_CLASS(NBonjourPublication, NObject)
public:
    ~NBonjourPublication() override;

    // Announces the service; the listeners hear the outcome.
    virtual NResult start() = 0;

    // Filled by the owner before start().
    NBonjourPublicationListeners listeners;

protected:
    NBonjourPublication();
};

// Announces services on the local network (DNS service discovery). An
// implementation registers under "NBonjourPublisher"; none is registered on
// this platform, so the agent announces nothing.
class NBonjourPublisher : public NObject {
    N_CLASS(NBonjourPublisher, NObject)
public:
    ~NBonjourPublisher() override;

    // The first registered implementation that is available on this machine
    // (the others made on the way are let go), or null.
    static void newInstance(NSmartPtr<NBonjourPublisher>& out);

    virtual bool isAvailable() = 0;
    // A publication (not yet started) of a service: its domain, type (such
    // as "_qvp._tcp"), name, flags (0), TCP port and TXT record bytes.
    virtual NResult publish(NString* domain, NString* type, NString* name, uint32_t flags, uint16_t port,
        NData* txtRecord, NSmartPtr<NBonjourPublication>& out)
        = 0;

protected:
    NBonjourPublisher();
};
