#include "ZuShared/system/NTextToString.h"

#include "ZuShared/text/NMutableString.h"

NTextToString::NTextToString()
{
    NMutableString::create(m_string);
}

NTextToString::~NTextToString() = default;

void NTextToString::setString(NMutableString* string)
{
    m_string = string;
}

void NTextToString::string(NSmartPtr<NMutableString>& out)
{
    out = m_string;
}

NResult NTextToString::writeCString(const char* text, NStringEncoding encoding)
{
    if (m_string && text)
        m_string->appendCString(text, encoding);
    return NResult { kNResultOK };
}

NResult NTextToString::writeString(NString* string)
{
    if (m_string)
        m_string->appendString(string);
    return NResult { kNResultOK };
}

NResult NTextToString::writeSubstring(NString* string, uint64_t location, uint64_t length)
{
    if (m_string && string && length)
        m_string->appendSubstring(string, location, length);
    return NResult { kNResultOK };
}

NResult NTextToString::writeCharacters(const NChar* units, uint64_t count)
{
    if (m_string && units && count)
        m_string->appendCharacters(units, count);
    return NResult { kNResultOK };
}

NResult NTextToString::writeUTF8Bytes(const void* bytes, uint64_t length)
{
    if (m_string && bytes && length)
        m_string->appendUTF8Bytes(static_cast<const uint8_t*>(bytes), length);
    return NResult { kNResultOK };
}

NResult NTextToString::vprintf(NString* format, va_list arguments)
{
    if (m_string && format)
        m_string->appendFormatV(format, arguments);
    return NResult { kNResultOK };
}

NResult NTextToString::vprintfC(const char* format, va_list arguments)
{
    if (m_string && format)
        m_string->appendCFormatV(format, arguments);
    return NResult { kNResultOK };
}

NResult NTextToString::putCharacter(NChar unit)
{
    if (m_string)
        m_string->appendCharacter(unit);
    return NResult { kNResultOK };
}
