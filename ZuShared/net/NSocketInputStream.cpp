#include "ZuShared/net/NSocketInputStream.h"

#include "ZuShared/net/NSocket.h"

#define kModule "NSocketInputStream"

NSocketInputStream::NSocketInputStream(NSocket* socket)
    : m_socket(socket)
{
}

NSocketInputStream::~NSocketInputStream() = default;

void NSocketInputStream::create(NSocket* socket, NSmartPtr<NSocketInputStream>& out)
{
    out = NMakeObject<NSocketInputStream>(socket);
}

NResult NSocketInputStream::wait(double seconds)
{
    NMutexLocker locker(m_socketMutex);
    NSmartPtr<NSocket> socket = m_socket;
    locker.unlock();
    if (!socket)
        return NResult { kNResultFail };
    // Without the lock, so that close() from another thread can end the wait.
    return socket->pollReadWithTimeout(seconds);
}

NResult NSocketInputStream::read(void* buffer, uint64_t length, uint64_t* got)
{
    NMutexLocker locker(m_socketMutex);
    if (!m_socket)
        return NResult { kNResultFail };
    uint64_t received = 0;
    NResult result = m_socket->receive(buffer, length, &received, nullptr);
    if (result.m_code >= 0 || result.m_code == kNResultEOF) {
        if (got)
            *got = received;
        if (received)
            addBytesRead(received);
    }
    return result;
}

void NSocketInputStream::close()
{
    NInputStream::close();
    NMutexLocker locker(m_socketMutex);
    NSmartPtr<NSocket> socket = std::move(m_socket);
    if (socket)
        socket->close();
}

void NSocketInputStream::runLoopSource(NSmartPtr<MRunLoopSource>& out)
{
    NMutexLocker locker(m_socketMutex);
    out = m_socket ? m_socket->runLoopSource() : nullptr;
}

void NSocketInputStream::socket(NSmartPtr<NSocket>& out)
{
    NMutexLocker locker(m_socketMutex);
    out = m_socket;
}
