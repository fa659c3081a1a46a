#include "ZuShared/net/NSocketHostResolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include "ZuShared/collections/NData.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NThread.h"

#define kModule "NSocketHostResolver"

NSocketHostResolver::NSocketHostResolver(NSocketAddress* address)
    : m_address(address)
{
}

NSocketHostResolver::~NSocketHostResolver()
{
    if (m_targetsRetained) {
        for (uint64_t i = 0; i < m_listeners.count(); ++i)
            m_listeners.at(i)->releaseTarget();
    }
}

void NSocketHostResolver::start()
{
    NSmartPtr<NThread> thread;
    {
        NMutexLocker locker(m_mutex);
        if (m_thread || m_cancelled)
            return;
        for (uint64_t i = 0; i < m_listeners.count(); ++i)
            m_listeners.at(i)->retainTarget();
        m_targetsRetained = true;
        NThread::create(NSelectorWithTarget::create(this, &NSocketHostResolver::threadBody), "NSocketAddressResolver", true,
            thread);
        m_thread = thread;
    }
    thread->start();
}

void NSocketHostResolver::cancel()
{
    NMutexLocker locker(m_mutex);
    m_cancelled = true;
}

void NSocketHostResolver::threadBody()
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NSocketAddress> address = m_address;
    locker.unlock();
    NSmartPtr<NString> name;
    hostNameForAddress(address, name);
    locker.relock();
    if (!m_cancelled && !m_listeners.isEmpty()) {
        locker.unlock();
        m_listeners.invoke(this, address, name);
        locker.relock();
    }
    bool release = m_targetsRetained;
    m_targetsRetained = false;
    locker.unlock();
    if (release) {
        for (uint64_t i = 0; i < m_listeners.count(); ++i)
            m_listeners.at(i)->releaseTarget();
    }
}

NSocketHostResolverPosix::NSocketHostResolverPosix(NSocketAddress* address)
    : NSocketHostResolver(address)
{
}

NSocketHostResolverPosix::~NSocketHostResolverPosix() = default;

void NSocketHostResolverPosix::create(NSocketAddress* address, NSmartPtr<NSocketHostResolverPosix>& out)
{
    out = NMakeObject<NSocketHostResolverPosix>(address);
}

void NSocketHostResolverPosix::hostNameForAddress(NSocketAddress* address, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!address)
        return;
    NSmartPtr<NData> structure;
    address->sockaddrData(0, structure);
    if (!structure)
        return;
    char host[1025];
    int error = getnameinfo(reinterpret_cast<const sockaddr*>(structure->bytes()), socklen_t(structure->length()), host,
        sizeof host, nullptr, 0, NI_NAMEREQD);
    if (error) {
        NLog(kModule, this, 3, "getnameinfo %N error: %s", address, gai_strerror(error));
        return;
    }
    NString::withCString(host, kNStringEncodingUTF8, out);
    if (!out)
        NString::withCString(host, kNStringEncodingASCII, out);
}
