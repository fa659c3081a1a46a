#include "ZuShared/object/NError.h"

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

NError::NError(int32_t code, NDictionary* userInfo)
    : m_code(code)
    , m_userInfo(userInfo)
{
}

NError::~NError() = default;

void NError::withCode(int32_t code, NDictionary* userInfo, NSmartPtr<NError>& out)
{
    out = NMakeObject<NError>(code, userInfo);
}

void NError::withHumanReadableText(NString* text, NSmartPtr<NError>& out)
{
    NSmartPtr<NDictionary> userInfo;
    NDictionary::withObjectForKey(text, NSTR(kNErrorHumanReadableTag), userInfo);
    out = NMakeObject<NError>(-1, userInfo.get());
}

void NError::userInfo(NSmartPtr<NDictionary>& out)
{
    out = m_userInfo;
}

void NError::humanReadableText(NSmartPtr<NString>& out)
{
    if (m_userInfo) {
        NSmartPtr<NObject> text;
        m_userInfo->objectForKey(NSTR(kNErrorHumanReadableTag), text);
        if (NString* string = NCast<NString>(text.get())) {
            out = string;
            return;
        }
    }
    description(out);
}

void NError::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    text->appendUTF8String("<NError: ");
    NMutableString::appendInt(text, m_code);
    if (m_userInfo)
        NMutableString::appendDescription(text, m_userInfo);
    text->appendCharacter('>');
    text->moveToImmutable(out);
}
