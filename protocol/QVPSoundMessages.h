#pragma once

#include <cstdint>

#include "ZuShared/coding/MDataCoding.h"
#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NArray;
class NData;
class NMediaSample;
class NString;

// The messages of the sound channel, in both directions, each with the
// shared shape of the channel messages (QVPChannelMessage.h): field 0 the
// type code, then the class's own fields. The host encodes what it sends
// and decodes what it receives; a viewer written with these classes does
// the opposite.
enum : uint8_t {
    kQVPSoundMessageClientHello = 0,
    kQVPSoundMessageServerFormats = 1,
    kQVPSoundMessageClientFormats = 2,
    kQVPSoundMessageSample = 3,
    kQVPSoundMessageSampleAck = 4,
    kQVPSoundMessageTraining = 5,
    kQVPSoundMessageTrainingAck = 6,
    kQVPSoundMessageError = 7,
    kQVPSoundMessageReinit = 8,
};

// The viewer opens the negotiation with its sound protocol version.
class QVPSoundMessageClientHello : public NObject, public MDataCoding {
    N_CLASS(QVPSoundMessageClientHello, NObject, MDataCoding)
public:
    QVPSoundMessageClientHello();
    explicit QVPSoundMessageClientHello(int64_t version);
    ~QVPSoundMessageClientHello() override;

    NResult encode(MDataEncoder* encoder) override;
    // Field 1 is required.
    NResult decode(MDataDecoder* decoder) override;

    int64_t m_version = 0;
};

// The host's offer: its version, the formats (NMediaType) in its order and
// the viewer-to-host type codes it supports.
class QVPSoundMessageServerFormats : public NObject, public MDataCoding {
    N_CLASS(QVPSoundMessageServerFormats, NObject, MDataCoding)
public:
    QVPSoundMessageServerFormats();
    // The formats are retained (may be null: no field 2), the codes copied.
    QVPSoundMessageServerFormats(int64_t version, NArray* formats, const int64_t* supportedMessages,
        uint64_t supportedCount);
    ~QVPSoundMessageServerFormats() override;

    NResult encode(MDataEncoder* encoder) override;
    // Field 1, then the formats: the result of the last read; only on success
    // do the formats replace m_formats and are the codes read (the first
    // failing code read is the result).
    NResult decode(MDataDecoder* decoder) override;

    int64_t m_version = 0;
    NSmartPtr<NArray> m_formats;
    NGrowableArray<int64_t> m_supportedMessages = NGrowableArray<int64_t>::make(NGrowableArray<int64_t>::kGrowable);
};

// The viewer's answer: the offered formats it can play, most wanted first.
class QVPSoundMessageClientFormats : public NObject, public MDataCoding {
    N_CLASS(QVPSoundMessageClientFormats, NObject, MDataCoding)
public:
    QVPSoundMessageClientFormats();
    QVPSoundMessageClientFormats(uint32_t value, NArray* formats);
    ~QVPSoundMessageClientFormats() override;

    NResult encode(MDataEncoder* encoder) override;
    // Field 1, then the formats: the result of the last read (field 1's when
    // there is no format); m_formats is replaced only on success.
    NResult decode(MDataDecoder* decoder) override;

    uint32_t m_value = 0;
    NSmartPtr<NArray> m_formats;
};

// One encoded packet or block of PCM, with the index of its format in the
// viewer's list, the encoder's time for it and the codec's name.
class QVPSoundMessageSample : public NObject, public MDataCoding {
    N_CLASS(QVPSoundMessageSample, NObject, MDataCoding)
public:
    QVPSoundMessageSample();
    // The sample and the codec name (may be null: no field 4) are retained.
    QVPSoundMessageSample(int64_t formatIndex, NMediaSample* sample, int64_t encodeTime, NString* codec);
    ~QVPSoundMessageSample() override;

    NResult encode(MDataEncoder* encoder) override;
    // Fields 1 and 2 are required, 3 and 4 optional.
    NResult decode(MDataDecoder* decoder) override;

    int64_t m_formatIndex = 0;
    NSmartPtr<NMediaSample> m_sample;
    int64_t m_encodeTime = 0;
    NSmartPtr<NString> m_codec;
};

// The viewer acknowledges one sample by its time stamp, with what it holds
// buffered (microseconds).
class QVPSoundMessageSampleAck : public NObject, public MDataCoding {
    N_CLASS(QVPSoundMessageSampleAck, NObject, MDataCoding)
public:
    QVPSoundMessageSampleAck();
    QVPSoundMessageSampleAck(double timeStamp, int64_t bufferedTime);
    ~QVPSoundMessageSampleAck() override;

    NResult encode(MDataEncoder* encoder) override;
    // Both fields are required.
    NResult decode(MDataDecoder* decoder) override;

    double m_timeStamp = 0;
    int64_t m_bufferedTime = 0;
};

// A probe the host never sends; a peer may.
class QVPSoundMessageTraining : public NObject, public MDataCoding {
    N_CLASS(QVPSoundMessageTraining, NObject, MDataCoding)
public:
    QVPSoundMessageTraining();
    // The payload (may be null: no field 2) is retained.
    QVPSoundMessageTraining(int64_t number, NData* payload);
    ~QVPSoundMessageTraining() override;

    NResult encode(MDataEncoder* encoder) override;
    // Field 1 is required, field 2 optional.
    NResult decode(MDataDecoder* decoder) override;

    int64_t m_number = 0;
    NSmartPtr<NData> m_payload;
};

// The answer to a probe; the host reads and ignores it.
class QVPSoundMessageTrainingAck : public NObject, public MDataCoding {
    N_CLASS(QVPSoundMessageTrainingAck, NObject, MDataCoding)
public:
    QVPSoundMessageTrainingAck();
    QVPSoundMessageTrainingAck(int64_t number, int64_t value);
    ~QVPSoundMessageTrainingAck() override;

    NResult encode(MDataEncoder* encoder) override;
    // Both fields are required.
    NResult decode(MDataDecoder* decoder) override;

    int64_t m_number = 0;
    int64_t m_value = 0;
};

// Sound cannot start, or stopped: a result code and an English text.
class QVPSoundMessageError : public NObject, public MDataCoding {
    N_CLASS(QVPSoundMessageError, NObject, MDataCoding)
public:
    QVPSoundMessageError();
    // The text (may be null: no field 2) is retained.
    QVPSoundMessageError(int32_t code, NString* text);
    ~QVPSoundMessageError() override;

    NResult encode(MDataEncoder* encoder) override;
    // Both fields are required; the code is cut back to 32 bits.
    NResult decode(MDataDecoder* decoder) override;

    int32_t m_code = 0;
    NSmartPtr<NString> m_text;
};

// The viewer asks for a new negotiation: field 0 alone.
class QVPSoundMessageReinit : public NObject, public MDataCoding {
    N_CLASS(QVPSoundMessageReinit, NObject, MDataCoding)
public:
    QVPSoundMessageReinit();
    ~QVPSoundMessageReinit() override;

    NResult encode(MDataEncoder* encoder) override;
    // Reads nothing.
    NResult decode(MDataDecoder* decoder) override;
};
