#include "ZuShared/net/NSocketAddressResolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <string>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NRunLoop.h"
#include "ZuShared/thread/NThread.h"

#define kModule "NSocketAddressResolver"

namespace {

// The system's default lookup: IPv4-mapped answers where only IPv6 is asked
// for, and only the families the machine has addresses of.
constexpr int kResolverFlags = AI_V4MAPPED | AI_ADDRCONFIG;

void resolverTrimmed(NString* host, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!host)
        return;
    NSmartPtr<NMutableString> trimmed;
    host->stringByTrimmingWhitespace(trimmed);
    out = trimmed.get();
}

// The host as the bytes getaddrinfo reads; false when it cannot be one (a
// zero character would make the system resolve a shorter name).
bool resolverHostBytes(NString* host, std::string& out)
{
    return NSocketTextForSystem(host, out) && !out.empty();
}

struct ResolverAddressList {
    addrinfo* head = nullptr;
    ~ResolverAddressList()
    {
        if (head)
            freeaddrinfo(head);
    }
};

int resolverLookup(NString* host, const std::string& name, ResolverAddressList& list)
{
    addrinfo hints {};
    hints.ai_flags = kResolverFlags;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int error = getaddrinfo(name.c_str(), nullptr, &hints, &list.head);
    if (error)
        NLog(kModule, nullptr, 3, "getaddrinfo %N error: %s", host, gai_strerror(error));
    return error;
}

std::atomic<NSocketAddressResolverPosix::Lookup> gResolverLookup { nullptr };

// True when a lookup stands in for the system; `out` is then its answer, or
// null when the name does not resolve.
bool resolverAnsweredByLookup(const std::string& name, NSmartPtr<NArray>& out)
{
    NSocketAddressResolverPosix::Lookup lookup = gResolverLookup.load();
    if (!lookup)
        return false;
    NSmartPtr<NArray> answer;
    lookup(name, answer);
    out = nullptr;
    if (answer && answer->count())
        out = answer;
    return true;
}

void resolverAddressFrom(const addrinfo* entry, NSmartPtr<NSocketAddressPosix>& out)
{
    out = nullptr;
    if (!entry->ai_addr || (entry->ai_family != AF_INET && entry->ai_family != AF_INET6))
        return;
    NSocketAddressPosix::createFromSockaddr(entry->ai_addr, entry->ai_addrlen, nullptr, out);
}

// Hands the run loop's completion the answer of a resolver that the loop
// started. The resolver keeps this relay (its listener's target) alive until
// its thread has ended; the relay keeps the completion.
class NSocketAddressResolverRelay final : public NObject {
    N_CLASS(NSocketAddressResolverRelay, NObject)
public:
    explicit NSocketAddressResolverRelay(NSmartPtr<NRunLoopResolveCompletion> completion)
        : m_completion(std::move(completion))
    {
    }

    void resolved(NSmartPtr<NSocketAddressResolver> resolver, NSmartPtr<NString> host, NSmartPtr<NArray> addresses)
    {
        m_completion->retainTarget();
        m_completion->invoke(resolver.get(), host, addresses);
        m_completion->releaseTarget();
    }

private:
    NSmartPtr<NRunLoopResolveCompletion> m_completion;
};

NResult resolverStartForRunLoop(NString* host, NSmartPtr<NRunLoopResolveCompletion> completion, NSmartPtr<NObject>& out)
{
    out = nullptr;
    if (!host || !completion)
        return NResult { kNResultInvalidArguments };
    NSmartPtr<NSocketAddressResolverPosix> resolver;
    NSocketAddressResolverPosix::create(resolver);
    NSmartPtr<NSocketAddressResolverRelay> relay = NMakeObject<NSocketAddressResolverRelay>(std::move(completion));
    resolver->listeners().add(relay.get(), &NSocketAddressResolverRelay::resolved);
    resolver->resolveAsync(host);
    out = resolver.get();
    return NResult { kNResultOK };
}

// Installs this layer's resolver as every run loop's, before main().
const bool gResolverInstalled = (NRunLoopSetResolveStarter(&resolverStartForRunLoop), true);

} // namespace

NSocketAddressResolver::NSocketAddressResolver()
    : m_condition(NMakeObject<NCondition>())
{
}

NSocketAddressResolver::~NSocketAddressResolver()
{
    if (m_targetsRetained) {
        for (uint64_t i = 0; i < m_listeners.count(); ++i)
            m_listeners.at(i)->releaseTarget();
    }
}

uint64_t NSocketAddressResolver::request(NString* host)
{
    NSmartPtr<NString> trimmed;
    resolverTrimmed(host, trimmed);
    NSmartPtr<NThread> thread;
    uint64_t number;
    {
        NMutexLocker locker(m_mutex);
        if (m_cancelled)
            return 0;
        m_host = trimmed;
        number = ++m_requested;
        if (m_running)
            return number;
        m_running = true;
        // Held for the thread: a listener's owner may let go of it while the
        // resolution runs.
        for (uint64_t i = 0; i < m_listeners.count(); ++i)
            m_listeners.at(i)->retainTarget();
        m_targetsRetained = true;
        NThread::create(NSelectorWithTarget::create(this, &NSocketAddressResolver::threadBody), "NSocketAddressResolver",
            true, thread);
        m_thread = thread;
    }
    // Started without the lock: starting registers the thread with the class
    // factory, whose termination reaches into threads the other way round.
    thread->start();
    return number;
}

void NSocketAddressResolver::threadBody()
{
    NMutexLocker locker(m_mutex);
    while (!m_cancelled && m_answered < m_requested) {
        uint64_t serving = m_requested;
        NSmartPtr<NString> host = m_host;
        locker.unlock();
        NSmartPtr<NArray> addresses;
        resolveNow(host, addresses);
        locker.relock();
        m_result = addresses;
        m_answered = serving;
        if (!m_cancelled && !m_listeners.isEmpty()) {
            locker.unlock();
            m_listeners.invoke(this, host, addresses);
            locker.relock();
        }
        m_condition->broadcast();
    }
    m_running = false;
    m_thread = nullptr;
    bool release = m_targetsRetained;
    m_targetsRetained = false;
    m_condition->broadcast();
    locker.unlock();
    // Without the lock: letting go of a listener's owner may destroy it, and
    // its destructor may cancel this resolver.
    if (release) {
        for (uint64_t i = 0; i < m_listeners.count(); ++i)
            m_listeners.at(i)->releaseTarget();
    }
}

void NSocketAddressResolver::resolveAndWait(NString* host, NSmartPtr<NArray>& out)
{
    out = nullptr;
    uint64_t mine = request(host);
    if (!mine)
        return;
    NMutexLocker locker(m_mutex);
    while (!m_cancelled && m_answered < mine)
        m_condition->waitWithTimeout(m_mutex, -1);
    // A later request for another host may have been served in place of
    // this one: its addresses are not this host's.
    if (!m_cancelled && m_answered == mine)
        out = m_result;
}

void NSocketAddressResolver::resolveAsync(NString* host)
{
    uint64_t number = request(host);
    (void)number;
}

void NSocketAddressResolver::cancel()
{
    NMutexLocker locker(m_mutex);
    m_cancelled = true;
    m_condition->broadcast();
}

bool NSocketAddressResolver::isCancelled()
{
    NMutexLocker locker(m_mutex);
    return m_cancelled;
}

void NSocketAddressResolver::result(NSmartPtr<NArray>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_result;
}

void NSocketAddressResolver::addressFromHostTable(NString* host, NDictionary* table, NSmartPtr<NSocketAddress>& out)
{
    out = nullptr;
    NSmartPtr<NString> trimmed;
    resolverTrimmed(host, trimmed);
    if (!trimmed || !table)
        return;
    NSmartPtr<NArray> entries;
    table->getArray(trimmed, entries);
    if (!entries || entries->count() == 0)
        return;
    NString* first = NCast<NString>(entries->objectAtIndexNoRetain(0));
    NSmartPtr<NSocketAddressPosix> address;
    NSocketAddressPosix::createWithString(first, address);
    out = address.get();
}

NSocketAddressResolverPosix::NSocketAddressResolverPosix() = default;

NSocketAddressResolverPosix::~NSocketAddressResolverPosix() = default;

void NSocketAddressResolverPosix::create(NSmartPtr<NSocketAddressResolverPosix>& out)
{
    out = NMakeObject<NSocketAddressResolverPosix>();
}

void NSocketAddressResolverPosix::resolveNow(NString* host, NSmartPtr<NArray>& out)
{
    out = nullptr;
    std::string name;
    if (!resolverHostBytes(host, name))
        return;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    if (resolverAnsweredByLookup(name, out))
        return;
    ResolverAddressList list;
    if (resolverLookup(host, name, list))
        return;
    NSmartPtr<NMutableArray> addresses;
    NMutableArray::create(addresses);
    for (const addrinfo* entry = list.head; entry; entry = entry->ai_next) {
        NSmartPtr<NSocketAddressPosix> address;
        resolverAddressFrom(entry, address);
        if (address)
            addresses->addObject(address);
    }
    if (addresses->count())
        out = addresses.get();
}

void NSocketAddressResolverPosix::resolveFirst(NString* host, NSmartPtr<NSocketAddress>& out)
{
    out = nullptr;
    std::string name;
    if (!resolverHostBytes(host, name))
        return;
    NSmartPtr<NArray> answer;
    if (resolverAnsweredByLookup(name, answer)) {
        if (answer)
            out = NCast<NSocketAddress>(answer->objectAtIndexNoRetain(0));
        return;
    }
    ResolverAddressList list;
    if (resolverLookup(host, name, list))
        return;
    for (const addrinfo* entry = list.head; entry; entry = entry->ai_next) {
        NSmartPtr<NSocketAddressPosix> address;
        resolverAddressFrom(entry, address);
        if (address) {
            out = address.get();
            return;
        }
    }
}

NSocketAddressResolverPosix::Lookup NSocketAddressResolverPosix::setLookupForTesting(Lookup lookup)
{
    return gResolverLookup.exchange(lookup);
}
