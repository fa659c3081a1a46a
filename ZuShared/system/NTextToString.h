#pragma once

#include <cstdint>

#include "ZuShared/text/MTextOutput.h"

class NMutableString;

// A text output that appends everything written to one mutable string:
// the line buffer of log outputs that hand whole strings on, and a way to
// collect formatted text. No lock: one thread at a time.
class NTextToString : public NObject, public MTextOutput {
    N_CLASS(NTextToString, NObject, MTextOutput)
public:
    // Starts with a new empty string.
    NTextToString();
    ~NTextToString() override;

    // Replaces the string written to (the new one retained before the old
    // one is let go); null makes the writes do nothing.
    void setString(NMutableString* string);
    void string(NSmartPtr<NMutableString>& out);

    // Every write answers 0; text that cannot be decoded appends nothing.
    NResult writeCString(const char* text, NStringEncoding encoding) override;
    NResult writeString(NString* string) override;
    NResult writeSubstring(NString* string, uint64_t location, uint64_t length) override;
    NResult writeCharacters(const NChar* units, uint64_t count) override;
    NResult writeUTF8Bytes(const void* bytes, uint64_t length) override;
    NResult vprintf(NString* format, va_list arguments) override;
    NResult vprintfC(const char* format, va_list arguments) override;
    NResult putCharacter(NChar unit) override;

private:
    NSmartPtr<NMutableString> m_string;
};
