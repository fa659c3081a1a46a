#pragma once

#include <cstdint>

#include "ZuShared/object/NResult.h"

// A byte ring buffer: the queue under the streaming buffers, the encrypted
// streams, the reliable-UDP and virtual-socket streams and the transport
// channels. A plain record without a lock: its owner serialises every call.
//
// Invariant: m_writeOffset == (m_readOffset + m_count) % m_capacity and
// 0 <= m_count <= m_capacity. Capacities chosen by resize() and write() are
// powers of two of at least 8; copies take at most two contiguous pieces.
struct NRingBuffer {
    NRingBuffer() = default;
    // Storage of exactly `size` bytes (not rounded), empty.
    explicit NRingBuffer(uint64_t size);
    ~NRingBuffer();
    NRingBuffer(const NRingBuffer&) = delete;
    NRingBuffer& operator=(const NRingBuffer&) = delete;

    bool isAllocated() const { return m_storage != nullptr; }
    // Empties the buffer and keeps the storage.
    void clear();

    // The smallest power of two that is at least n and at least 8; 0 when n
    // is above 2^63 and no 64-bit power of two is large enough.
    static uint64_t roundUpCapacity(uint64_t n);

    // Moves the content into storage of roundUpCapacity(n) bytes, which may
    // be smaller than now as long as the content fits; a size below the
    // stored count is logged and ignored (answers 0). -4 when the size
    // cannot be represented or allocated; the buffer is then unchanged.
    NResult resize(uint64_t n);
    // Appends n bytes, growing the storage to the next power of two when
    // they do not fit. -4 (nothing written) when it cannot grow.
    NResult write(const void* source, uint64_t n);
    // Takes up to n bytes from the read side into `destination` and answers
    // how many it took (n, unless fewer are stored).
    uint64_t read(void* destination, uint64_t n);

    uint64_t size() const { return m_count; }
    uint64_t capacity() const { return m_capacity; }
    uint64_t freeSpace() const { return m_capacity - m_count; }

    // The stored bytes that lie contiguously from the read offset.
    uint64_t contiguousReadable() const;
    uint8_t* readPointer() const { return m_storage + m_readOffset; }
    // Drops n stored bytes from the read side (at most size()).
    void consume(uint64_t n);

    // The free bytes that lie contiguously from the write offset.
    uint64_t contiguousFree() const;
    uint8_t* writePointer() const { return m_storage + m_writeOffset; }
    // Counts n bytes placed at writePointer() as stored (at most
    // contiguousFree()).
    void commitWrite(uint64_t n);

    uint64_t m_capacity = 0;
    uint8_t* m_storage = nullptr;
    uint64_t m_readOffset = 0;
    uint64_t m_writeOffset = 0;
    uint64_t m_count = 0;
};
