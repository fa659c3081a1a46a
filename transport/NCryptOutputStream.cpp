#include "transport/NCryptOutputStream.h"

#include <chrono>
#include <cstring>

#include "ZuShared/coding/NAESCryptorCBC.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NRandomStream.h"
#include "ZuShared/thread/NSelector.h"
#include "ZuShared/thread/NThread.h"
#include "transport/QVPTransportThread.h"

#define kModule "NCryptOutputStream"

namespace {

// One short pause of a spin-wait loop.
inline void spinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

} // namespace

NCryptOutputStream::NCryptOutputStream(NOutputStream* inner)
    : m_inner(inner)
{
    NMutableData::withLength(0x8000, m_record);
    NRandomStream::newInstance(m_random);
}

NCryptOutputStream::~NCryptOutputStream() = default;

NResult NCryptOutputStream::setKey(NData* key)
{
    if (!key || key->length() < 16) {
        NLog(kModule, this, 1, "stream key of %d bytes refused", key ? int(key->length()) : 0);
        return NResult { kNResultInvalidArguments };
    }
    static const uint8_t zeroIV[NAESCryptorCBC::kIVLength] = {};
    NSmartPtr<NAESCryptorCBC> cipher;
    NResult result = NAESCryptorCBC::create(key->bytes(), 128, zeroIV, cipher);
    if (result.failed())
        return result;
    NMutexLocker locker(m_writeMutex);
    m_cipher = cipher;
    return result;
}

NResult NCryptOutputStream::takeRandom(uint8_t* out, uint64_t n)
{
    while (n) {
        if (!m_randomLeft) {
            if (!m_random)
                return NResult { kNResultNotReady };
            uint64_t got = 0;
            NResult result = m_random->readFully(m_randomPool, kRandomPool, &got);
            if (result.failed()) {
                NLog(kModule, this, 1, "no random bytes: %d", int(result.m_code));
                return result;
            }
            m_randomLeft = kRandomPool;
        }
        uint64_t piece = n < m_randomLeft ? n : m_randomLeft;
        std::memcpy(out, m_randomPool + (kRandomPool - m_randomLeft), piece);
        m_randomLeft -= piece;
        out += piece;
        n -= piece;
    }
    return NResult { kNResultOK };
}

const uint8_t* NCryptOutputStream::Source::take(uint64_t n, uint8_t* scratch)
{
    while (index < count && offset >= pieces[index].length) {
        ++index;
        offset = 0;
    }
    const uint8_t* here = static_cast<const uint8_t*>(pieces[index].bytes) + offset;
    if (pieces[index].length - offset >= n) {
        offset += n;
        return here;
    }
    // The run crosses into the next pieces.
    uint64_t filled = 0;
    while (filled < n) {
        while (offset >= pieces[index].length) {
            ++index;
            offset = 0;
        }
        uint64_t available = pieces[index].length - offset;
        uint64_t piece = n - filled < available ? n - filled : available;
        std::memcpy(scratch + filled, static_cast<const uint8_t*>(pieces[index].bytes) + offset, piece);
        offset += piece;
        filled += piece;
    }
    return scratch;
}

NResult NCryptOutputStream::sealRecord(const uint8_t* bytes, uint64_t length, uint8_t* out)
{
    NResult result { kNResultOK };
    if (m_firstRecord) {
        // The random first block makes two streams under one key differ
        // from their first byte on.
        result = takeRandom(out, kBlock);
        if (result.ok())
            result = m_cipher->encrypt(out, kBlock, nullptr);
        if (result.failed())
            return result;
        m_firstRecord = false;
        out += kBlock;
    }
    uint64_t inHeader = length < kBlock - 2 ? length : kBlock - 2;
    out[0] = uint8_t(length >> 8);
    out[1] = uint8_t(length);
    std::memcpy(out + 2, bytes, inHeader);
    result = takeRandom(out + 2 + inHeader, kBlock - 2 - inHeader);
    if (result.ok())
        result = m_cipher->encrypt(out, kBlock, nullptr);
    bytes += inHeader;
    uint64_t rest = length - inHeader;
    out += kBlock;
    // Whole blocks go straight from the caller's bytes in one cipher call.
    uint64_t whole = rest / kBlock * kBlock;
    if (result.ok() && whole)
        result = m_cipher->encrypt(bytes, whole, out);
    uint64_t tail = rest - whole;
    if (result.ok() && tail) {
        std::memcpy(out + whole, bytes + whole, tail);
        result = takeRandom(out + whole + tail, kBlock - tail);
        if (result.ok())
            result = m_cipher->encrypt(out + whole, kBlock, nullptr);
    }
    return result;
}

uint64_t NCryptOutputStream::planBatch(uint64_t length, uint64_t* wire) const
{
    uint64_t size = m_firstRecord ? kBlock : 0;
    uint64_t taken = 0;
    while (taken < length) {
        uint64_t piece = length - taken < kMaxRecord ? length - taken : kMaxRecord;
        if (taken && size + recordSize(piece) > kMaxBatch)
            break;
        size += recordSize(piece);
        taken += piece;
    }
    *wire = size;
    return taken;
}

NResult NCryptOutputStream::sealRecords(Source& source, uint64_t taken, uint8_t* out)
{
    uint64_t used = 0;
    for (uint64_t done = 0; done < taken;) {
        uint64_t piece = taken - done < kMaxRecord ? taken - done : kMaxRecord;
        uint64_t size = recordSize(piece) + (m_firstRecord ? kBlock : 0);
        if (source.count > 1 && !m_scratch)
            m_scratch.reset(new uint8_t[kMaxRecord]);
        NResult result = sealRecord(source.take(piece, m_scratch.get()), piece, out + used);
        if (result.failed())
            return result;
        used += size;
        done += piece;
    }
    return NResult { kNResultOK };
}

NResult NCryptOutputStream::sealBatch(Source& source, uint64_t length, uint64_t* consumed)
{
    uint64_t wire = 0;
    uint64_t taken = planBatch(length, &wire);
    if (uint64_t(m_record->length()) < wire)
        m_record->setLength(wire);
    NResult result = sealRecords(source, taken, m_record->mutableBytes());
    if (result.failed())
        return result;
    m_recordLength = wire;
    *consumed = taken;
    return NResult { kNResultOK };
}

void NCryptOutputStream::enableWriteBehind()
{
    NMutexLocker locker(m_writeMutex);
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_writeBehind = true;
}

void NCryptOutputStream::setSenderIdleSecondsForTesting(double seconds)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_senderIdleSeconds = seconds;
}

void NCryptOutputStream::setSealingHookForTesting(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_sealingHook = std::move(hook);
}

bool NCryptOutputStream::closingForTesting()
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_closing;
}

bool NCryptOutputStream::senderWaitingForTesting()
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_senderWaiting;
}

NResult NCryptOutputStream::write(const void* buffer, uint64_t length)
{
    NOutputPiece piece { buffer, length };
    Source source { &piece, 1 };
    return writeSource(source, length, false);
}

namespace {

uint64_t cryptPiecesLength(const NOutputPiece* pieces, uint64_t count)
{
    uint64_t length = 0;
    for (uint64_t i = 0; i < count; ++i)
        length += pieces[i].length;
    return length;
}

} // namespace

NResult NCryptOutputStream::writeGathered(const NOutputPiece* pieces, uint64_t count)
{
    Source source { pieces, count };
    return writeSource(source, cryptPiecesLength(pieces, count), false);
}

NResult NCryptOutputStream::writeGatheredMoreFollows(const NOutputPiece* pieces, uint64_t count)
{
    Source source { pieces, count };
    return writeSource(source, cryptPiecesLength(pieces, count), true);
}

NResult NCryptOutputStream::writeSource(Source& source, uint64_t length, bool moreFollows)
{
    NMutexLocker locker(m_writeMutex);
    if (!m_cipher || !m_inner)
        return NResult { kNResultNotReady };
    if (m_writeBehind)
        return writeBehind(source, length, moreFollows);
    return writeThrough(source, length);
}

NResult NCryptOutputStream::writeThrough(Source& source, uint64_t length)
{
    while (length) {
        uint64_t piece = 0;
        NResult result = sealBatch(source, length, &piece);
        if (result.failed())
            return result;
        result = m_inner->write(m_record->bytes(), m_recordLength);
        if (result.failed())
            return result;
        addBytesWritten(piece);
        length -= piece;
    }
    return NResult { kNResultOK };
}

NResult NCryptOutputStream::writeInline(Source& source, uint64_t length, std::unique_lock<std::mutex>& lock)
{
    // Marked in flight, so that the sender and close() wait for it.
    m_inFlight = true;
    lock.unlock();
    NResult result = writeThrough(source, length);
    lock.lock();
    m_inFlight = false;
    if (result.failed())
        failLocked(result.m_code);
    wakeLocked();
    return result;
}

void NCryptOutputStream::releaseHeldLocked()
{
    m_fillingHeld = false;
    if (m_senderWaiting && m_slots[m_filling].length)
        m_queueChanged.notify_all();
}

NResult NCryptOutputStream::writeBehind(Source& source, uint64_t length, bool moreFollows)
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    if (m_sendError)
        return NResult { m_sendError };
    if (m_closing)
        return NResult { kNResultCancelled };
    if (!length)
        return NResult { kNResultOK };
    if (length <= kInlineWrite && idleLocked())
        return writeInline(source, length, lock);
    while (length) {
        uint64_t wire = 0;
        uint64_t taken = planBatch(length, &wire);
        // A batch joins the records already waiting while they stay within
        // one inner write; otherwise it waits for the sender to take them.
        auto room = [&] {
            const Slot& slot = m_slots[m_filling];
            return m_sendError || m_closing || !slot.length || slot.length + wire <= kMaxQueued;
        };
        if (!room())
            releaseHeldLocked();
        ++m_waiters;
        m_queueChanged.wait(lock, room);
        --m_waiters;
        if (m_sendError)
            return NResult { m_sendError };
        if (m_closing)
            return NResult { kNResultCancelled };
        Slot& slot = m_slots[m_filling];
        uint64_t offset = slot.length;
        m_sealing = true;
        std::function<void()> sealingHook = m_sealingHook;
        lock.unlock();
        if (sealingHook)
            sealingHook();
        if (!slot.data)
            NMutableData::withLength(kMaxQueued + kBlock, slot.data);
        if (uint64_t(slot.data->length()) < offset + wire)
            slot.data->setLength(offset + wire);
        NResult result = sealRecords(source, taken, slot.data->mutableBytes() + offset);
        lock.lock();
        m_sealing = false;
        if (result.failed()) {
            // The chain is broken: nothing more can follow it.
            failLocked(result.m_code);
            wakeLocked();
            return result;
        }
        if (m_sendError) {
            // The sender failed meanwhile and dropped the queue.
            wakeLocked();
            return NResult { m_sendError };
        }
        // The records may wait for the next write while every commit into
        // the slot said that one follows (the batches of one long write
        // follow each other), up to one batch's worth.
        // Once close() has begun nothing more follows: what it released
        // while this batch was being sealed stays released.
        bool held = (moreFollows || taken < length) && !m_closing;
        m_fillingHeld = held && (offset == 0 || m_fillingHeld);
        slot.length += wire;
        slot.dataBytes += taken;
        m_commits.fetch_add(1, std::memory_order_release);
        if (m_senderWaiting && !(m_fillingHeld && slot.length < kMaxBatch))
            m_queueChanged.notify_all();
        length -= taken;
        if (!m_senderRunning) {
            m_senderRunning = true;
            // Outside m_queueMutex: starting registers the thread with the
            // class factory, whose termination cancels threads and so may
            // call close(), which takes m_queueMutex.
            lock.unlock();
            startSender();
            lock.lock();
        }
    }
    return NResult { kNResultOK };
}

void NCryptOutputStream::startSender()
{
    NSmartPtr<NThread> thread;
    // Registered: the thread keeps this stream alive until its body returns,
    // and termination cancels it, which closes the stream.
    NThread::create(NSelectorWithTarget::create(this, &NCryptOutputStream::senderLoop), "NCryptOutputStream", true,
        thread);
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_sender = thread;
    }
    thread->addCancellable(this);
    thread->start();
}

void NCryptOutputStream::failLocked(int32_t code)
{
    if (m_sendError)
        return;
    m_sendError = code;
    // What was queued behind the failure can no longer follow it. A slot in
    // flight is only counted here: its sender works on its own copy of the
    // length.
    for (Slot& slot : m_slots) {
        slot.length = 0;
        slot.dataBytes = 0;
    }
}

void NCryptOutputStream::senderLoop()
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    auto idleSince = std::chrono::steady_clock::now();
    // Held records that waited out the idle time without the write that
    // should follow them: they leave anyway.
    bool heldTooLong = false;
    for (;;) {
        Slot& slot = m_slots[m_filling];
        // Records whose writer writes again at once stay until a batch has
        // gathered, also when this thread comes back from a write: it is
        // woken for them then.
        // A closing stream holds nothing back: its last records leave
        // before the sender ends.
        bool held = m_fillingHeld && slot.length < kMaxBatch && !heldTooLong && !m_closing;
        if (!m_sendError && slot.length && !m_sealing && !m_inFlight && !held) {
            // Take the waiting records; the writer fills the other buffer
            // meanwhile.
            heldTooLong = false;
            int sending = m_filling;
            m_filling ^= 1;
            m_inFlight = true;
            if (m_waiters)
                m_queueChanged.notify_all();
            uint64_t length = slot.length;
            uint64_t dataBytes = slot.dataBytes;
            lock.unlock();
            NResult result = m_inner->write(slot.data->bytes(), length);
            if (result.ok())
                addBytesWritten(dataBytes);
            else
                NLog(kModule, this, 1, "write of %llu bytes failed: %d", (unsigned long long)length,
                    int(result.m_code));
            lock.lock();
            m_inFlight = false;
            m_slots[sending].length = 0;
            m_slots[sending].dataBytes = 0;
            if (result.failed())
                failLocked(result.m_code);
            if (m_waiters)
                m_queueChanged.notify_all();
            idleSince = std::chrono::steady_clock::now();
            continue;
        }
        if (m_sendError || (m_closing && !m_sealing && !slot.length))
            break;
        if (!held && spinForCommit(lock))
            continue;
        // close() or a failure may have come while this thread was not
        // waiting; their wake-up is not kept.
        if (m_sendError || (m_closing && !m_sealing && !m_inFlight))
            continue;
        if (slot.length || m_sealing || m_inFlight) {
            // The writer commits its batch or ends its own write soon. Held
            // records wait for the write that follows them; should none
            // come, they still leave after the idle time.
            m_senderWaiting = true;
            bool timedOut = m_queueChanged.wait_for(lock, std::chrono::duration<double>(m_senderIdleSeconds))
                == std::cv_status::timeout;
            m_senderWaiting = false;
            heldTooLong = timedOut && held;
            continue;
        }
        auto until = idleSince + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(m_senderIdleSeconds));
        m_senderWaiting = true;
        bool timedOut = m_queueChanged.wait_until(lock, until) == std::cv_status::timeout;
        m_senderWaiting = false;
        if (timedOut && idleLocked())
            break;
    }
    m_senderRunning = false;
    wakeLocked();
    lock.unlock();
    QVPLeaveThread(this);
}

bool NCryptOutputStream::spinForCommit(std::unique_lock<std::mutex>& lock)
{
    // Only a writer that is sealing a batch now commits soon; otherwise this
    // thread sleeps at once. Even then it looks only briefly before it
    // sleeps: a spinning thread takes a processor that the writer, or the
    // reader at the other end, may be waiting for on a busy machine, and a
    // batch of records takes longer to seal than a wake-up costs.
    if (!m_sealing)
        return false;
    uint64_t commits = m_commits.load(std::memory_order_relaxed);
    lock.unlock();
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kSpinSeconds);
    bool committed = false;
    while (!committed && std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 64 && !committed; ++i) {
            spinPause();
            committed = m_commits.load(std::memory_order_acquire) != commits;
        }
    }
    lock.lock();
    // A batch committed after the last look is counted under the mutex.
    return committed || m_commits.load(std::memory_order_relaxed) != commits;
}

NResult NCryptOutputStream::waitUntilSent(std::unique_lock<std::mutex>& lock)
{
    releaseHeldLocked();
    ++m_waiters;
    m_queueChanged.wait(lock, [&] { return m_sendError || idleLocked(); });
    --m_waiters;
    return NResult { m_sendError };
}

NResult NCryptOutputStream::flush()
{
    {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        NResult result = waitUntilSent(lock);
        if (result.failed())
            return result;
    }
    if (MOutputStreamFlush* flushing = m_inner ? NCast<MOutputStreamFlush>(m_inner.get()) : nullptr)
        return flushing->flush();
    return NResult { kNResultOK };
}

NResult NCryptOutputStream::writeAsync(NRunLoop* runLoop, const void* bytes, uint64_t length,
    NSmartPtr<NOutputStreamWriteCompletion> completion)
{
    MOutputStreamAsyncWrite* async = m_inner ? NCast<MOutputStreamAsyncWrite>(m_inner.get()) : nullptr;
    if (!async)
        return NResult { kNResultFail };
    NMutexLocker locker(m_writeMutex);
    if (!m_cipher)
        return NResult { kNResultNotReady };
    if (m_writeBehind) {
        // Queued records leave before these.
        std::unique_lock<std::mutex> lock(m_queueMutex);
        NResult sent = waitUntilSent(lock);
        if (sent.failed())
            return sent;
    }
    NOutputPiece whole { bytes, length };
    Source source { &whole, 1 };
    while (length) {
        uint64_t piece = 0;
        NResult result = sealBatch(source, length, &piece);
        if (result.failed())
            return result;
        // The inner stream copies the records before it returns, so the
        // record buffer can take the next batch at once.
        result = async->writeAsync(runLoop, m_record->bytes(), m_recordLength, completion);
        if (result.failed())
            return result;
        addBytesWritten(piece);
        length -= piece;
    }
    return NResult { kNResultOK };
}

void NCryptOutputStream::cancelAsyncWrite()
{
    if (MOutputStreamAsyncWrite* async = m_inner ? NCast<MOutputStreamAsyncWrite>(m_inner.get()) : nullptr)
        async->cancelAsyncWrite();
}

void NCryptOutputStream::close()
{
    NOutputStream::close();
    NSmartPtr<NThread> sender;
    {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        m_closing = true;
        if (m_writeBehind) {
            releaseHeldLocked();
            auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kCloseDrainSeconds);
            ++m_waiters;
            m_queueChanged.wait_until(lock, until, [&] { return m_sendError || idleLocked(); });
            --m_waiters;
        }
        sender = m_sender;
        wakeLocked();
    }
    // Not under m_writeMutex: closing the inner stream is what ends a write
    // that blocks in it.
    m_inner->close();
    QVPJoinUnlessCurrent(sender);
}

void NCryptOutputStream::substream(NSmartPtr<NStream>& out)
{
    out = m_inner.get();
}
