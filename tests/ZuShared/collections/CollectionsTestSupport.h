#pragma once

#include <string>

#include "ZuShared/object/NObject.h"
#include "ZuShared/text/NString.h"

// The object's description as UTF-8, for comparisons in tests.
inline std::string describeObject(NObject* object)
{
    NSmartPtr<NString> text;
    object->description(text);
    return text ? std::string(text->cString()) : std::string("(no description)");
}
