#include "app/QVAAccessCodeTextFieldFormatter.h"

#include "ZuShared/text/NString.h"

#define kModule "QVAAccessCodeTextFieldFormatter"

QVAAccessCodeTextFieldFormatter::QVAAccessCodeTextFieldFormatter() = default;

QVAAccessCodeTextFieldFormatter::~QVAAccessCodeTextFieldFormatter() = default;

void QVAAccessCodeTextFieldFormatter::stringForObjectValue(NObject* value, NSmartPtr<NString>& out)
{
    out = NCast<NString>(value);
}

bool QVAAccessCodeTextFieldFormatter::getObjectValue(NSmartPtr<NObject>& out, NString* text)
{
    out = text;
    return true;
}

bool QVAAccessCodeTextFieldFormatter::isPartialStringValid(NString* proposed)
{
    return !proposed || proposed->length() <= kMostUnits;
}
