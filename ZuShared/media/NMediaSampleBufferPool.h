#pragma once

#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/object/NMutex.h"

class NMediaSampleBufferPool;

// A buffer handed out by a pool. When its last reference goes it is not
// freed: it goes back to its pool with length 0, keeping its memory (it
// grows in powers of two and never shrinks), and waits there with a count
// of 0 and no reference to the pool.
class NMediaSampleBufferPooled : public NMediaSampleBuffer {
    // N_CLASS without its dealloc, which this class replaces.
public:
    static constexpr char kClassName[] = "NMediaSampleBufferPooled";
    using NObject::copy;
    using NObject::description;
    using NObject::hash;
    using NObject::isEqual;
    using NObject::mutableCopy;
    using NObject::release;
    using NObject::retain;
    using NObject::retainCount;
    const char* className() const override { return kClassName; }
    NObject* primaryObject() override { return this; }
    void* castTo(const char* name) override
    {
        if (name == kClassName)
            return static_cast<void*>(this);
        return NMediaSampleBuffer::castTo(name);
    }
    // Goes back to the pool instead of being freed.
    void dealloc() override;

    NMediaSampleBufferPooled();
    ~NMediaSampleBufferPooled() override;

private:
    friend class NMediaSampleBufferPool;
    // Retained while the buffer is handed out; null while it waits.
    NMediaSampleBufferPool* m_pool = nullptr;
};

// Buffers for a stream of equally sized outputs (a converter's, an
// encoder's), reused last in, first out, so that the memory most recently
// used (most likely still cached) serves next. Getting and returning may
// happen on different threads: m_mutex guards the free list. The pool lives
// as long as its owner or any handed-out buffer holds it.
class NMediaSampleBufferPool : public NObject {
    N_CLASS(NMediaSampleBufferPool, NObject)
public:
    NMediaSampleBufferPool();
    // Deletes the waiting buffers (none can be handed out: each holds the pool).
    ~NMediaSampleBufferPool() override;

    static void create(NSmartPtr<NMediaSampleBufferPool>& out);

    // A buffer of length 0 (a reused one keeps its capacity).
    void getBuffer(NSmartPtr<NMediaSampleBufferPooled>& out);
    // Takes a buffer whose count reached 0; only its dealloc calls this.
    void returnBuffer(NMediaSampleBufferPooled* buffer);

    uint64_t waitingCount();

private:
    NMutexInlineRec m_mutex;
    // Grows in powers of two and never shrinks, so that a steady flow of
    // gets and returns does not reallocate it.
    NGrowableArray<NMediaSampleBufferPooled*> m_free;
};
