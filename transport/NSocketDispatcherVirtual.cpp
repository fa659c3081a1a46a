#include "transport/NSocketDispatcherVirtual.h"

#include <algorithm>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/NDestStreamingBuffer.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/NThread.h"
#include "transport/NSocketHandleVirtual.h"
#include "transport/NSocketVirtual.h"
#include "transport/QVPTransportThread.h"

#define kModule "NSocketDispatcherVirtual"

namespace {

uint16_t virtualFramePort(const uint8_t* payload)
{
    return uint16_t(payload[0] | payload[1] << 8);
}

} // namespace

NSocketDispatcherVirtual::NSocketDispatcherVirtual(NInputStream* input, NOutputStream* output)
    : m_input(input)
{
    NDestStreamingBuffer::create(output, kOutputSize, m_output);
    m_output->addWriteErrorListener(this, &NSocketDispatcherVirtual::outputFailed);
    NMutableData::create(m_payloadBuffer);
}

NSocketDispatcherVirtual::~NSocketDispatcherVirtual()
{
    cancel();
    m_output->removeWriteErrorListeners(this);
    NLog(kModule, this, 3, "dtor");
}

void NSocketDispatcherVirtual::create(NInputStream* input, NOutputStream* output,
    NSmartPtr<NSocketDispatcherVirtual>& out)
{
    out = NMakeObject<NSocketDispatcherVirtual>(input, output);
}

void NSocketDispatcherVirtual::start()
{
    NSmartPtr<NThread> thread;
    {
        NMutexLocker locker(m_mutex);
        if (m_started || m_cancelled)
            return;
        m_started = true;
        // Registered: termination cancels the thread, which cancels the
        // dispatcher (closing the input it waits on), and joins it.
        NThread::create(NSelectorWithTarget::create(this, &NSocketDispatcherVirtual::readerBody),
            "NSocketDispatcherVirtualReader", true, m_thread);
        thread = m_thread;
    }
    thread->addCancellable(this);
    thread->start();
}

void NSocketDispatcherVirtual::makeSocket(uint16_t port, NSmartPtr<NSocketVirtual>& out)
{
    out = nullptr;
    NSmartPtr<NSocketHandleVirtual> handle = NMakeObject<NSocketHandleVirtual>();
    handle->setPort(port);
    handle->setId(port);
    NMutexLocker locker(m_mutex);
    if (m_cancelled)
        return;
    m_handles.push_back(handle);
    out = NMakeObject<NSocketVirtual>(this, handle.get());
}

void NSocketDispatcherVirtual::listen(uint16_t port, NSmartPtr<NSocketVirtual>& out)
{
    makeSocket(port, out);
}

void NSocketDispatcherVirtual::createSocket(NSmartPtr<NSocketVirtual>& out)
{
    makeSocket(0, out);
}

void NSocketDispatcherVirtual::cancel()
{
    NSmartPtr<NThread> thread;
    std::vector<NSmartPtr<NSocketHandleVirtual>> handles;
    {
        NMutexLocker locker(m_mutex);
        if (m_cancelled)
            return;
        NLog(kModule, this, 3, "cancelling");
        m_cancelled = true;
        thread = m_thread;
        handles = m_handles;
    }
    // Closing the input ends the reader's wait on it at once.
    if (m_input)
        m_input->close();
    m_output->close();
    if (thread)
        thread->cancel();
    for (const NSmartPtr<NSocketHandleVirtual>& handle : handles) {
        NResult failed = handle->setState(NSocketHandleVirtual::Failed, kNResultCancelled);
        (void)failed;
    }
}

void NSocketDispatcherVirtual::waitUntilStopped()
{
    NSmartPtr<NThread> thread;
    {
        NMutexLocker locker(m_mutex);
        thread = m_thread;
    }
    QVPJoinUnlessCurrent(thread);
}

bool NSocketDispatcherVirtual::readerShouldStop()
{
    NMutexLocker locker(m_mutex);
    return m_cancelled || (m_thread && m_thread->isCancelled());
}

void NSocketDispatcherVirtual::readerBody()
{
    uint8_t header[NSocketVirtualFrame::kHeaderLength];
    uint64_t have = 0;
    for (;;) {
        if (readerShouldStop()) {
            NLog(kModule, this, 3, "thread terminated");
            break;
        }
        // A time-out keeps what it read of the header: the next read goes
        // on from there, so the stream never loses its place.
        uint64_t got = 0;
        NResult result = m_input->readFully(header + have, sizeof header - have, &got);
        if (readerShouldStop())
            break;
        if (result.m_code == kNResultTimeout) {
            have += got < sizeof header - have ? got : 0;
            NLog(kModule, this, 3, "input timeout");
            continue;
        }
        if (result.failed()) {
            fail(result.m_code);
            break;
        }
        have = 0;
        NSocketVirtualFrame frame = NSocketVirtualFrame::decode(header);
        m_payloadBuffer->setLength(frame.length);
        result = frame.length ? m_input->readFully(m_payloadBuffer->mutableBytes(), frame.length, &got)
                              : NResult { kNResultOK };
        if (readerShouldStop())
            break;
        if (result.ok())
            result = dispatchFrame(frame, header, m_payloadBuffer->bytes());
        if (result.failed()) {
            fail(result.m_code);
            break;
        }
    }
    QVPLeaveThread(this);
}

NResult NSocketDispatcherVirtual::processFrame(const uint8_t* bytes, uint64_t length, uint64_t* used)
{
    *used = 0;
    if (length < NSocketVirtualFrame::kHeaderLength)
        return NResult { kNResultInsufficientData };
    NSocketVirtualFrame frame = NSocketVirtualFrame::decode(bytes);
    if (length - NSocketVirtualFrame::kHeaderLength < frame.length)
        return NResult { kNResultInsufficientData };
    *used = NSocketVirtualFrame::kHeaderLength + frame.length;
    return dispatchFrame(frame, bytes, bytes + NSocketVirtualFrame::kHeaderLength);
}

NResult NSocketDispatcherVirtual::dispatchFrame(const NSocketVirtualFrame& frame, const uint8_t* header,
    const uint8_t* payload)
{
    switch (frame.type) {
    case kNSocketVirtualConnect:
        return handleConnectRequest(frame, header, payload);
    case kNSocketVirtualAccepted:
        return handleAccepted(frame);
    case kNSocketVirtualRejected:
        return handleRejected(frame);
    case kNSocketVirtualData:
        return handleData(frame, payload);
    case kNSocketVirtualDisconnect:
        return handleDisconnect(frame);
    case kNSocketVirtualError:
        NLog(kModule, this, 3, "error message from the other side, failing");
        return NResult { kNResultFail };
    default:
        NLog(kModule, this, 3, "unknown packet type %d, ignoring", int(frame.type));
        return NResult { kNResultOK };
    }
}

uint64_t NSocketDispatcherVirtual::connectionCount()
{
    uint64_t count = 0;
    for (const NSmartPtr<NSocketHandleVirtual>& handle : m_handles) {
        int32_t state = handle->state();
        if (state == NSocketHandleVirtual::Connected || state == NSocketHandleVirtual::Connecting)
            ++count;
        else if (state == NSocketHandleVirtual::Listening)
            count += handle->pendingCount();
    }
    return count;
}

uint64_t NSocketDispatcherVirtual::connectionsOf(NSocketHandleVirtual* listener)
{
    uint64_t count = listener->pendingCount();
    uint16_t port = listener->port();
    // Also those the peer has disconnected: their sockets (and what their
    // owners run for them) are still there until closed.
    for (const NSmartPtr<NSocketHandleVirtual>& handle : m_accepted) {
        if (handle->port() == port && !handle->isCancelled() && handle->state() != NSocketHandleVirtual::Failed)
            ++count;
    }
    return count;
}

NSmartPtr<NSocketHandleVirtual> NSocketDispatcherVirtual::findHandle(uint16_t id, int32_t state)
{
    NMutexLocker locker(m_mutex);
    for (const NSmartPtr<NSocketHandleVirtual>& handle : m_handles) {
        if (handle->id() == id && handle->state() == state)
            return handle;
    }
    return nullptr;
}

NResult NSocketDispatcherVirtual::handleConnectRequest(const NSocketVirtualFrame& frame, const uint8_t* header,
    const uint8_t* payload)
{
    if (frame.length < 2) {
        NLog(kModule, this, 3, "connect request without a port");
        return NResult { kNResultFail };
    }
    uint16_t port = virtualFramePort(payload);
    std::vector<NSmartPtr<NSocketHandleVirtual>> listeners;
    uint64_t connections;
    bool limited = false;
    {
        NMutexLocker locker(m_mutex);
        // A new connection under an id this side closed before.
        m_closedIds.erase(frame.id);
        connections = connectionCount();
        for (const NSmartPtr<NSocketHandleVirtual>& handle : m_handles) {
            if (handle->port() != port || handle->state() != NSocketHandleVirtual::Listening)
                continue;
            // Refused here, before an accept: a connection accepted and
            // closed at once would meet the peer's first data on its way.
            int64_t limit = handle->connectionLimit();
            if (limit >= 0 && connectionsOf(handle.get()) >= uint64_t(limit)) {
                limited = true;
                continue;
            }
            listeners.push_back(handle);
        }
    }
    if (connections >= kMaxConnections) {
        NLog(kModule, this, 2, "conn reject %d, %llu connections open or waiting", int(frame.id),
            (unsigned long long)connections);
        return writeFrame(kNSocketVirtualRejected, frame.id, nullptr, 0);
    }
    NSmartPtr<NData> request;
    NData::withBytes(payload, frame.length, request);
    for (const NSmartPtr<NSocketHandleVirtual>& listener : listeners) {
        if (listener->queueIncoming(header, request).ok())
            return NResult { kNResultOK };
    }
    // A full backlog is answered like a port nobody listens on: the peer's
    // connect fails, every other connection goes on.
    if (!listeners.empty())
        NLog(kModule, this, 3, "conn reject %d, backlog full", int(frame.id));
    else if (limited)
        NLog(kModule, this, 2, "conn reject %d, port %d has its most connections", int(frame.id), int(port));
    else
        NLog(kModule, this, 3, "conn reject %d", int(frame.id));
    return writeFrame(kNSocketVirtualRejected, frame.id, nullptr, 0);
}

NResult NSocketDispatcherVirtual::handleAccepted(const NSocketVirtualFrame& frame)
{
    NSmartPtr<NSocketHandleVirtual> handle = findHandle(frame.id, NSocketHandleVirtual::Connecting);
    if (!handle)
        return writeFrame(kNSocketVirtualError, frame.id, nullptr, 0);
    NResult changed = handle->setState(NSocketHandleVirtual::Connected);
    (void)changed;
    return NResult { kNResultOK };
}

NResult NSocketDispatcherVirtual::handleRejected(const NSocketVirtualFrame& frame)
{
    NSmartPtr<NSocketHandleVirtual> handle = findHandle(frame.id, NSocketHandleVirtual::Connecting);
    if (!handle) {
        NLog(kModule, this, 3, "error handleConnReject!!!");
        return writeFrame(kNSocketVirtualError, frame.id, nullptr, 0);
    }
    NResult changed = handle->setState(NSocketHandleVirtual::Failed, kNResultSocketConnectionRefused);
    (void)changed;
    return NResult { kNResultOK };
}

NResult NSocketDispatcherVirtual::handleData(const NSocketVirtualFrame& frame, const uint8_t* payload)
{
    NSmartPtr<NSocketHandleVirtual> handle;
    bool closedHere = false;
    {
        // One look under the mutex: a close takes the handle out and
        // records its id in one step (forgetHandle), so data that crosses
        // it finds one or the other.
        NMutexLocker locker(m_mutex);
        handle = findHandle(frame.id, NSocketHandleVirtual::Connected);
        closedHere = !handle && m_closedIds.count(frame.id) != 0;
    }
    if (!handle) {
        if (closedHere) {
            NLog(kModule, this, 3, "late data for closed connection %d dropped", int(frame.id));
            return NResult { kNResultOK };
        }
        NLog(kModule, this, 3, "bad target, sending error");
        return writeFrame(kNSocketVirtualError, frame.id, nullptr, 0);
    }
    // Without the dispatcher's mutex: this waits while the connection's
    // buffer is full.
    NResult delivered = handle->deliver(payload, frame.length);
    if (delivered.failed())
        NLog(kModule, this, 3, "data for closed connection %d dropped: %d", int(frame.id), int(delivered.m_code));
    return NResult { kNResultOK };
}

NResult NSocketDispatcherVirtual::handleDisconnect(const NSocketVirtualFrame& frame)
{
    NSmartPtr<NSocketHandleVirtual> handle = findHandle(frame.id, NSocketHandleVirtual::Connected);
    if (!handle) {
        NLog(kModule, this, 3, "ignored disconnect from %d", int(frame.id));
        return NResult { kNResultOK };
    }
    NLog(kModule, this, 3, "virtual socket client id %d disconnect", int(frame.id));
    NResult changed = handle->setState(NSocketHandleVirtual::Closed);
    (void)changed;
    NMutexLocker locker(m_mutex);
    m_handles.erase(std::remove(m_handles.begin(), m_handles.end(), handle), m_handles.end());
    return NResult { kNResultOK };
}

NResult NSocketDispatcherVirtual::writeFrame(uint8_t type, uint16_t id, const void* payload, uint16_t length)
{
    NMutexLocker locker(m_mutex);
    if (m_cancelled)
        return NResult { kNResultEOF };
    NSocketVirtualFrame frame;
    frame.type = type;
    frame.id = id;
    frame.length = length;
    uint8_t header[NSocketVirtualFrame::kHeaderLength];
    frame.encode(header);
    NResult result = m_output->write(header, sizeof header);
    if (result.ok() && length)
        result = m_output->write(payload, length);
    return result;
}

void NSocketDispatcherVirtual::fail(int32_t code)
{
    NLog(kModule, this, 3, "failing %d", int(code));
    std::vector<NSmartPtr<NSocketHandleVirtual>> handles;
    {
        NMutexLocker locker(m_mutex);
        handles = m_handles;
    }
    for (const NSmartPtr<NSocketHandleVirtual>& handle : handles) {
        NResult failed = handle->setState(NSocketHandleVirtual::Failed, code);
        (void)failed;
    }
    NLog(kModule, this, 3, "thread terminated");
}

void NSocketDispatcherVirtual::outputFailed(NDestStreamingBuffer* buffer, int32_t code)
{
    std::vector<NSmartPtr<NSocketHandleVirtual>> handles;
    {
        NMutexLocker locker(m_mutex);
        handles = m_handles;
    }
    NLog(kModule, this, 3, "output failed %d", int(code));
    for (const NSmartPtr<NSocketHandleVirtual>& handle : handles) {
        NResult failed = handle->setState(NSocketHandleVirtual::Failed, code);
        (void)failed;
    }
}

NResult NSocketDispatcherVirtual::bindPort(NSocketHandleVirtual* handle, uint16_t port)
{
    NMutexLocker locker(m_mutex);
    if (m_cancelled)
        return NResult { kNResultEOF };
    for (const NSmartPtr<NSocketHandleVirtual>& other : m_handles) {
        if (other.get() != handle && other->port() == port)
            return NResult { kNResultSocketAddressInUse };
    }
    handle->setPort(port);
    handle->setId(port);
    NLog(kModule, this, 3, "bound handle %d", int(port));
    return NResult { kNResultOK };
}

NResult NSocketDispatcherVirtual::sendConnectRequest(NSocketHandleVirtual* handle, uint16_t port)
{
    NMutexLocker locker(m_mutex);
    if (m_cancelled)
        return NResult { kNResultEOF };
    uint16_t id = ++m_lastId;
    handle->setPort(id);
    handle->setId(id);
    NLog(kModule, this, 3, "bound handle %d", int(id));
    uint8_t payload[2] = { uint8_t(port), uint8_t(port >> 8) };
    return writeFrame(kNSocketVirtualConnect, id, payload, sizeof payload);
}

NResult NSocketDispatcherVirtual::sendData(NSocketHandleVirtual* handle, const void* bytes, uint64_t length,
    uint64_t* written)
{
    *written = 0;
    NMutexLocker locker(m_mutex);
    if (m_cancelled)
        return NResult { kNResultEOF };
    NResult room = m_output->waitForSpace(kOutputReserve, 0);
    if (room.m_code != 0)
        return room;
    uint64_t free = m_output->freeSpace();
    if (free <= kOutputReserve)
        return NResult { kNResultSocketInProgress };
    uint64_t n = free - kOutputReserve;
    if (n > length)
        n = length;
    if (n > 0xFFFF)
        n = 0xFFFF;
    if (!n)
        return NResult { kNResultSocketInProgress };
    NResult result = writeFrame(kNSocketVirtualData, handle->id(), bytes, uint16_t(n));
    if (result.failed())
        return result;
    *written = n;
    return result;
}

NResult NSocketDispatcherVirtual::waitForOutput(double seconds)
{
    NSmartPtr<NDestStreamingBuffer> output;
    {
        NMutexLocker locker(m_mutex);
        if (m_cancelled)
            return NResult { kNResultEOF };
        output = m_output;
    }
    return output->waitForSpace(kOutputReserve, seconds);
}

NResult NSocketDispatcherVirtual::sendDisconnect(NSocketHandleVirtual* handle)
{
    return writeFrame(kNSocketVirtualDisconnect, handle->id(), nullptr, 0);
}

NResult NSocketDispatcherVirtual::accept(NSocketHandleVirtual* listening, NSmartPtr<NSocketVirtual>& out)
{
    out = nullptr;
    NMutexLocker locker(m_mutex);
    if (m_cancelled)
        return NResult { kNResultEOF };
    uint16_t id = 0;
    NResult taken = listening->takeIncoming(&id);
    if (taken.failed())
        return taken;
    NSmartPtr<NSocketHandleVirtual> handle = NMakeObject<NSocketHandleVirtual>();
    handle->setPort(listening->port());
    handle->setRemotePort(id);
    handle->setId(id);
    NResult connected = handle->setState(NSocketHandleVirtual::Connected);
    (void)connected;
    m_handles.push_back(handle);
    m_accepted.push_back(handle);
    out = NMakeObject<NSocketVirtual>(this, handle.get());
    return writeFrame(kNSocketVirtualAccepted, id, nullptr, 0);
}

void NSocketDispatcherVirtual::forgetHandle(NSocketHandleVirtual* handle)
{
    NMutexLocker locker(m_mutex);
    m_accepted.erase(std::remove_if(m_accepted.begin(), m_accepted.end(),
                         [handle](const NSmartPtr<NSocketHandleVirtual>& kept) { return kept.get() == handle; }),
        m_accepted.end());
    auto entry = std::find_if(m_handles.begin(), m_handles.end(),
        [handle](const NSmartPtr<NSocketHandleVirtual>& candidate) { return candidate.get() == handle; });
    if (entry == m_handles.end())
        return;
    // Closed, recorded and taken out in one step under the mutex, which the
    // reader's look-up of a data frame's connection takes too.
    bool connected = handle->state() == NSocketHandleVirtual::Connected;
    if (connected) {
        NResult closed = handle->setState(NSocketHandleVirtual::Closed);
        (void)closed;
    }
    if (handle->state() == NSocketHandleVirtual::Closed)
        m_closedIds.insert(handle->id());
    m_handles.erase(entry);
    if (connected) {
        NResult sent = writeFrame(kNSocketVirtualDisconnect, handle->id(), nullptr, 0);
        (void)sent;
    }
}
