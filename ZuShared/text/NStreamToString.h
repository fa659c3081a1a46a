#pragma once

#include <cstdint>

#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/text/MTextInput.h"
#include "ZuShared/text/NStringEncoding.h"

class NInputStream;

// Reads text from an input stream: UTF-8 (one sequence at a time, waiting
// with readFully for the whole of it) or a single-byte encoding (each byte
// is one unit, its value unchanged). Bytes that are not UTF-8 answer -1 and
// are dropped, so that reading goes on after them. No lock: one thread at a
// time.
class NStreamToString : public NObject, public MTextInput {
    N_CLASS(NStreamToString, NObject, MTextInput)
public:
    NStreamToString();
    ~NStreamToString() override;

    // Takes the stream (retained, the previous one let go) and the
    // encoding; answers 0.
    NResult setStream(NInputStream* stream, NStringEncoding encoding);

    // A pending unit (the second half of a pair) first; then the next
    // character's first unit. The stream's failures are answered.
    NResult readCharacter(NChar* unit) override;
    // The next character as UTF-8 whatever the encoding: -1 for bytes that
    // do not make exactly one code point; the stream's failure when nothing
    // could be read.
    NResult readCodePoint(uint32_t* codePoint) override;

private:
    NResult fillPendingBytes();

    NSmartPtr<NInputStream> m_stream;
    NStringEncoding m_encoding = kNStringEncodingUTF8;
    NGrowableArray<uint8_t> m_pendingBytes
        = NGrowableArray<uint8_t>::make(NGrowableArray<uint8_t>::kGrowable | NGrowableArray<uint8_t>::kNeverShrink);
    NGrowableArray<NChar> m_pendingUnits
        = NGrowableArray<NChar>::make(NGrowableArray<NChar>::kGrowable | NGrowableArray<NChar>::kNeverShrink);
};
