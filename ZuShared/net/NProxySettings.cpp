#include "ZuShared/net/NProxySettings.h"

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/text/NString.h"

#define kModule "NProxySettings"

namespace {

// Made on first use and never destroyed, so no exit-time order matters.
struct ProxySettingsCurrent {
    NMutexInlineRec mutex;
    NSmartPtr<NProxySettings> settings;
};

ProxySettingsCurrent& proxySettingsCurrent()
{
    static ProxySettingsCurrent* current = new ProxySettingsCurrent;
    return *current;
}

} // namespace

NProxySettings::~NProxySettings() = default;

void NProxySettings::current(NSmartPtr<NProxySettings>& out)
{
    ProxySettingsCurrent& current = proxySettingsCurrent();
    NMutexLocker locker(current.mutex);
    out = current.settings;
}

void NProxySettings::setCurrent(NProxySettings* settings)
{
    ProxySettingsCurrent& current = proxySettingsCurrent();
    NSmartPtr<NProxySettings> previous;
    {
        NMutexLocker locker(current.mutex);
        previous = std::move(current.settings);
        current.settings = settings;
    }
    // The previous settings go without the lock held.
}

void NProxySettings::newInstance(NSmartPtr<NProxySettings>& out)
{
    out = nullptr;
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    NSmartPtr<NObject> object;
    factory->createInstance(NNameMatch::ByPointer, kClassName, 0, object);
    out = NCast<NProxySettings>(object);
}

NProxySettingsCustom::NProxySettingsCustom()
{
    NMutableArray::create(m_proxies);
}

NProxySettingsCustom::~NProxySettingsCustom() = default;

void NProxySettingsCustom::addProxy(NProxyInfo* proxy)
{
    if (proxy)
        m_proxies->addObject(proxy);
}

void NProxySettingsCustom::proxyFor(NString* scheme, NSmartPtr<NProxyInfo>& out)
{
    out = nullptr;
    NProxyInfo* fallback = nullptr;
    for (uint64_t i = 0; i < m_proxies->count(); ++i) {
        NProxyInfo* proxy = static_cast<NProxyInfo*>(m_proxies->objectAtIndexNoRetain(i));
        NSmartPtr<NString> entryScheme;
        proxy->scheme(entryScheme);
        if (!entryScheme)
            continue;
        if (scheme && entryScheme->isEqual(scheme)) {
            out = proxy;
            return;
        }
        if (entryScheme->isEqual(NSTR("*")) || entryScheme->isEqual(NSTR("socks")))
            fallback = proxy;
    }
    out = fallback;
}
