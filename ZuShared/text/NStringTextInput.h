#pragma once

#include <cstdint>

#include "ZuShared/text/MTextInput.h"

class NString;

// Reads the units of a string from the start: -103 once they are all read.
class NStringTextInput : public NObject, public MTextInput {
    N_CLASS(NStringTextInput, NObject, MTextInput)
public:
    explicit NStringTextInput(NString* string);
    ~NStringTextInput() override;

    static void withString(NString* string, NSmartPtr<NStringTextInput>& out);

    NResult readCharacter(NChar* unit) override;
    // A high surrogate followed by anything but a low one answers -1 (and
    // logs it); the unit after it is then consumed.
    NResult readCodePoint(uint32_t* codePoint) override;

private:
    NSmartPtr<NString> m_string;
    uint64_t m_position = 0;
};
