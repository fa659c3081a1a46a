#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NRingBuffer.h"

// An input stream that hands out its source's bytes only once at least a
// threshold of them has gathered (1 at first), reading the source itself
// before every wait and read. Nothing in the system creates one today.
//
// Every operation may be called from any thread. A threshold above the
// capacity counts as the capacity. When the source ends, what has gathered
// below the threshold is still handed out before -103 is answered.
class NSourceStreamBuffer : public NInputStream {
    N_CLASS(NSourceStreamBuffer, NInputStream)
public:
    // Retains `source` and sizes the ring to `size` rounded up to a power of
    // two (at least 8).
    NSourceStreamBuffer(NInputStream* source, uint64_t size);
    ~NSourceStreamBuffer() override;

    static void create(NInputStream* source, uint64_t size, NSmartPtr<NSourceStreamBuffer>& out);

    void setThreshold(uint64_t threshold);

    // 0 once the threshold is reached; otherwise the source's wait (without
    // the buffer's mutex), or -3 when the buffer was closed meanwhile.
    // Source failures are answered.
    NResult wait(double seconds) override;
    // Up to `length` bytes once the threshold is reached, else -102. Source
    // failures are answered.
    NResult read(void* buffer, uint64_t length, uint64_t* got) override;

private:
    // Reads the source into the ring until the threshold is reached or it
    // has nothing more now; runs with m_bufferMutex held.
    NResult fill();
    // Whether the stored bytes may be handed out.
    bool ready() const;

    NMutexInlineRec m_bufferMutex;
    NSmartPtr<NInputStream> m_source;
    NRingBuffer m_ring;
    uint64_t m_threshold = 1;
    bool m_sourceEnded = false;
};
