#include "transport/QVHyperMessage.h"

#include <cstring>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/text/NString.h"

#define kModule "QVHyperMessage"

QVHyperMessage::QVHyperMessage(bool isRequest, NString* name, NDictionary* payload)
    : m_isRequest(isRequest)
    , m_name(name)
    , m_payload(payload)
{
}

QVHyperMessage::~QVHyperMessage() = default;

void QVHyperMessage::request(NString* name, NDictionary* payload, NSmartPtr<QVHyperMessage>& out)
{
    out = NMakeObject<QVHyperMessage>(true, name, payload);
}

void QVHyperMessage::response(NString* name, NDictionary* payload, NSmartPtr<QVHyperMessage>& out)
{
    out = NMakeObject<QVHyperMessage>(false, name, payload);
}

void QVHyperMessage::withDictionary(NObject* object, NSmartPtr<QVHyperMessage>& out)
{
    out = nullptr;
    NDictionary* dictionary = NCast<NDictionary>(object);
    if (!dictionary)
        return;
    NSmartPtr<NString> type;
    NSmartPtr<NString> name;
    dictionary->getString(NSTR("type"), type);
    dictionary->getString(NSTR("message"), name);
    if (!type || !name)
        return;
    out = NMakeObject<QVHyperMessage>(type->isEqual(NSTR("request")), name.get(), dictionary);
}

void QVHyperMessage::dictionary(NSmartPtr<NMutableDictionary>& out)
{
    NMutableDictionary::create(out);
    out->setObjectForKey(m_isRequest ? NSTR("request") : NSTR("response"), NSTR("type"));
    out->setObjectForKey(m_name.get(), NSTR("message"));
    if (m_payload)
        out->addEntriesFromDictionary(m_payload.get());
}

bool QVHyperMessage::isNamed(const char* name) const
{
    return m_name && std::strcmp(m_name->utf8String(), name) == 0;
}

void QVHyperMessage::description(NSmartPtr<NString>& out)
{
    if (m_payload)
        NString::withFormat(out, "QVHyperMessage %N %N", m_name, m_payload);
    else
        NString::withFormat(out, "QVHyperMessage %N", m_name);
}
