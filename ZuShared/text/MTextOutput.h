#pragma once

#include <cstdarg>
#include <cstdint>

#include "ZuShared/object/NChar.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/text/NStringEncoding.h"

class NString;

// Anything text can be written to: the logger writes each line into one, the
// console output is one. Every write answers an NResult: 0 or a positive
// byte count on success, a negative code on failure (earlier bytes stay
// written). The operations with a body here are the defaults, written in
// terms of the others; implementations provide the rest.
//
// No lock: one thread at a time (the logger serialises its outputs).
class MTextOutput : public MObject {
    N_INTERFACE(MTextOutput, MObject)
public:
    virtual NResult writeCString(const char* text, NStringEncoding encoding) = 0;
    virtual NResult writeUTF8String(const char* text);
    virtual NResult writeString(NString* string) = 0;
    virtual NResult writeSubstring(NString* string, uint64_t location, uint64_t length) = 0;
    virtual NResult writeCharacters(const NChar* units, uint64_t count) = 0;
    virtual NResult writeUTF8Bytes(const void* bytes, uint64_t length) = 0;

    // Formatted text through this output (NStringFormatEngine): an NString
    // format, or a UTF-8 C format whose literal text goes out as UTF-8.
    // They answer 0.
    NResult printf(NString* format, ...);
    NResult printfC(const char* format, ...);
    virtual NResult vprintf(NString* format, va_list arguments);
    virtual NResult vprintfC(const char* format, va_list arguments);

    // One unit; `count` times one unit, stopping at the first failure, which
    // it answers (a count of 0 answers 0 and writes nothing).
    virtual NResult putCharacter(NChar unit);
    virtual NResult putCharacters(NChar unit, uint64_t count);
};
