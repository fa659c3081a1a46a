#pragma once

#include <cstdint>

#include "ZuShared/text/MTextOutput.h"

class NOutputStream;

// Writes text as UTF-8 bytes to an output stream: the console, and the
// logger's standard-error, standard-output and file outputs. Made with a
// null stream (NMakeObject), then given one with setStream; until then every
// write answers -120.
//
// Long text goes through writeCharacters, which converts up to 170 units at
// a time into a fixed buffer and writes each chunk at once; writeSubstring
// writes character by character. No lock: one thread at a time.
class NTextToStream : public NObject, public MTextOutput {
    N_CLASS(NTextToStream, NObject, MTextOutput)
public:
    NTextToStream();
    ~NTextToStream() override;

    // Takes the stream (retained, the previous one let go); answers 0.
    NResult setStream(NOutputStream* stream);
    // -120 without a stream, -7 for any encoding but UTF-8, else the
    // stream's write of the bytes.
    NResult writeBytes(const void* bytes, uint64_t length, NStringEncoding encoding);

    // -120 without a stream, -7 for any encoding but UTF-8; else one write
    // of the bytes up to the terminator.
    NResult writeCString(const char* text, NStringEncoding encoding) override;
    NResult writeString(NString* string) override;
    // -1 for a lone surrogate or a high surrogate at the end of the range,
    // after writing the characters before it.
    NResult writeSubstring(NString* string, uint64_t location, uint64_t length) override;
    // -1 where the units stop converting (a lone surrogate), after writing
    // what came before.
    NResult writeCharacters(const NChar* units, uint64_t count) override;
    NResult writeUTF8Bytes(const void* bytes, uint64_t length) override;

private:
    NSmartPtr<NOutputStream> m_stream;
};
