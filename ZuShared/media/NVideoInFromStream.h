#pragma once

#include <cstdint>

#include "ZuShared/media/NVideoIn.h"

class NInputStream;
class NMutableArray;
class NMutableData;

// A video source that replays recorded video from a stream instead of
// capturing the screen. The stream is a sequence of records, each a 4-byte
// little-endian length and one message of the tagged binary coding: first
// the output types (every occurrence of field 0 one embedded media type),
// then one media sample per record (without its type: every sample gets the
// first output type). Records longer than 64 MiB are refused.
//
// Samples are read with readSample; the source never notifies its
// listeners, and copyLatestSample is not offered (-7). Nothing registers or
// creates it. Not locked: one thread at a time.
class NVideoInFromStream : public NVideoIn {
    N_CLASS(NVideoInFromStream, NVideoIn)
public:
    static constexpr uint32_t kMaxRecordLength = 64u << 20;

    NVideoInFromStream();
    ~NVideoInFromStream() override;

    // A new array holding only the first output type (empty before one was
    // read).
    void copyOutputTypes(NSmartPtr<NArray>& out) override;
    // Accepts anything and keeps nothing.
    NResult setOutputType(NMediaType* type) override;
    // The first output type, or null.
    void copyOutputType(NSmartPtr<NMediaType>& out) override;
    // Nothing to start or stop: 0.
    NResult setState(int32_t state) override;
    // -7: replayed samples are read with readSample.
    NResult copyLatestSample(NSmartPtr<NMediaSample>& out, bool& flag) override;

    // Keeps the stream (replacing a previous one) and reads the type record:
    // 0, or the first failing code of the reads, the parse or the types'
    // decoding. Types decoded before a failure are kept.
    virtual NResult openStream(NInputStream* stream);
    // The next sample record; null with the failing code on a short stream,
    // an oversized record or a malformed message.
    NResult readSample(NSmartPtr<NMediaSample>& out);

private:
    // One record's message into `out`.
    NResult readRecord(NSmartPtr<NMutableData>& out);

    NSmartPtr<NInputStream> m_stream;
    NSmartPtr<NMutableArray> m_outputTypes;
};
