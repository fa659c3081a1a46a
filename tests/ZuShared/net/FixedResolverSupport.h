#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/net/NSocketAddressResolver.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NRunLoop.h"

// Makes every run loop's asynchronous resolve answer a fixed list of
// addresses, on a resolver thread as the real one does, while an
// NFixedResolveScope lives: a name with several addresses of both families
// without the network or the hosts file.
namespace fixedresolve {

inline std::vector<std::string>& answer()
{
    static std::vector<std::string> addresses;
    return addresses;
}

class FixedResolver final : public NSocketAddressResolver {
    N_CLASS(FixedResolver, NSocketAddressResolver)
public:
    void resolveNow(NString*, NSmartPtr<NArray>& out) override
    {
        NSmartPtr<NMutableArray> addresses;
        NMutableArray::create(addresses);
        for (const std::string& text : answer()) {
            NSmartPtr<NString> string;
            NString::withCString(text.c_str(), string);
            NSmartPtr<NSocketAddressPosix> address;
            NSocketAddressPosix::createWithString(string, address);
            if (address)
                addresses->addObject(address);
        }
        out = addresses.get();
    }
};

class FixedRelay final : public NObject {
    N_CLASS(FixedRelay, NObject)
public:
    explicit FixedRelay(NSmartPtr<NRunLoopResolveCompletion> completion)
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

inline NResult start(NString* host, NSmartPtr<NRunLoopResolveCompletion> completion, NSmartPtr<NObject>& out)
{
    NSmartPtr<FixedResolver> resolver = NMakeObject<FixedResolver>();
    NSmartPtr<FixedRelay> relay = NMakeObject<FixedRelay>(std::move(completion));
    resolver->listeners().add(relay.get(), &FixedRelay::resolved);
    resolver->resolveAsync(host);
    out = resolver.get();
    return NResult { kNResultOK };
}

class Scope {
public:
    explicit Scope(std::vector<std::string> addresses)
    {
        answer() = std::move(addresses);
        m_previous = NRunLoopSetResolveStarter(&start);
    }
    ~Scope() { NRunLoopSetResolveStarter(m_previous); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    NRunLoopResolveStarter m_previous;
};

} // namespace fixedresolve
