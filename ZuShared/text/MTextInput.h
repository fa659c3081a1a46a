#pragma once

#include <cstdint>

#include "ZuShared/object/NChar.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

// Text read one unit or one character at a time. The out-pointers may be
// null. No lock: one thread at a time.
class MTextInput : public MObject {
    N_INTERFACE(MTextInput, MObject)
public:
    // The next UTF-16 unit.
    virtual NResult readCharacter(NChar* unit) = 0;
    // The next whole character (a surrogate pair gives one code point).
    virtual NResult readCodePoint(uint32_t* codePoint) = 0;
};
