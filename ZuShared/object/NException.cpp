#include "ZuShared/object/NException.h"

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

NException::NException(NString* name, NString* reason, NDictionary* userInfo)
    : m_name(name)
    , m_reason(reason)
    , m_userInfo(userInfo)
{
}

NException::~NException() = default;

void NException::create(NString* name, NString* reason, NDictionary* userInfo, NSmartPtr<NException>& out)
{
    out = NMakeObject<NException>(name, reason, userInfo);
}

void NException::name(NSmartPtr<NString>& out)
{
    out = m_name;
}

void NException::reason(NSmartPtr<NString>& out)
{
    out = m_reason;
}

void NException::userInfo(NSmartPtr<NDictionary>& out)
{
    out = m_userInfo;
}

void NException::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    text->appendUTF8String("<NException ");
    text->appendString(m_name);
    text->appendString(m_reason);
    if (m_userInfo)
        NMutableString::appendDescription(text, m_userInfo);
    text->moveToImmutable(out);
}
