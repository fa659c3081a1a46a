#include "agent/QVAgentServiceDesc.h"

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NString.h"

#define kModule "QVAgentServiceDesc"

QVAgentServiceDesc::QVAgentServiceDesc(NString* type, int32_t port, bool online)
    : m_serviceType(type)
    , m_servicePort(port)
    , m_serviceIsOnline(online)
{
}

QVAgentServiceDesc::~QVAgentServiceDesc() = default;

bool QVAgentServiceDesc::isEqual(NObject* other)
{
    auto* desc = NCast<QVAgentServiceDesc>(other);
    if (!desc)
        return false;
    return desc->m_serviceIsOnline == m_serviceIsOnline && desc->m_servicePort == m_servicePort
        && NIsEqual(m_serviceType.get(), desc->m_serviceType.get());
}

void QVAgentServiceDesc::description(NSmartPtr<NString>& out)
{
    NString::withCStringFormat(out, "%s:%d %s", m_serviceType ? m_serviceType->stdString().c_str() : "",
        int(m_servicePort), m_serviceIsOnline ? "online" : "offline");
}

void QVAgentServiceDesc::dictionary(NSmartPtr<NMutableDictionary>& out) const
{
    NMutableDictionary::create(out);
    out->setObjectForKey(m_serviceType.get(), NSTR("serviceType"));
    NSmartPtr<NNumber> port;
    NNumber::withInt(m_servicePort, port);
    out->setObjectForKey(port, NSTR("servicePort"));
    NSmartPtr<NNumber> online;
    NNumber::withBool(m_serviceIsOnline, online);
    out->setObjectForKey(online, NSTR("serviceIsOnline"));
}

void QVAgentServiceDesc::arrayFromDictionaries(NArray* dictionaries, NSmartPtr<NMutableArray>& out)
{
    NMutableArray::create(out);
    for (uint64_t i = 0; dictionaries && i < dictionaries->count(); ++i) {
        auto* entry = NCast<NDictionary>(dictionaries->objectAtIndexNoRetain(i));
        if (!entry)
            continue;
        NSmartPtr<NObject> type, port, online;
        entry->objectForKey(NSTR("serviceType"), type);
        entry->objectForKey(NSTR("servicePort"), port);
        entry->objectForKey(NSTR("serviceIsOnline"), online);
        auto* typeText = NCast<NString>(type.get());
        if (!typeText)
            continue;
        auto* portNumber = NCast<NNumber>(port.get());
        auto* onlineNumber = NCast<NNumber>(online.get());
        out->addObject(NMakeObject<QVAgentServiceDesc>(typeText, portNumber ? portNumber->intValue() : 0,
            onlineNumber ? onlineNumber->boolValue() : false));
    }
}

void QVAgentServiceDesc::dictionariesFromArray(NArray* services, NSmartPtr<NMutableArray>& out)
{
    NMutableArray::create(out);
    for (uint64_t i = 0; services && i < services->count(); ++i) {
        auto* desc = NCast<QVAgentServiceDesc>(services->objectAtIndexNoRetain(i));
        if (!desc)
            continue;
        NSmartPtr<NMutableDictionary> entry;
        desc->dictionary(entry);
        out->addObject(entry);
    }
}
