#pragma once

// Shortcuts shared by the agent's settings tests: fresh settings over the
// quick-connect defaults, and values turned into comparable text.

#include <string>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "agent/QVAgentDefaultsQC.h"
#include "agent/QVAgentSettings.h"

namespace agenttest {

inline NSmartPtr<QVAgentSettings> freshSettings()
{
    NSmartPtr<QVAgentDefaultsQC> defaults = NMakeObject<QVAgentDefaultsQC>();
    return NMakeObject<QVAgentSettings>(defaults.get());
}

inline NSmartPtr<NString> str(const char* text)
{
    NSmartPtr<NString> string;
    NString::withCString(text, string);
    return string;
}

inline NSmartPtr<NNumber> integer(int64_t value)
{
    NSmartPtr<NNumber> number;
    NNumber::withInt64(value, number);
    return number;
}

// A value as "class:text", so a test sees both: "NString:none",
// "NNumber:21600", "NArray:[5900, 5901]", "null".
inline std::string shown(NObject* value)
{
    if (!value)
        return "null";
    NSmartPtr<NString> description;
    value->description(description);
    std::string kind = NCast<NString>(value) ? "NString"
        : NCast<NNumber>(value)              ? "NNumber"
        : NCast<NArray>(value)               ? "NArray"
        : NCast<NData>(value)                ? "NData"
                                             : value->className();
    return kind + ":" + (description ? description->stdString() : std::string());
}

// The value stored in props (not the default) for a key, as shown().
inline std::string propOf(QVAgentSettings* settings, NString* key)
{
    NSmartPtr<NObject> value;
    settings->props()->objectForKey(key, value);
    return shown(value);
}

inline std::string text(NString* string)
{
    return string ? string->stdString() : std::string("null");
}

} // namespace agenttest
