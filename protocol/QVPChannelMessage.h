#pragma once

#include <cstdint>

#include "ZuShared/coding/MDataCoding.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class MDataDecoder;
class MDataEncoder;
class NBinaryDecoder;
class NBinaryEncoder;
class NDataOutputStream;
class NMutableData;
class QVPServerModule;

// What every message of the video, clipboard, input and sound channels
// shares. A message is an NObject that codes itself (MDataCoding) as a
// sequence of tagged fields: field 0 first, the type code (unique within
// its channel), written with encodeUInt8; then the class's fields in
// ascending number, an optional one left out when it is absent, a list as
// one occurrence per element, a nested record through a sub-encoder. The
// first failing write ends encoding with its code.
//
// decode() never reads field 0 (the receiving module has read it to pick
// the class): a required field that is absent or of another wire type
// fails with -9, an optional one is read only when present, a repeated one
// occurrence by occurrence; values are stored as they are read and unknown
// fields are skipped.

// Field 0 of a message: the type code.
NResult QVPChannelMessageEncodeType(MDataEncoder* encoder, uint8_t type);

// A received message: indexes the bytes into `decoder` (which borrows them)
// and reads the type code. The code of a failed parse or of a missing or
// mistyped field 0.
NResult QVPChannelMessageOpen(NBinaryDecoder& decoder, const uint8_t* bytes, uint64_t length, uint8_t& type);

// The family bases: a message of one of these channels derives from its
// family's base so that it can be told apart; they add nothing.
class QVPVideoMessage : public NObject, public MDataCoding {
    N_CLASS(QVPVideoMessage, NObject, MDataCoding)
};
class QVPClipboardMessage : public NObject, public MDataCoding {
    N_CLASS(QVPClipboardMessage, NObject, MDataCoding)
};
class QVPInputMessage : public NObject, public MDataCoding {
    N_CLASS(QVPInputMessage, NObject, MDataCoding)
};

// The one send buffer of a module: a data, a stream appending to it and an
// encoder writing to the stream, made at the module's start and reused for
// every message. Guarded by the module's lock, like everything it sends.
class QVPChannelMessageBuffer {
public:
    // `reserve` bytes of room from the start (0: none).
    explicit QVPChannelMessageBuffer(uint64_t reserve = 0);
    ~QVPChannelMessageBuffer();
    QVPChannelMessageBuffer(const QVPChannelMessageBuffer&) = delete;
    QVPChannelMessageBuffer& operator=(const QVPChannelMessageBuffer&) = delete;

    // Encodes the message into the emptied buffer: its result.
    NResult encode(MDataCoding* message);
    // Encodes the message and sends it on the module's channel; `size`
    // (may be null) gets the message's length without its prefix.
    NResult send(QVPServerModule* module, MDataCoding* message, uint64_t* size = nullptr);

    const uint8_t* bytes() const;
    uint64_t length() const;

private:
    NSmartPtr<NMutableData> m_data;
    NSmartPtr<NDataOutputStream> m_stream;
    NSmartPtr<NBinaryEncoder> m_encoder;
};
