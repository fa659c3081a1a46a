#include "ZuShared/http/NHTTPConnectionManager.h"

#include <atomic>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/stream/MStreamSocketInfo.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"

#define kModule "NHTTPConnectionManager"

N_REGISTER_CLASS_NAME(NHTTPConnectionManager);

namespace {

std::atomic<NHTTPConnectionManager::Clock> gPoolClock { nullptr };

} // namespace

NHTTPConnectionEntry::NHTTPConnectionEntry(NHostEndpoint* key, NProxyInfo* proxy, NInputStream* input,
    NOutputStream* output, bool absoluteForm, NHTTPEntrySecurity security)
    : m_key(key)
    , m_proxy(proxy)
    , m_lastUse(NHTTPConnectionManager::now())
    , m_input(input)
    , m_output(output)
    , m_absoluteForm(absoluteForm)
    , m_security(security)
{
}

NHTTPConnectionEntry::~NHTTPConnectionEntry()
{
    m_output = nullptr;
    m_input = nullptr;
}

void NHTTPConnectionEntry::key(NSmartPtr<NHostEndpoint>& out) const
{
    out = m_key;
}

void NHTTPConnectionEntry::proxy(NSmartPtr<NProxyInfo>& out) const
{
    out = m_proxy;
}

void NHTTPConnectionEntry::inputStream(NSmartPtr<NInputStream>& out) const
{
    out = m_input;
}

void NHTTPConnectionEntry::outputStream(NSmartPtr<NOutputStream>& out) const
{
    out = m_output;
}

void NHTTPConnectionEntry::socket(NSmartPtr<NSocket>& out)
{
    out = nullptr;
    MStreamSocketInfo* info = m_input ? NCast<MStreamSocketInfo>(m_input.get()) : nullptr;
    if (info)
        info->socket(out);
}

void NHTTPConnectionEntry::touch()
{
    m_lastUse = NHTTPConnectionManager::now();
}

bool NHTTPConnectionEntry::serves(NHostEndpoint* key, NProxyInfo* proxy, NHTTPEntrySecurity security) const
{
    if (security != m_security)
        return false;
    if (!key || !m_key || !m_key->isEqual(key))
        return false;
    if (!m_proxy || !proxy)
        return !m_proxy && !proxy;
    return m_proxy->isEqual(proxy);
}

NHTTPConnectionManager::NHTTPConnectionManager()
{
    NMutableArray::create(m_entries);
}

NHTTPConnectionManager::~NHTTPConnectionManager() = default;

void NHTTPConnectionManager::shared(NSmartPtr<NHTTPConnectionManager>& out)
{
    NClassFactory::sharedInstanceOf(out);
}

void NHTTPConnectionManager::setClock(Clock clock)
{
    gPoolClock.store(clock);
}

double NHTTPConnectionManager::now()
{
    Clock clock = gPoolClock.load();
    return clock ? clock() : double(NTime::now()) / 1e6;
}

void NHTTPConnectionManager::takeConnection(NHostEndpoint* key, NProxyInfo* proxy, NHTTPEntrySecurity security,
    NSmartPtr<NHTTPConnectionEntry>& out)
{
    out = nullptr;
    NSmartPtr<NMutableArray> stale;
    NMutableArray::create(stale);
    {
        NMutexLocker locker(m_mutex);
        double current = now();
        uint64_t i = 0;
        while (i < m_entries->count()) {
            NHTTPConnectionEntry* entry = NCast<NHTTPConnectionEntry>(m_entries->objectAtIndexNoRetain(i));
            if (!entry || !entry->serves(key, proxy, security)) {
                ++i;
                continue;
            }
            NSmartPtr<NHTTPConnectionEntry> held(entry);
            m_entries->removeObjectAtIndex(i);
            if (current - held->lastUse() < kIdleSeconds) {
                out = held;
                break;
            }
            stale->addObject(held);
        }
    }
    // Stale transports close here, outside the lock.
    stale->removeAllObjects();
}

void NHTTPConnectionManager::putConnection(NHTTPConnectionEntry* entry)
{
    if (!entry)
        return;
    NMutexLocker locker(m_mutex);
    entry->touch();
    m_entries->addObject(entry);
}

uint64_t NHTTPConnectionManager::idleCount()
{
    NMutexLocker locker(m_mutex);
    return m_entries->count();
}

void NHTTPConnectionManager::removeAll()
{
    NSmartPtr<NMutableArray> entries;
    {
        NMutexLocker locker(m_mutex);
        entries = m_entries;
        NMutableArray::create(m_entries);
    }
}
