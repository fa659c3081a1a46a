#include "ZuShared/coding/NPropertyListINIReader.h"

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"

#define kModule "NPropertyListINI"

namespace {

NSmartPtr<NMutableString> iniTrimmed(const NChar* units, uint64_t count)
{
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    text->appendCharacters(units, count);
    text->trimWhitespace();
    return text;
}

} // namespace

NPropertyListINIReader::NPropertyListINIReader(NData* data)
    : m_data(data)
{
}

NPropertyListINIReader::~NPropertyListINIReader() = default;

void NPropertyListINIReader::result(NSmartPtr<NMutableDictionary>& out)
{
    out = m_result;
}

NResult NPropertyListINIReader::parse(NPropertyListINIError* error)
{
    if (!m_result)
        NMutableDictionary::create(m_result);
    m_result->removeAllObjects();
    if (error) {
        error->line = -1;
        error->text = nullptr;
    }
    if (!m_data) {
        NLog(kModule, this, 3, "parsing failed due to empty data.");
        return NResult { kNResultFail };
    }
    NSmartPtr<NString> text;
    NString::withBytes(m_data->bytes(), m_data->length(), kNStringEncodingUTF8, text);
    if (!text) {
        NLog(kModule, this, 3, "parsing dailed due to bad data encoding.");
        return NResult { kNResultFail };
    }

    const NChar* units = text->characters();
    uint64_t length = text->length();
    uint64_t start = 0;
    for (int64_t number = 1;; ++number) {
        uint64_t end = start;
        while (end < length && units[end] != '\n')
            ++end;
        // A carriage return right before the line feed belongs to the line
        // end; one anywhere else stays part of the line.
        uint64_t lineEnd = end;
        if (end < length && lineEnd > start && units[lineEnd - 1] == '\r')
            --lineEnd;
        const NChar* line = units + start;
        uint64_t count = lineEnd - start;

        NSmartPtr<NMutableString> trimmed = iniTrimmed(line, count);
        if (trimmed->length() != 0 && trimmed->characterAtIndex(0) != ';') {
            uint64_t equals = 0;
            while (equals < count && line[equals] != '=')
                ++equals;
            NSmartPtr<NMutableString> key;
            if (equals < count && equals > 0)
                key = iniTrimmed(line, equals);
            if (!key || key->length() == 0) {
                if (error) {
                    error->line = number;
                    error->text = trimmed.get();
                }
                NLog(kModule, this, 3, "parsing failed at line %lld.", (long long)number);
                return NResult { kNResultFail };
            }
            m_result->setObjectForKey(iniTrimmed(line + equals + 1, count - equals - 1), key);
        }
        if (end >= length)
            break;
        start = end + 1;
    }
    return NResult { kNResultOK };
}
