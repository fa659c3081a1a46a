#include "ZuShared/media/NMediaSampleBufferPool.h"

#define kModule "NMediaSampleBufferPool"

NMediaSampleBufferPooled::NMediaSampleBufferPooled()
    : NMediaSampleBuffer(uint8_t(NGrowableArray<uint8_t>::kGrowable | NGrowableArray<uint8_t>::kNeverShrink))
{
}

NMediaSampleBufferPooled::~NMediaSampleBufferPooled() = default;

void NMediaSampleBufferPooled::dealloc()
{
    if (!m_pool) {
        delete this;
        return;
    }
    setLength(0);
    // The pool may go with the reference this buffer gives up; keep it for
    // the return. Nothing touches this buffer after returnBuffer: the pool's
    // last release may delete it.
    NSmartPtr<NMediaSampleBufferPool> pool(m_pool);
    pool->returnBuffer(this);
}

NMediaSampleBufferPool::NMediaSampleBufferPool()
    : m_free(NGrowableArray<NMediaSampleBufferPooled*>::make(
          NGrowableArray<NMediaSampleBufferPooled*>::kGrowable | NGrowableArray<NMediaSampleBufferPooled*>::kNeverShrink))
{
}

NMediaSampleBufferPool::~NMediaSampleBufferPool()
{
    for (uint64_t i = 0; i < m_free.count; ++i)
        delete m_free.items[i];
    m_free.freeStorage();
}

void NMediaSampleBufferPool::create(NSmartPtr<NMediaSampleBufferPool>& out)
{
    out = NMakeObject<NMediaSampleBufferPool>();
}

void NMediaSampleBufferPool::getBuffer(NSmartPtr<NMediaSampleBufferPooled>& out)
{
    NMutexLocker locker(m_mutex);
    NMediaSampleBufferPooled* buffer = nullptr;
    if (m_free.count) {
        buffer = m_free.items[m_free.count - 1];
        m_free.resize(m_free.count - 1);
    } else {
        buffer = new NMediaSampleBufferPooled();
    }
    buffer->retain();
    retain();
    NMediaSampleBufferPool* previous = buffer->m_pool;
    buffer->m_pool = this;
    if (previous)
        previous->release();
    out = NSmartPtr<NMediaSampleBufferPooled>::adopt(buffer);
}

void NMediaSampleBufferPool::returnBuffer(NMediaSampleBufferPooled* buffer)
{
    {
        NMutexLocker locker(m_mutex);
        m_free.append(buffer);
        buffer->m_pool = nullptr;
    }
    // The buffer's reference; the caller still holds one for the return.
    release();
}

uint64_t NMediaSampleBufferPool::waitingCount()
{
    NMutexLocker locker(m_mutex);
    return m_free.count;
}
