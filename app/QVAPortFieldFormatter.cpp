#include "app/QVAPortFieldFormatter.h"

#include <cstdint>

#include "ZuShared/text/NString.h"

#define kModule "QVAPortFieldFormatter"

QVAPortFieldFormatter::QVAPortFieldFormatter() = default;

QVAPortFieldFormatter::~QVAPortFieldFormatter() = default;

void QVAPortFieldFormatter::stringForObjectValue(NObject* value, NSmartPtr<NString>& out)
{
    out = NCast<NString>(value);
}

bool QVAPortFieldFormatter::getObjectValue(NSmartPtr<NObject>& out, NString* text)
{
    out = text;
    return true;
}

bool QVAPortFieldFormatter::isPartialStringValid(NString* proposed)
{
    if (!proposed || proposed->length() == 0)
        return true;
    uint64_t length = proposed->length();
    if (length > kMostDigits)
        return false;
    const NChar* units = proposed->characters();
    if (units[0] == '0')
        return false;
    int32_t port = 0;
    for (uint64_t i = 0; i < length; ++i) {
        if (units[i] < '0' || units[i] > '9')
            return false;
        port = port * 10 + (units[i] - '0');
    }
    return port >= 1 && port <= 65535;
}
