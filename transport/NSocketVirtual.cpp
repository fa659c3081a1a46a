#include "transport/NSocketVirtual.h"

#include "ZuShared/collections/NTime.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "transport/NSocketDispatcherVirtual.h"
#include "transport/NSocketHandleVirtual.h"

#define kModule "NSocketVirtual"

NSocketVirtual::NSocketVirtual(NSocketDispatcherVirtual* dispatcher, NSocketHandleVirtual* handle)
    : m_dispatcher(dispatcher)
    , m_handle(handle)
{
}

NSocketVirtual::~NSocketVirtual()
{
    // A connected socket's connection ends with the disconnect frame; data
    // the peer sent before it saw that frame is dropped.
    m_dispatcher->forgetHandle(m_handle);
    NLog(kModule, this, 3, "dtor");
}

bool NSocketVirtual::isClosed()
{
    NMutexLocker locker(m_mutex);
    return m_closed;
}

void NSocketVirtual::handle(NSmartPtr<NSocketHandleVirtual>& out)
{
    out = m_handle;
}

bool NSocketVirtual::canWrite()
{
    return m_dispatcher->waitForOutput(0).m_code == 0;
}

uint32_t NSocketVirtual::pollEvents(uint32_t requested)
{
    uint32_t events = 0;
    if (requested & kNPollEventRead) {
        NResult readable = m_handle->pollRead(0);
        if (readable.m_code == kNResultEOF)
            events |= kNPollEventEnd;
        else if (readable.m_code == 0)
            events |= kNPollEventRead;
        else if (readable.m_code != kNResultSocketEmpty)
            events |= kNPollEventError;
    }
    if (requested & kNPollEventWrite) {
        NResult connected = m_handle->pollConnect(0);
        if (connected.m_code == 0) {
            NResult room = m_dispatcher->waitForOutput(0);
            if (room.m_code == 0)
                events |= kNPollEventWrite;
            else if (room.m_code == kNResultEOF)
                events |= kNPollEventEnd;
            else if (room.m_code != kNResultSocketInProgress)
                events |= kNPollEventError;
        } else if (connected.m_code != kNResultSocketInProgress) {
            events |= kNPollEventError;
        }
    }
    return events;
}

NResult NSocketVirtual::bind(NSocketEndpoint* endpoint)
{
    if (!endpoint)
        return NResult { kNResultInvalidArguments };
    return m_dispatcher->bindPort(m_handle, uint16_t(endpoint->port()));
}

NResult NSocketVirtual::connect(NSocketEndpoint* endpoint)
{
    if (!endpoint)
        return NResult { kNResultInvalidArguments };
    if (m_handle->setState(NSocketHandleVirtual::Connecting).failed()) {
        NLog(kModule, this, 3, "connect failed");
        return NResult { kNResultFail };
    }
    uint16_t port = uint16_t(endpoint->port());
    m_handle->setRemotePort(port);
    NResult sent = m_dispatcher->sendConnectRequest(m_handle, port);
    // A request that could not go out is a failed connect, not one in
    // progress.
    if (sent.failed())
        return sent;
    return NResult { kNResultSocketInProgress };
}

NResult NSocketVirtual::receive(void* buffer, uint64_t size, uint64_t* received, NSmartPtr<NSocketEndpoint>* sender)
{
    if (received)
        *received = 0;
    if (sender)
        *sender = nullptr;
    if (isClosed())
        return NResult { kNResultNotReady };
    uint64_t count = 0;
    NResult result = m_handle->read(buffer, size, &count);
    if (received)
        *received = count;
    if (result.ok())
        addBytesRead(count);
    return result;
}

NResult NSocketVirtual::send(const void* bytes, uint64_t length, uint64_t* sent, NSocketEndpoint* destination)
{
    uint64_t written = 0;
    if (sent)
        *sent = 0;
    if (isClosed())
        return NResult { kNResultNotReady };
    if (!length)
        return NResult { kNResultEOF };
    NResult result = m_dispatcher->sendData(m_handle, bytes, length, &written);
    if (sent)
        *sent = written;
    if (result.ok())
        addBytesWritten(written);
    return result;
}

NResult NSocketVirtual::pollConnect(double seconds)
{
    if (isClosed())
        return NResult { kNResultNotReady };
    NResult result = m_handle->pollConnect(seconds);
    return isClosed() ? NResult { kNResultCancelled } : result;
}

NResult NSocketVirtual::pollReadWithTimeout(double seconds)
{
    if (isClosed())
        return NResult { kNResultNotReady };
    NResult result = m_handle->pollRead(seconds);
    return isClosed() ? NResult { kNResultCancelled } : result;
}

NResult NSocketVirtual::pollWriteWithTimeout(double seconds)
{
    if (isClosed())
        return NResult { kNResultNotReady };
    int64_t deadline = seconds < 0 ? 0 : NTime::now() + int64_t(seconds * 1e6);
    for (;;) {
        double left = seconds < 0 ? 1.0 : double(deadline - NTime::now()) / 1e6;
        if (left < 0)
            left = 0;
        NResult result = m_dispatcher->waitForOutput(left);
        if (isClosed())
            return NResult { kNResultCancelled };
        if (result.m_code != kNResultSocketInProgress)
            return result;
        if (seconds >= 0 && NTime::now() >= deadline)
            return result;
    }
}

NResult NSocketVirtual::poll(bool* readable, bool* writable, double seconds)
{
    return NResult { kNResultNotImplemented };
}

void NSocketVirtual::localEndpoint(NSmartPtr<NSocketEndpoint>& out)
{
    out = nullptr;
    uint16_t port = m_handle->port();
    if (port)
        NSocketEndpoint::createIPv4(0, port, out);
}

void NSocketVirtual::remoteEndpoint(NSmartPtr<NSocketEndpoint>& out)
{
    out = nullptr;
    uint16_t port = m_handle->remotePort();
    if (port)
        NSocketEndpoint::createIPv4(0, port, out);
}

void NSocketVirtual::close()
{
    {
        NMutexLocker locker(m_mutex);
        m_closed = true;
    }
    m_handle->cancel();
    wakeRunLoops();
}

NResult NSocketVirtual::listen(int32_t backlog)
{
    m_handle->setBacklog(backlog);
    return m_handle->setState(NSocketHandleVirtual::Listening);
}

void NSocketVirtual::setConnectionLimit(uint64_t limit)
{
    m_handle->setConnectionLimit(limit > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(limit));
}

NResult NSocketVirtual::accept(NSmartPtr<NSocket>& out)
{
    out = nullptr;
    if (isClosed())
        return NResult { kNResultNotReady };
    NSmartPtr<NSocketVirtual> socket;
    NResult result = m_dispatcher->accept(m_handle, socket);
    out = socket.get();
    return result;
}

void NSocketVirtual::description(NSmartPtr<NString>& out)
{
    NString::withCString("<NSocketVirtual>", out);
}
