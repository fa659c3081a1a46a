#include "ZuShared/text/NStringTextInput.h"

#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "NStringTextInput"

NStringTextInput::NStringTextInput(NString* string)
    : m_string(string)
{
}

NStringTextInput::~NStringTextInput() = default;

void NStringTextInput::withString(NString* string, NSmartPtr<NStringTextInput>& out)
{
    out = NMakeObject<NStringTextInput>(string);
}

NResult NStringTextInput::readCharacter(NChar* unit)
{
    if (!m_string || m_position >= m_string->length())
        return NResult { kNResultEOF };
    NChar value = m_string->characterAtIndex(m_position++);
    if (unit)
        *unit = value;
    return NResult { kNResultOK };
}

NResult NStringTextInput::readCodePoint(uint32_t* codePoint)
{
    NChar high;
    NResult result = readCharacter(&high);
    if (result.m_code < 0)
        return result;
    if ((high & 0xFC00) != 0xD800) {
        if (codePoint)
            *codePoint = high;
        return NResult { kNResultOK };
    }
    NChar low;
    result = readCharacter(&low);
    if (result.m_code < 0)
        return result;
    if ((low & 0xFC00) != 0xDC00) {
        NLog(kModule, nullptr, 3, "bad low surrogate %d", int(low));
        return NResult { kNResultFail };
    }
    if (codePoint)
        *codePoint = 0x10000 + ((uint32_t(high) - 0xD800) << 10) + (uint32_t(low) - 0xDC00);
    return NResult { kNResultOK };
}
