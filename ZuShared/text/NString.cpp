#include "ZuShared/text/NString.h"

#include <cstring>

NString::~NString()
{
    m_units.resize(0);
    NFree(m_utf8);
}

void NString::withCString(const char* utf8, NSmartPtr<NString>& out)
{
    // ASCII only in this first cut.
    NSmartPtr<NString> string = NMakeObject<NString>();
    size_t length = std::strlen(utf8);
    string->m_units.resize(length);
    for (size_t i = 0; i < length; ++i)
        string->m_units.items[i] = NChar(uint8_t(utf8[i]));
    out = string;
}

const char* NString::cString()
{
    if (!m_utf8) {
        m_utf8 = static_cast<char*>(NMalloc(m_units.count + 1));
        for (uint64_t i = 0; i < m_units.count; ++i)
            m_utf8[i] = char(m_units.items[i]);
        m_utf8[m_units.count] = 0;
    }
    return m_utf8;
}

bool NString::isEqual(NObject* other)
{
    NString* string = NCast<NString>(other);
    if (!string || string->m_units.count != m_units.count)
        return false;
    return m_units.count == 0 || std::memcmp(string->m_units.items, m_units.items, m_units.count * sizeof(NChar)) == 0;
}
