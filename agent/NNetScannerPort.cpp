#include "agent/NNetScannerPort.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketAddressResolver.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NThread.h"
#include "agent/NNetScannerServer.h"
#include "agent/NNetScannerService.h"

#define kModule "NNetScannerPort"

namespace {

constexpr double kScannerIdleSleep = 0.01;

} // namespace

NNetScannerIPRange::NNetScannerIPRange() = default;

NNetScannerIPRange::~NNetScannerIPRange() = default;

void NNetScannerIPRange::setServers(NArray* servers)
{
    NMutexLocker lock(m_mutex);
    m_servers = servers;
}

bool NNetScannerIPRange::isAvailable()
{
    return true;
}

NNetScannerPort::NNetScannerPort(bool continuous)
    : m_continuous(continuous ? 1 : 0)
{
}

NNetScannerPort::~NNetScannerPort()
{
    cancelResolvers();
}

void NNetScannerPort::setClockForTesting(Clock clock)
{
    NMutexLocker lock(m_mutex);
    m_clock = std::move(clock);
}

bool NNetScannerPort::hasThreadForTesting()
{
    NMutexLocker lock(m_mutex);
    return m_thread != nullptr;
}

double NNetScannerPort::now() const
{
    return m_clock ? m_clock() : NDate::absoluteNow();
}

void NNetScannerPort::start()
{
    NMutexLocker lock(m_mutex);
    if (m_thread)
        return;
    NThread::create(NSelectorWithTarget::create(this, &NNetScannerPort::scanThread), "NNetScannerPort", true,
        m_thread);
    if (m_thread)
        m_thread->start();
}

void NNetScannerPort::stop()
{
    m_mutex.lock();
    if (!m_thread) {
        m_mutex.unlock();
        return;
    }
    NSmartPtr<NThread> thread = m_thread;
    thread->cancel();
    NSmartPtr<NThread> current;
    NThread::currentThread(current);
    if (current.get() != thread.get()) {
        // Unlocked while waiting: the scan thread takes this mutex to finish
        // its pass.
        m_mutex.unlock();
        thread->join();
        m_mutex.lock();
    }
    m_thread = nullptr;
    m_mutex.unlock();
}

void NNetScannerPort::requestCancel()
{
    NMutexLocker lock(m_mutex);
    m_cancelRequested = 1;
}

void NNetScannerPort::serverForAddress(NSocketAddress* address, NSmartPtr<NNetScannerServer>& out)
{
    NMutexLocker lock(m_mutex);
    out = nullptr;
    for (uint64_t i = 0; m_servers && i < m_servers->count(); ++i) {
        auto* server = NCast<NNetScannerServer>(m_servers->objectAtIndexNoRetain(i));
        if (!server)
            continue;
        NSmartPtr<NSocketAddress> first;
        server->firstAddress(first);
        if (first && NIsEqual(first.get(), address)) {
            out = server;
            return;
        }
    }
}

void NNetScannerPort::resolveNames()
{
    for (uint64_t i = 0; m_servers && i < m_servers->count(); ++i) {
        auto* server = NCast<NNetScannerServer>(m_servers->objectAtIndexNoRetain(i));
        if (!server)
            continue;
        NSmartPtr<NSocketAddress> first;
        server->firstAddress(first);
        NSmartPtr<NString> name;
        server->name(name);
        if (first || !name)
            continue;
        NSmartPtr<NSocketAddressResolverPosix> resolver;
        NSocketAddressResolverPosix::create(resolver);
        if (!resolver)
            continue;
        resolver->listeners().add(this, &NNetScannerPort::onResolved);
        m_resolvers.emplace_back(resolver.get(), server);
        resolver->resolveAsync(name);
    }
}

void NNetScannerPort::onResolved(NSmartPtr<NSocketAddressResolver> resolver, NSmartPtr<NString> host,
    NSmartPtr<NArray> addresses)
{
    NMutexLocker lock(m_mutex);
    for (auto& entry : m_resolvers) {
        if (entry.first.get() != resolver.get())
            continue;
        if (addresses && addresses->count() > 0)
            entry.second->setAddresses(addresses);
        else
            NLog(kModule, this, 3, "no address for %N", host.get());
    }
}

void NNetScannerPort::cancelResolvers()
{
    std::vector<std::pair<NSmartPtr<NSocketAddressResolver>, NSmartPtr<NNetScannerServer>>> resolvers;
    {
        NMutexLocker lock(m_mutex);
        resolvers.swap(m_resolvers);
    }
    for (auto& entry : resolvers)
        entry.first->cancel();
}

void NNetScannerPort::startConnect(NSocketAddress* address, NNetScannerService* service, int32_t& connecting,
    double current, bool& progress)
{
    NSmartPtr<NSocketEndpoint> endpoint;
    NSocketEndpoint::create(address, service->port(), endpoint);
    NSmartPtr<NSocket> socket;
    if (endpoint)
        NSocket::create(address->type(), kNSocketKindTCP, socket);
    NResult result = socket ? socket->connect(endpoint) : NResult { kNResultFail };
    if (result.m_code == kNResultSocketInProgress || result.m_code == 0) {
        // A loopback connect may succeed at once: that is a connection,
        // picked up as such in the next pass's writability check.
        service->setSocket(socket);
        ++connecting;
        service->setState(kNNetScannerServiceConnecting);
        service->setLastActivity(current);
        progress = true;
        return;
    }
    if (socket)
        socket->close();
    service->setState(kNNetScannerServiceDone);
}

void NNetScannerPort::handleService(NNetScannerServer* server, NSocketAddress* address, NNetScannerService* service,
    int32_t& connecting, double current, bool& busy, bool& progress)
{
    switch (service->state()) {
    case kNNetScannerServiceIdle:
        busy = true;
        if (connecting < m_maxConnecting)
            startConnect(address, service, connecting, current, progress);
        return;
    case kNNetScannerServiceConnecting: {
        busy = true;
        NResult result = service->socket()->pollWriteWithTimeout(0);
        if (result.m_code == kNResultSocketInProgress) {
            if (current - service->lastActivity() > m_timeout) {
                service->setState(kNNetScannerServiceDone);
                service->setSocket(nullptr);
                --connecting;
            }
            return;
        }
        if (result.m_code < 0) {
            service->setState(kNNetScannerServiceDone);
            service->setSocket(nullptr);
            --connecting;
            progress = true;
            return;
        }
        service->setState(kNNetScannerServiceConnected);
        service->setLastActivity(current);
        progress = service->step(m_timeout);
        return;
    }
    case kNNetScannerServiceConnected:
    case kNNetScannerServiceSending:
    case kNNetScannerServiceReading:
        busy = true;
        progress = service->step(m_timeout);
        return;
    case kNNetScannerServiceProbed:
        busy = true;
        progress = true;
        if (service->valid()) {
            NSmartPtr<NNetScannerServer> held(server);
            m_mutex.unlock();
            serverFoundList.invoke(NSmartPtr<NNetScannerIPRange>(this), held);
            m_mutex.lock();
        }
        service->setState(kNNetScannerServiceDone);
        service->setSocket(nullptr);
        --connecting;
        return;
    default:
        return;
    }
}

void NNetScannerPort::runPass(int32_t& connecting, double passStart, double runStart, bool& busy, bool& progress)
{
    NSmartPtr<NArray> servers = m_servers;
    for (uint64_t i = 0; servers && i < servers->count(); ++i) {
        auto* server = NCast<NNetScannerServer>(servers->objectAtIndexNoRetain(i));
        if (!server)
            continue;
        if (m_continuous) {
            if (!m_cancelRequested)
                busy = true;
            if (!server->scanReady() && !server->scanReady2())
                continue;
        }
        NSmartPtr<NSocketAddress> address;
        server->firstAddress(address);
        if (!address) {
            // A name that does not resolve holds the scan open only until the
            // time-out, not for ever.
            if (server->waitForAddress() && passStart - runStart <= m_timeout)
                busy = true;
            continue;
        }
        NMutableArray* services = server->services();
        for (uint64_t j = 0; services && j < services->count(); ++j) {
            auto* service = NCast<NNetScannerService>(services->objectAtIndexNoRetain(j));
            if (!service)
                continue;
            NSmartPtr<NNetScannerService> held(service);
            service->setClock([this] { return now(); });
            handleService(server, address.get(), service, connecting, passStart, busy, progress);
        }
    }
}

void NNetScannerPort::endUnfinished()
{
    // A scan stopped midway leaves no connection open; its unfinished probes
    // start afresh in the next scan.
    for (uint64_t i = 0; m_servers && i < m_servers->count(); ++i) {
        auto* server = NCast<NNetScannerServer>(m_servers->objectAtIndexNoRetain(i));
        NMutableArray* services = server ? server->services() : nullptr;
        for (uint64_t j = 0; services && j < services->count(); ++j) {
            auto* service = NCast<NNetScannerService>(services->objectAtIndexNoRetain(j));
            if (!service || service->state() == kNNetScannerServiceIdle || service->state() == kNNetScannerServiceDone)
                continue;
            service->setSocket(nullptr);
            service->setState(kNNetScannerServiceIdle);
        }
    }
}

void NNetScannerPort::scanThread()
{
    NSmartPtr<NNetScannerPort> protectedThis(this);
    m_mutex.lock();
    m_cancelRequested = 0;
    resolveNames();
    int32_t connecting = 0;
    double runStart = now();
    bool complete = false;
    while (!NThread::isCurrentThreadCancelled()) {
        bool busy = false;
        bool progress = false;
        runPass(connecting, now(), runStart, busy, progress);
        if (NThread::isCurrentThreadCancelled())
            break;
        if (!busy && !progress) {
            complete = true;
            break;
        }
        if (progress)
            continue;
        m_mutex.unlock();
        NThread::sleep(kScannerIdleSleep);
        m_mutex.lock();
    }
    if (!complete)
        endUnfinished();
    m_mutex.unlock();
    cancelResolvers();
    if (complete && !finishedList.isEmpty())
        finishedList.invoke(NSmartPtr<NNetScannerIPRange>(this));
}
