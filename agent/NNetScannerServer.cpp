#include "agent/NNetScannerServer.h"

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/text/NString.h"
#include "agent/NNetScannerService.h"

#define kModule "NNetScannerServer"

NNetScannerServer::NNetScannerServer(NString* host)
{
    NMutableArray::create(m_services);
    NSmartPtr<NSocketAddressPosix> address;
    if (host)
        NSocketAddressPosix::createWithString(host, address);
    if (address && address->type() != kNSocketAddressTypeNone) {
        NMutableArray::withObject(address.get(), m_addresses);
        return;
    }
    m_name = host;
}

NNetScannerServer::NNetScannerServer(NSocketAddress* address)
{
    NMutableArray::create(m_services);
    if (address)
        NMutableArray::withObject(address, m_addresses);
}

NNetScannerServer::NNetScannerServer(NArray* addresses)
{
    NMutableArray::create(m_services);
    if (addresses)
        NMutableArray::withArray(addresses, m_addresses);
}

NNetScannerServer::~NNetScannerServer() = default;

void NNetScannerServer::reset()
{
    NMutexLocker lock(m_mutex);
    m_scanReady = 0;
    m_scanReady2 = 0;
    m_counter1 = 0;
    m_counter2 = 0;
    m_counter1Time = 0;
    m_flag = false;
    m_waitForAddress = 1;
}

void NNetScannerServer::name(NSmartPtr<NString>& out)
{
    NMutexLocker lock(m_mutex);
    out = m_name;
}

void NNetScannerServer::setName(NString* name)
{
    NMutexLocker lock(m_mutex);
    m_name = name;
}

void NNetScannerServer::displayName(NSmartPtr<NString>& out)
{
    NMutexLocker lock(m_mutex);
    out = m_name;
    if (out)
        return;
    NSmartPtr<NSocketAddress> first;
    firstAddress(first);
    if (first)
        first->stringValue(out);
}

void NNetScannerServer::addresses(NSmartPtr<NMutableArray>& out)
{
    NMutexLocker lock(m_mutex);
    out = m_addresses;
}

void NNetScannerServer::firstAddress(NSmartPtr<NSocketAddress>& out)
{
    NMutexLocker lock(m_mutex);
    out = nullptr;
    if (m_addresses && m_addresses->count() > 0)
        out = NCast<NSocketAddress>(m_addresses->objectAtIndexNoRetain(0));
}

void NNetScannerServer::addAddress(NSocketAddress* address)
{
    if (!address)
        return;
    NMutexLocker lock(m_mutex);
    if (!m_addresses)
        NMutableArray::create(m_addresses);
    m_addresses->addObject(address);
}

void NNetScannerServer::setAddresses(NArray* addresses)
{
    NMutexLocker lock(m_mutex);
    m_addresses = nullptr;
    if (addresses)
        NMutableArray::withArray(addresses, m_addresses);
}

void NNetScannerServer::addService(NNetScannerService* service)
{
    if (!service)
        return;
    NMutexLocker lock(m_mutex);
    m_services->addObject(service);
}

void NNetScannerServer::addServices(NArray* services)
{
    NMutexLocker lock(m_mutex);
    for (uint64_t i = 0; services && i < services->count(); ++i) {
        if (NCast<NNetScannerService>(services->objectAtIndexNoRetain(i)))
            m_services->addObject(services->objectAtIndexNoRetain(i));
    }
}

void NNetScannerServer::serviceOfType(int32_t type, NSmartPtr<NNetScannerService>& out)
{
    NMutexLocker lock(m_mutex);
    out = nullptr;
    for (uint64_t i = 0; i < m_services->count(); ++i) {
        auto* service = static_cast<NNetScannerService*>(m_services->objectAtIndexNoRetain(i));
        if (service->type() == type) {
            out = service;
            return;
        }
    }
}

void NNetScannerServer::serviceOfTypeAndPort(int32_t type, int64_t port, NSmartPtr<NNetScannerService>& out)
{
    NMutexLocker lock(m_mutex);
    out = nullptr;
    for (uint64_t i = 0; i < m_services->count(); ++i) {
        auto* service = static_cast<NNetScannerService*>(m_services->objectAtIndexNoRetain(i));
        if (service->type() == type && service->port() == port) {
            out = service;
            return;
        }
    }
}

void NNetScannerServer::removeServiceOfType(int32_t type)
{
    NMutexLocker lock(m_mutex);
    for (uint64_t i = 0; i < m_services->count(); ++i) {
        if (static_cast<NNetScannerService*>(m_services->objectAtIndexNoRetain(i))->type() == type) {
            m_services->removeObjectAtIndex(i);
            return;
        }
    }
}

void NNetScannerServer::removeService(NNetScannerService* service)
{
    NMutexLocker lock(m_mutex);
    for (uint64_t i = 0; i < m_services->count(); ++i) {
        if (m_services->objectAtIndexNoRetain(i) == service) {
            m_services->removeObjectAtIndex(i);
            return;
        }
    }
}

bool NNetScannerServer::mergeService(NNetScannerService* service, bool replace)
{
    if (!service)
        return false;
    NMutexLocker lock(m_mutex);
    for (uint64_t i = 0; i < m_services->count(); ++i) {
        auto* existing = static_cast<NNetScannerService*>(m_services->objectAtIndexNoRetain(i));
        if (existing->type() != service->type() || existing->port() != service->port())
            continue;
        auto* rfb = NCast<NNetScannerServiceRFB>(existing);
        if (replace || (rfb && rfb->majorVersion() == 0)) {
            m_services->replaceObjectAtIndex(i, service);
            return true;
        }
        return false;
    }
    m_services->addObject(service);
    return true;
}

void NNetScannerServer::userInfo(NSmartPtr<NObject>& out)
{
    NMutexLocker lock(m_mutex);
    out = m_userInfo;
}

void NNetScannerServer::setUserInfo(NObject* info)
{
    NMutexLocker lock(m_mutex);
    m_userInfo = info;
}

void NNetScannerServer::markScanReady()
{
    NMutexLocker lock(m_mutex);
    m_scanReady = 1;
}

void NNetScannerServer::markScanReady2()
{
    NMutexLocker lock(m_mutex);
    m_scanReady2 = 1;
}

void NNetScannerServer::setWaitForAddress(bool wait)
{
    NMutexLocker lock(m_mutex);
    m_waitForAddress = wait ? 1 : 0;
}

bool NNetScannerServer::scanReady()
{
    NMutexLocker lock(m_mutex);
    return m_scanReady != 0;
}

bool NNetScannerServer::scanReady2()
{
    NMutexLocker lock(m_mutex);
    return m_scanReady2 != 0;
}

bool NNetScannerServer::waitForAddress()
{
    NMutexLocker lock(m_mutex);
    return m_waitForAddress != 0;
}

void NNetScannerServer::incrementCounter1(double now)
{
    NMutexLocker lock(m_mutex);
    ++m_counter1;
    m_counter1Time = now;
}

void NNetScannerServer::incrementCounter2()
{
    NMutexLocker lock(m_mutex);
    ++m_counter2;
}

int64_t NNetScannerServer::counter1()
{
    NMutexLocker lock(m_mutex);
    return m_counter1;
}

int64_t NNetScannerServer::counter2()
{
    NMutexLocker lock(m_mutex);
    return m_counter2;
}

double NNetScannerServer::counter1Time()
{
    NMutexLocker lock(m_mutex);
    return m_counter1Time;
}

void NNetScannerServer::setFlag(bool flag)
{
    NMutexLocker lock(m_mutex);
    m_flag = flag;
}

bool NNetScannerServer::flag()
{
    NMutexLocker lock(m_mutex);
    return m_flag;
}

void NNetScannerServer::object1(NSmartPtr<NObject>& out)
{
    NMutexLocker lock(m_mutex);
    out = m_object1;
}

void NNetScannerServer::setObject1(NObject* object)
{
    NMutexLocker lock(m_mutex);
    m_object1 = object;
}

void NNetScannerServer::object2(NSmartPtr<NObject>& out)
{
    NMutexLocker lock(m_mutex);
    out = m_object2;
}

void NNetScannerServer::setObject2(NObject* object)
{
    NMutexLocker lock(m_mutex);
    m_object2 = object;
}

void NNetScannerServer::description(NSmartPtr<NString>& out)
{
    NMutexLocker lock(m_mutex);
    std::string text = "NNetScannerServer ";
    if (m_name)
        text += m_name->stdString();
    if (m_addresses && m_addresses->count() > 0) {
        NSmartPtr<NString> list;
        m_addresses->description(list);
        text += "[a " + (list ? list->stdString() : std::string()) + "]";
    }
    for (uint64_t i = 0; i < m_services->count(); ++i) {
        NSmartPtr<NString> service;
        m_services->objectAtIndexNoRetain(i)->description(service);
        text += " SVC " + (service ? service->stdString() : std::string()) + ";";
    }
    NString::withStdString(text, kNStringEncodingUTF8, out);
}
