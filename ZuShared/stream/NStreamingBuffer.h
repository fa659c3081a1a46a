#pragma once

#include <pthread.h>

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/stream/MStreamSeeking.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NRingBuffer.h"

class NThread;

// An input stream that prefetches a source on a thread of its own
// ("NStreamingBuffer") into a ring buffer, so that a reader finds the bytes
// already there. Nothing in the system creates one today.
//
// Every operation may be called from any thread; source reads run on the
// reader thread without the buffer's mutex. The end or failure of the source
// ends the prefetching: wait() then answers 0 while prefetched bytes remain
// and -3 once they are read; read() never fails (0 bytes when empty).
class NStreamingBuffer : public NInputStream, public MStreamSeeking {
    N_CLASS(NStreamingBuffer, NInputStream, MStreamSeeking)
public:
    // Retains `source`, sizes the ring to `size` rounded up to a power of
    // two (at least 8) and starts the reader thread. A size that cannot be
    // allocated leaves the buffer closed.
    NStreamingBuffer(NInputStream* source, uint64_t size);
    ~NStreamingBuffer() override;

    static void create(NInputStream* source, uint64_t size, NSmartPtr<NStreamingBuffer>& out);

    // 0 when bytes are stored; otherwise waits briefly for the reader thread
    // (the time-out is not used) and answers 0, -102 when still nothing is
    // there, or -3 once closed or the source has ended and all was read.
    NResult wait(double seconds) override;
    // Copies up to `length` stored bytes; answers 0 (with 0 bytes when
    // empty). At most once a second logs the fill and the source's rate.
    NResult read(void* buffer, uint64_t length, uint64_t* got) override;
    // Closes the source and joins the reader thread.
    void close() override;

    // Forwarded to the source when it seeks; -1, or all bits set for the
    // positions, when it does not. Prefetched bytes are not dropped.
    NResult seek(uint64_t position) override;
    uint64_t tell() override;
    uint64_t seekToEnd() override;

    // Free space in percent of the capacity.
    double freePercent();

private:
    void readerLoop();
    // Copies a chunk into the ring, waiting for readers while it is full;
    // runs with m_bufferMutex held.
    void store(const uint8_t* bytes, uint64_t length);
    // The source ended or failed: nothing more will be prefetched.
    void endReading();

    NMutexInlineRec m_bufferMutex;
    pthread_cond_t m_changed;
    NSmartPtr<NInputStream> m_source;
    NRingBuffer m_ring;
    bool m_ended = false;
    NSmartPtr<NThread> m_thread;
    double m_lastReportTime = 0;
    uint64_t m_lastReadBytes = 0;
    double m_readTime = 0;
    bool m_closeCalled = false;
};
