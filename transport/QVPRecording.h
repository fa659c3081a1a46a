#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "transport/QVPRecordingClock.h"

class NData;
class NDictionary;
class NOutputStream;

// Writes a session recording: the 15-byte version string, then timed
// multichannel packets of types 128 to 132 (the time is the recording clock
// in microseconds, starting at 0 with the first packet), then the end
// packet, a trailer (varint 2 and a binary property list dictionary with the
// recorder's entries and "duration" in milliseconds) and the trailer's
// length as 32 bits LE. QVPTransportSrc::startPlayback reads it back.
//
// Any thread may record (one mutex serialises the packets); every packet
// goes out in one write call.
class QVPRecording : public NObject {
    N_CLASS(QVPRecording, NObject)
public:
    static constexpr int64_t kTrailerVersion = 2;

    // `output` is retained until finish().
    explicit QVPRecording(NOutputStream* output);
    ~QVPRecording() override;

    // Writes the version string once; later calls answer 0 and write nothing.
    NResult writeHeader(int32_t major, int32_t minor, int32_t patch);
    // One packet each: the write's result; 0 without a stream (after finish).
    NResult recordChannelData(int64_t channel, const void* bytes, uint64_t length);
    NResult recordChannelOpen(int64_t channel, NData* name);
    NResult recordChannelClose(int64_t channel);
    NResult recordMarker();
    // The recorded time stands still while paused: a paused stretch leaves
    // no gap in the recording.
    void pauseClock();
    void resumeClock();
    // The end packet and the trailer with `information`'s entries (may be
    // null) and the measured "duration", which wins over an entry of that
    // name; then flushes and lets the stream go. The write's result.
    NResult finish(NDictionary* information);

    // Tests: the monotonic clock in microseconds (null: the system's).
    void setClockForTesting(int64_t (*clock)());

private:
    NResult writePacket(uint8_t type, int64_t channel, const uint8_t* payload, uint64_t length);
    int64_t now();

    NMutexInlineRec m_mutex;
    NSmartPtr<NOutputStream> m_output;
    bool m_headerWritten = false;
    QVPRecordingClock m_clock;
    int64_t m_lastPacketTime = 0;
    int64_t (*m_testClock)() = nullptr;
};
