#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/MCancellable.h"
#include "ZuShared/thread/NSelector.h"

// Declarations only: the networking layer defines these classes. It also
// installs the run loop's resolver (NRunLoopSetResolveStarter), which
// NRunLoop::addResolve starts through.

class NArray;
class NString;
class NSocketAddressResolver;

// Called with (resolver, host name, the host's NSocketAddress objects or
// null when the name does not resolve).
using NSocketAddressResolverListeners = NSelectorList<void(NSmartPtr<NSocketAddressResolver>, NSmartPtr<NString>, NSmartPtr<NArray>)>;

// Host names to addresses, on a thread of its own per request.
class NSocketAddressResolver : public NObject, public MCancellable {
    N_CLASS(NSocketAddressResolver, NObject, MCancellable)
public:
    // Completion callbacks; added to before resolveAsync.
    NSocketAddressResolverListeners& listeners();
    // Stores the host (white space trimmed) and, unless a resolution runs,
    // retains every listener's target and starts a registered thread
    // "NSocketAddressResolver" that resolves it, calls every listener and
    // gives the targets back.
    virtual void resolveAsync(NString* host);
    // Final: sets the cancelled flag under the resolver's lock and wakes every
    // thread waiting for it.
    void cancel() override;
};

class NSocketAddressResolverPosix : public NSocketAddressResolver {
    N_CLASS(NSocketAddressResolverPosix, NSocketAddressResolver)
public:
    // A new resolver with no thread yet.
    static void create(NSmartPtr<NSocketAddressResolverPosix>& out);
};
