#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NDate;
class NString;

// Dates as text for people, in the user's locale and time zone. Made per
// request by the class factory from the implementation registered under
// "NDateFormatter".
class NDateFormatter : public NObject {
    N_CLASS(NDateFormatter, NObject)
public:
    ~NDateFormatter() override;

    // A new formatter (short date and short time); null when none is
    // registered.
    static void newInstance(NSmartPtr<NDateFormatter>& out);
    // A new formatter whose format follows the template.
    static void withTemplate(NString* formatTemplate, NSmartPtr<NDateFormatter>& out);

    // Uses the locale's best format for the fields a template names, such as
    // "yMMMd" or "Hm" (the order and separators come from the locale).
    virtual void setFormatTemplate(NString* formatTemplate) = 0;
    // The date as text; null for a null date.
    virtual void stringFromDate(NDate* date, NSmartPtr<NString>& out) = 0;
};
