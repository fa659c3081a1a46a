#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/MCancellable.h"
#include "ZuShared/thread/NSelector.h"

class NArray;
class NDictionary;
class NSocketAddress;
class NString;
class NThread;
class NSocketAddressResolver;

// Called with (resolver, host name, the host's NSocketAddress objects or
// null when the name does not resolve), on the resolver's thread.
using NSocketAddressResolverListeners = NSelectorList<void(NSmartPtr<NSocketAddressResolver>, NSmartPtr<NString>, NSmartPtr<NArray>)>;

// Host names to addresses. Every resolution runs on a short-lived registered
// thread "NSocketAddressResolver" (so that termination joins it), because
// the system's resolver blocks; the caller either waits for it
// (resolveAndWait) or is told through the listeners (resolveAsync), which are
// called on that thread. cancel() is final: a waiting caller returns at once
// with null and no listener is called for a resolution still running (the
// system call itself is not interrupted).
//
// The networking layer installs a resolver built on this class as the run
// loops' own (NRunLoop::addResolve), which brings the answer to the loop's
// thread.
//
// All members are guarded by the resolver's mutex, which is never held while
// the system resolves or a listener runs. Listeners are added before the
// first resolution starts.
class NSocketAddressResolver : public NObject, public MCancellable {
    N_CLASS(NSocketAddressResolver, NObject, MCancellable)
public:
    ~NSocketAddressResolver() override;

    // Completion callbacks; added to before resolveAsync.
    NSocketAddressResolverListeners& listeners() { return m_listeners; }

    // Resolves on the calling thread: the addresses in the order the system
    // gives them (one per address and family, IPv6 and IPv4 only), or null
    // when the name does not resolve or is empty.
    virtual void resolveNow(NString* host, NSmartPtr<NArray>& out) = 0;
    // Resolves the host (white space trimmed) on the resolver's thread and
    // waits for the answer: the addresses, or null when the name does not
    // resolve or the resolver was cancelled. Spurious wake-ups keep waiting.
    virtual void resolveAndWait(NString* host, NSmartPtr<NArray>& out);
    // Stores the host (white space trimmed) and makes sure a resolver thread
    // runs; the answer goes to every listener. A call while a resolution runs
    // is served by the same thread after it.
    virtual void resolveAsync(NString* host);
    void cancel() override;

    bool isCancelled();
    // The last answer, retained (null when nothing resolved).
    void result(NSmartPtr<NArray>& out);

    // The first address of the host (trimmed) in a table whose values are
    // arrays of numeric address strings; null when the host is absent, its
    // array empty, or the entry not a numeric address.
    static void addressFromHostTable(NString* host, NDictionary* table, NSmartPtr<NSocketAddress>& out);

protected:
    NSocketAddressResolver();

private:
    // Queues `host` as the newest request and starts the thread unless it
    // runs; answers the request's number, 0 when nothing was queued.
    uint64_t request(NString* host);
    void threadBody();

    NMutexInlineRec m_mutex;
    NSmartPtr<NCondition> m_condition;
    NSmartPtr<NThread> m_thread;
    NSmartPtr<NString> m_host;
    bool m_cancelled = false;
    bool m_running = false;
    bool m_targetsRetained = false;
    // Requests are numbered; a waiter is done once its number is answered.
    uint64_t m_requested = 0;
    uint64_t m_answered = 0;
    NSmartPtr<NArray> m_result;
    NSocketAddressResolverListeners m_listeners;
};

// The resolver over getaddrinfo.
class NSocketAddressResolverPosix : public NSocketAddressResolver {
    N_CLASS(NSocketAddressResolverPosix, NSocketAddressResolver)
public:
    NSocketAddressResolverPosix();
    ~NSocketAddressResolverPosix() override;

    // A new resolver with no thread yet.
    static void create(NSmartPtr<NSocketAddressResolverPosix>& out);
    // A literal in square brackets ("[::1]", as URLs write it) loses them.
    void resolveNow(NString* host, NSmartPtr<NArray>& out) override;
    // Blocks the calling thread: the first address of the host, or null.
    static void resolveFirst(NString* host, NSmartPtr<NSocketAddress>& out);

    // Answers every lookup of this class (resolveNow, resolveFirst, the run
    // loops' resolves) from `lookup` instead of the system, until it is set
    // back to null; answers the lookup it replaces. For programs that must
    // never send a query: fuzz targets feeding made-up host names. `lookup`
    // gets the name as that call's system lookup would, and leaves `out`
    // null when the name does not resolve.
    using Lookup = void (*)(const std::string& name, NSmartPtr<NArray>& out);
    static Lookup setLookupForTesting(Lookup lookup);
};
