#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "ZuShared/object/NObject.h"

// Makes many small objects quickly, for a reader that builds a whole tree
// of them at once (a JSON document of thousands of strings, numbers and
// collections). Objects are carved one after another out of 64 KiB chunks
// instead of being allocated one by one, and an object given back only
// counts down its chunk; a chunk is freed when its last object has gone and
// the arena has let go of it.
//
// The objects are ordinary in every other way: reference counted, released
// on any thread, kept as long as anyone likes (a kept object keeps its
// chunk, so an arena suits trees that are used and dropped together, not
// one object out of a large tree kept for ever). A chunk whose objects have
// all gone is kept for reuse by the next arena (a few megabytes at most).
//
// The arena itself is used by one thread; it lets go of its chunks when it
// is destroyed, which may come before or after its objects go.
class NObjectArena {
public:
    NObjectArena() = default;
    ~NObjectArena();
    NObjectArena(const NObjectArena&) = delete;
    NObjectArena& operator=(const NObjectArena&) = delete;

    // A new object of class T in the arena, retained once like NMakeObject.
    template<typename T, typename... Args>
    NSmartPtr<T> make(Args&&... args)
    {
        return makeWithExtra<T>(0, std::forward<Args>(args)...);
    }
    // The same with `extra` more bytes right after the object, for classes
    // that keep a variable part inline (strings with their units).
    template<typename T, typename... Args>
    NSmartPtr<T> makeWithExtra(size_t extra, Args&&... args)
    {
        void* memory = allocate(sizeof(T) + extra);
        bool inArena = memory != nullptr;
        if (!inArena)
            memory = NObject::operator new(sizeof(T) + extra);
        T* object = ::new (memory) T(std::forward<Args>(args)...);
        object->NObject::m_inArena = inArena;
        // Nobody else can see it yet: the count is set, not incremented.
        object->NObject::m_refCount.store(1, std::memory_order_relaxed);
        return NSmartPtr<T>::adopt(object);
    }

    // Gives an arena object's memory back to its chunk (NObject::dealloc
    // calls it after the destructor has run).
    static void release(void* memory);

    static constexpr size_t kChunkSize = 64 * 1024;
    // Objects larger than this are made on the heap as usual.
    static constexpr size_t kLargestObject = kChunkSize / 16;

private:
    struct Chunk;
    struct PendingReleases;

    // Memory for one object, 16-byte aligned: in the current chunk, in a
    // new one, or from the heap for a large object (null: use the heap).
    void* allocate(size_t size);
    void* allocateInNewChunk(size_t size);
    // Hands the count of the current chunk's objects to the chunk and drops
    // the arena's own hold on it.
    void letGoOfChunk();

    Chunk* m_chunk = nullptr;
    uint8_t* m_next = nullptr;
    uint8_t* m_end = nullptr;
    uint32_t m_made = 0; // objects made in the current chunk, not yet counted there
};
