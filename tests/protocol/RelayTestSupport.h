#pragma once

// A local TCP service for the relay tests: it listens on 127.0.0.1 on a free
// port and echoes every connection on a thread of its own, keeping what each
// connection received; and a run loop turning on a thread of its own, as the
// agent server's does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/thread/NIOLoop.h"
#include "ZuShared/thread/NSelector.h"
#include "ZuShared/thread/NThread.h"

namespace relaytest {

class EchoService {
public:
    // `closeAfterBytes` > 0: a connection is closed once it echoed that many.
    explicit EchoService(size_t closeAfterBytes = 0)
        : m_closeAfter(closeAfterBytes)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listen, 16) != 0
            || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~EchoService()
    {
        m_stop = true;
        if (m_acceptor.joinable())
            m_acceptor.join();
        for (std::thread& thread : m_connections)
            thread.join();
        if (m_listen >= 0)
            ::close(m_listen);
    }
    EchoService(const EchoService&) = delete;
    EchoService& operator=(const EchoService&) = delete;

    uint16_t port() const { return m_port; }
    size_t connectionCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received.size();
    }
    // What connection `index` received so far.
    std::string received(size_t index)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return index < m_received.size() ? m_received[index] : std::string();
    }

private:
    void acceptLoop()
    {
        while (!m_stop) {
            pollfd wait { m_listen, POLLIN, 0 };
            if (::poll(&wait, 1, 20) <= 0)
                continue;
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            size_t index;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                index = m_received.size();
                m_received.emplace_back();
            }
            m_connections.emplace_back([this, fd, index] { serve(fd, index); });
        }
    }
    void serve(int fd, size_t index)
    {
        std::vector<char> buffer(65536);
        size_t echoed = 0;
        while (!m_stop) {
            pollfd wait { fd, POLLIN, 0 };
            if (::poll(&wait, 1, 20) <= 0)
                continue;
            ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                break;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received[index].append(buffer.data(), size_t(got));
            }
            size_t offset = 0;
            while (offset < size_t(got)) {
                ssize_t sent = ::send(fd, buffer.data() + offset, size_t(got) - offset, MSG_NOSIGNAL);
                if (sent <= 0)
                    break;
                offset += size_t(sent);
            }
            echoed += size_t(got);
            if (m_closeAfter && echoed >= m_closeAfter)
                break;
        }
        ::close(fd);
    }

    int m_listen = -1;
    uint16_t m_port = 0;
    size_t m_closeAfter;
    std::atomic<bool> m_stop { false };
    std::mutex m_mutex;
    std::vector<std::string> m_received;
    std::thread m_acceptor;
    std::vector<std::thread> m_connections;
};

// A free TCP port on 127.0.0.1 on which nothing listens (just released).
inline uint16_t closedPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// A run loop turning on a thread of its own until destroyed.
class LoopThread {
public:
    LoopThread()
    {
        NIOLoop::create(m_loop);
        NThread::create(NSelectorWithTarget::create(m_loop.get(), &NRunLoop::runUntilStopped), "relay test loop",
            false, m_thread);
        m_thread->start();
    }
    ~LoopThread()
    {
        m_loop->stop();
        m_thread->join();
    }
    NRunLoop* loop() const { return m_loop.get(); }

private:
    NSmartPtr<NIOLoop> m_loop;
    NSmartPtr<NThread> m_thread;
};

} // namespace relaytest
