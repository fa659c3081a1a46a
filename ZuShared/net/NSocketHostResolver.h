#pragma once

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"

class NSocketAddress;
class NSocketHostResolver;
class NString;
class NThread;

// Called with (resolver, address, the address's host name or null), on the
// resolver's thread.
using NSocketHostResolverListeners = NSelectorList<void(NSmartPtr<NSocketHostResolver>, NSmartPtr<NSocketAddress>, NSmartPtr<NString>)>;

// An address back to a host name, on a short-lived registered thread
// "NSocketAddressResolver" of its own. Serves the one address it was made
// with; listeners are added before start(). cancel() keeps the listeners from
// being called; the lookup itself runs to its end. Members are guarded by the
// resolver's mutex, which is never held during the lookup or a listener.
class NSocketHostResolver : public NObject {
    N_CLASS(NSocketHostResolver, NObject)
public:
    ~NSocketHostResolver() override;

    NSocketHostResolverListeners& listeners() { return m_listeners; }
    // The host name of the address on the calling thread, or null.
    virtual void hostNameForAddress(NSocketAddress* address, NSmartPtr<NString>& out) = 0;
    // Starts the lookup unless one runs; the answer goes to the listeners.
    void start();
    void cancel();

protected:
    explicit NSocketHostResolver(NSocketAddress* address);

private:
    void threadBody();

    NMutexInlineRec m_mutex;
    NSmartPtr<NSocketAddress> m_address;
    NSmartPtr<NThread> m_thread;
    bool m_cancelled = false;
    bool m_targetsRetained = false;
    NSocketHostResolverListeners m_listeners;
};

// The host resolver over getnameinfo (a name is required: a numeric answer
// is none).
class NSocketHostResolverPosix : public NSocketHostResolver {
    N_CLASS(NSocketHostResolverPosix, NSocketHostResolver)
public:
    explicit NSocketHostResolverPosix(NSocketAddress* address);
    ~NSocketHostResolverPosix() override;

    static void create(NSocketAddress* address, NSmartPtr<NSocketHostResolverPosix>& out);
    void hostNameForAddress(NSocketAddress* address, NSmartPtr<NString>& out) override;
};
