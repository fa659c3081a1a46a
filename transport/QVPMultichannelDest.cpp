#include "transport/QVPMultichannelDest.h"

#include <cstring>
#include <new>

#include "ZuShared/system/NLog.h"
#include "transport/QVPMultichannelWriter.h"
#include "transport/QVPOutputBudget.h"

#define kModule "QVPMultichannelDest"

QVPMultichannelDest::QVPMultichannelDest(QVPMultichannelWriter* writer, int64_t channel, QVPOutputBudget* budget)
    : m_writer(writer)
    , m_channel(channel)
    , m_budget(budget)
{
    NConditionInitMonotonic(&m_taken);
    // Ready before the first write, as a buffer of 128 KiB would be.
    for (size_t i = 0; i < kInitialBlocks; ++i) {
        std::unique_ptr<QVPMultichannelBlock> block(new (std::nothrow) QVPMultichannelBlock);
        if (block)
            m_spare.push_back(std::move(block));
    }
}

QVPMultichannelDest::~QVPMultichannelDest()
{
    // What never left no longer counts.
    if (m_budget)
        m_budget->remove(m_queued + m_preBuffer.size(), m_priority.load(std::memory_order_relaxed));
    pthread_cond_destroy(&m_taken);
}

std::unique_ptr<QVPMultichannelBlock> QVPMultichannelDest::newBlock()
{
    if (!m_spare.empty()) {
        std::unique_ptr<QVPMultichannelBlock> block = std::move(m_spare.back());
        m_spare.pop_back();
        block->m_length = 0;
        return block;
    }
    return std::unique_ptr<QVPMultichannelBlock>(new (std::nothrow) QVPMultichannelBlock);
}

void QVPMultichannelDest::updateCounts()
{
    m_bufferCount.store(m_queued, std::memory_order_release);
    m_preBufferCount.store(m_preBuffer.size(), std::memory_order_release);
}

void QVPMultichannelDest::queued(uint64_t length, NSmartPtr<QVPMultichannelWriter>& writer)
{
    updateCounts();
    addBytesWritten(length);
    if (m_budget)
        m_budget->add(length, m_priority.load(std::memory_order_relaxed));
    // A writer on its way out (its count already at zero) has closed or is
    // closing this stream; nothing is left to wake.
    if (m_writer && m_writer->retainUnlessReleased())
        writer = NSmartPtr<QVPMultichannelWriter>::adopt(m_writer);
}

void QVPMultichannelDest::writer(NSmartPtr<QVPMultichannelWriter>& out)
{
    NMutexLocker locker(m_mutex);
    out = nullptr;
    if (m_writer && m_writer->retainUnlessReleased())
        out = NSmartPtr<QVPMultichannelWriter>::adopt(m_writer);
}

NResult QVPMultichannelDest::write(const void* buffer, uint64_t length)
{
    if (length && !buffer)
        return NResult { kNResultInvalidArguments };
    NSmartPtr<QVPMultichannelWriter> writer;
    {
        NMutexLocker locker(m_mutex);
        if (m_closed)
            return NResult { kNResultCancelled };
        if (!length)
            return NResult { kNResultOK };
        const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
        QVPMultichannelBlock* tail = m_blocks.empty() ? nullptr : m_blocks.back().get();
        uint64_t room = tail ? kQVPMaxDataPacketPayload - tail->m_length : 0;
        // Every block the write needs first, so that a failing allocation
        // leaves nothing half written.
        std::vector<std::unique_ptr<QVPMultichannelBlock>> blocks;
        if (length > room) {
            uint64_t needed = (length - room + kQVPMaxDataPacketPayload - 1) / kQVPMaxDataPacketPayload;
            blocks.reserve(size_t(needed));
            for (uint64_t i = 0; i < needed; ++i) {
                std::unique_ptr<QVPMultichannelBlock> block = newBlock();
                if (!block) {
                    NLog(kModule, this, 1, "channel %lld cannot buffer %llu more bytes", (long long)m_channel,
                        (unsigned long long)length);
                    for (std::unique_ptr<QVPMultichannelBlock>& unused : blocks)
                        recycleBlock(std::move(unused));
                    return NResult { kNResultOverflow };
                }
                blocks.push_back(std::move(block));
            }
        }
        uint64_t first = length < room ? length : room;
        if (first) {
            std::memcpy(tail->payload() + tail->m_length, bytes, first);
            tail->m_length += first;
        }
        uint64_t done = first;
        for (std::unique_ptr<QVPMultichannelBlock>& block : blocks) {
            uint64_t n = length - done < kQVPMaxDataPacketPayload ? length - done : kQVPMaxDataPacketPayload;
            std::memcpy(block->payload(), bytes + done, n);
            block->m_length = n;
            done += n;
            m_blocks.push_back(std::move(block));
        }
        m_queued += length;
        queued(length, writer);
    }
    // Without the stream's mutex: the writer takes its own first, then ours.
    if (writer)
        writer->wake();
    return NResult { kNResultOK };
}

NResult QVPMultichannelDest::writePreRaw(const void* buffer, uint64_t length)
{
    if (length && !buffer)
        return NResult { kNResultInvalidArguments };
    NSmartPtr<QVPMultichannelWriter> writer;
    {
        NMutexLocker locker(m_mutex);
        if (m_closed)
            return NResult { kNResultCancelled };
        if (!length)
            return NResult { kNResultOK };
        NResult result = m_preBuffer.write(buffer, length);
        if (result.failed()) {
            NLog(kModule, this, 1, "channel %lld cannot buffer %llu more raw bytes", (long long)m_channel,
                (unsigned long long)length);
            return result;
        }
        queued(length, writer);
    }
    if (writer)
        writer->wake();
    return NResult { kNResultOK };
}

void QVPMultichannelDest::close()
{
    NMutexLocker locker(m_mutex);
    if (m_closed)
        return;
    NOutputStream::close();
    m_writer = nullptr;
    // Nothing more is written: the spare blocks go now, the queued ones as
    // they are sent.
    m_spare.clear();
    pthread_cond_broadcast(&m_taken);
}

bool QVPMultichannelDest::isFinished()
{
    NMutexLocker locker(m_mutex);
    return m_closed && !hasData() && !hasPreRaw();
}

void QVPMultichannelDest::setPriority(int32_t priority)
{
    // Under the mutex, as the budget's counts of what the stream holds are
    // kept: they move to the new priority with the bytes.
    NMutexLocker locker(m_mutex);
    int32_t previous = m_priority.exchange(priority, std::memory_order_relaxed);
    if (m_budget)
        m_budget->reprioritize(m_queued + m_preBuffer.size(), previous, priority);
}

int32_t QVPMultichannelDest::priority()
{
    return m_priority.load(std::memory_order_relaxed);
}

uint64_t QVPMultichannelDest::bufferedBytes()
{
    return m_bufferCount.load(std::memory_order_acquire) + m_preBufferCount.load(std::memory_order_acquire);
}

NResult QVPMultichannelDest::waitUntilBufferedBelow(uint64_t limit, int64_t timeoutMicroseconds)
{
    NMutexLocker locker(m_mutex);
    if (m_closed)
        return NResult { kNResultCancelled };
    if (m_queued <= limit)
        return NResult { kNResultOK };
    if (timeoutMicroseconds != 0) {
        ++m_roomWaiters;
        NConditionWaitSeconds(&m_taken, &m_mutex.m_mutex, double(timeoutMicroseconds) / 1e6);
        --m_roomWaiters;
    }
    if (m_closed)
        return NResult { kNResultCancelled };
    if (m_queued <= limit)
        return NResult { kNResultOK };
    return NResult { kNResultSocketInProgress };
}

void QVPMultichannelDest::outputBudget(NSmartPtr<QVPOutputBudget>& out)
{
    out = m_budget;
}

std::unique_ptr<QVPMultichannelBlock> QVPMultichannelDest::takeBlock()
{
    std::unique_ptr<QVPMultichannelBlock> block;
    bool wake;
    {
        NMutexLocker locker(m_mutex);
        if (m_blocks.empty())
            return nullptr;
        block = std::move(m_blocks.front());
        m_blocks.pop_front();
        m_queued -= block->m_length;
        updateCounts();
        if (m_budget)
            m_budget->remove(block->m_length, m_priority.load(std::memory_order_relaxed));
        wake = m_roomWaiters > 0;
    }
    // After letting go of the mutex: a producer waiting for room checked the
    // count under it and is in its wait by now, and wakes without waiting
    // for the mutex.
    if (wake)
        pthread_cond_broadcast(&m_taken);
    return block;
}

void QVPMultichannelDest::recycleBlock(std::unique_ptr<QVPMultichannelBlock> block)
{
    NMutexLocker locker(m_mutex);
    if (!m_closed && m_spare.size() < kSpareBlocks)
        m_spare.push_back(std::move(block));
}

uint64_t QVPMultichannelDest::takePreRaw(uint8_t* destination, uint64_t size)
{
    NMutexLocker locker(m_mutex);
    uint64_t n = m_preBuffer.read(destination, size);
    updateCounts();
    if (m_budget)
        m_budget->remove(n, m_priority.load(std::memory_order_relaxed));
    if (n)
        pthread_cond_broadcast(&m_taken);
    return n;
}

bool QVPMultichannelDest::hasData()
{
    return m_bufferCount.load(std::memory_order_acquire) != 0;
}

bool QVPMultichannelDest::hasPreRaw()
{
    return m_preBufferCount.load(std::memory_order_acquire) != 0;
}
