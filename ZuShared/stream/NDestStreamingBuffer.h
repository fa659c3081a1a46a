#pragma once

#include <pthread.h>

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/stream/MDestStreamBuffer.h"
#include "ZuShared/stream/MOutputStreamFlush.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/stream/NRingBuffer.h"
#include "ZuShared/thread/NSelector.h"

class NDestStreamingBuffer;
class NThread;

// Called once, on the writer thread, when the destination fails: with the
// buffer (retained for the call) and the destination's code.
using NDestStreamingBufferErrorCallback = NSelectorBase<void(NDestStreamingBuffer*, int32_t)>;

// An output stream whose writes are queued in a ring buffer and drained into
// a destination stream by a thread of its own ("NDestStreamingBuffer"), so a
// writer waits only while the ring is full, never for the destination: the
// transport's channel-zero output (32 KiB) and the virtual-socket
// dispatcher's output (128 KiB).
//
// Every operation may be called from any thread. The destination's write
// runs on the writer thread without the buffer's mutex, straight from the
// ring's storage. The first failing destination write ends the buffer: its
// code is kept and answered by every later write and waitForSpace, and the
// write-error listeners are called once, on the writer thread, without the
// buffer's mutex held and each with its target retained for the call.
//
// The owner closes the buffer before it lets go of it; destruction closes it
// as well, and a buffer being destroyed while its destination fails calls no
// listener.
class NDestStreamingBuffer : public NOutputStream, public MDestStreamBuffer, public MOutputStreamFlush {
    N_CLASS(NDestStreamingBuffer, NOutputStream, MDestStreamBuffer, MOutputStreamFlush)
public:
    // Sizes the ring to `size` rounded up to a power of two (at least 8) and
    // starts the writer thread. `destination` is retained; it may be null
    // until something is queued (bytes then wait for setDestination). A size
    // that cannot be allocated leaves the buffer closed with -4.
    NDestStreamingBuffer(NOutputStream* destination, uint64_t size);
    ~NDestStreamingBuffer() override;

    static void create(NOutputStream* destination, uint64_t size, NSmartPtr<NDestStreamingBuffer>& out);

    // Queues every byte, waiting while the ring is full: 0, or the stored
    // code once the buffer is closed (-3) or its destination failed.
    NResult write(const void* buffer, uint64_t length) override;
    // Stops the buffer for good: closes the destination, releases blocked
    // writers with -3, joins the writer thread. Bytes still queued are
    // dropped. Does nothing once the buffer is closed or its destination
    // has failed.
    void close() override;

    uint64_t freeSpace() override;
    uint64_t capacity() override;
    // Waits until the ring is empty or the buffer is closed; answers 0.
    NResult flush() override;

    // 0 when `n` bytes can be queued without waiting; otherwise waits once,
    // up to `timeoutSeconds` (not at all when that is 0 or less), for space:
    // 0, -101 when there is still not enough, or the stored code once the
    // buffer is closed or failed.
    NResult waitForSpace(uint64_t n, double timeoutSeconds);
    // Replaces the destination (null detaches it; detach only after flush).
    void setDestination(NOutputStream* destination);
    // Queued bytes as whole percent of the capacity.
    uint32_t fillPercent();

    template<typename T, typename Method>
    void addWriteErrorListener(T* target, Method method)
    {
        addWriteErrorListener(NDestStreamingBufferErrorCallback::create(target, method));
    }
    void addWriteErrorListener(NSmartPtr<NDestStreamingBufferErrorCallback> callback);
    void removeWriteErrorListeners(const void* target);

private:
    void writerLoop();
    // Ends the buffer after the destination failed; runs on the writer
    // thread with m_bufferMutex held by `locker` and returns without it.
    void destinationFailed(int32_t code, NMutexLocker& locker);

    NMutexInlineRec m_bufferMutex;
    pthread_cond_t m_dataQueued;
    int32_t m_writeState = 0;
    pthread_cond_t m_spaceFreed;
    NSmartPtr<NOutputStream> m_destination;
    NRingBuffer m_ring;
    NSmartPtr<NThread> m_thread;
    NSelectorList<void(NDestStreamingBuffer*, int32_t)> m_writeErrorListeners;
    bool m_destroying = false;
};
