#pragma once

#include <pthread.h>

#include <cstdint>

#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/stream/NRingBuffer.h"
#include "transport/MOutputStreamBufferInfo.h"
#include "transport/MStreamPriority.h"

class QVPMultichannelWriter;

// The output stream of one logical channel of a multichannel writer. A
// producer's write never waits for the network: the bytes go into a buffer
// that grows as needed, and the writer's thread takes them out as packets.
// Producers hold themselves back through bufferedBytes() and
// waitUntilBufferedBelow().
//
// Any thread may call any operation. The stream's mutex (the base's) guards
// the buffers, the writer pointer and the priority; the writer takes it
// while holding its own, so the stream never calls into the writer with it
// held. Bytes still buffered when the stream is closed are still sent, as
// long as the writer runs.
class QVPMultichannelDest : public NOutputStream, public MOutputStreamBufferInfo, public MStreamPriority {
    N_CLASS(QVPMultichannelDest, NOutputStream, MOutputStreamBufferInfo, MStreamPriority)
public:
    static constexpr uint64_t kInitialBufferSize = 0x20000;

    // The writer is not retained: it closes the stream before it goes away.
    QVPMultichannelDest(QVPMultichannelWriter* writer, int64_t channel, uint64_t bufferSize);
    ~QVPMultichannelDest() override;

    // Buffers the bytes and wakes the writer: 0; -3 once the stream is
    // closed; -4 when the buffer cannot grow.
    NResult write(const void* buffer, uint64_t length) override;
    // Closes the stream, forgets the writer, releases waiting producers.
    void close() override;

    // The same as write(), into the buffer of bytes that leave unframed,
    // before any packet of any channel.
    NResult writePreRaw(const void* buffer, uint64_t length);
    void setPriority(int32_t priority) override;
    int32_t priority() override;
    // Main buffer and pre-buffer.
    uint64_t bufferedBytes() override;
    // Waits once while the main buffer holds more than `limit` bytes.
    NResult waitUntilBufferedBelow(uint64_t limit, int64_t timeoutMicroseconds) override;

    int64_t channel() const { return m_channel; }

private:
    friend class QVPMultichannelWriter;

    NResult append(NRingBuffer& buffer, const void* bytes, uint64_t length);
    // For the writer, which holds its own mutex: up to `size` bytes out of
    // the main buffer or the pre-buffer, releasing producers that wait.
    uint64_t takeData(uint8_t* destination, uint64_t size);
    uint64_t takePreRaw(uint8_t* destination, uint64_t size);
    bool hasData();
    bool hasPreRaw();

    QVPMultichannelWriter* m_writer; // not retained; null once closed
    const int64_t m_channel;
    int32_t m_priority = kNStreamPriorityDefault;
    NRingBuffer m_buffer;
    NRingBuffer m_preBuffer;
    pthread_cond_t m_taken;
};
