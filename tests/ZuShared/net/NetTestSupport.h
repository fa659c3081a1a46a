#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketPosix.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"

// Helpers of the socket tests: loopback endpoints, listeners on a free port,
// connected pairs, and a run loop pumped on the test's own thread until a
// condition holds or a deadline passes. Everything stays on loopback.
namespace nettest {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::string text(NString* string)
{
    return string ? string->stdString() : std::string("(null)");
}

inline std::string text(const NSmartPtr<NString>& string)
{
    return nettest::text(string.get());
}

inline std::string describe(NObject* object)
{
    if (!object)
        return "(null)";
    NSmartPtr<NString> description;
    object->description(description);
    return text(description);
}

// 127.0.0.1 or ::1 with a port (0: any).
inline NSmartPtr<NSocketEndpoint> loopback(int32_t addressType, int64_t port = 0)
{
    NSmartPtr<NSocketAddressPosix> address;
    if (addressType == kNSocketAddressTypeIPv6)
        NSocketAddressPosix::loopbackIPv6(address);
    else
        NSocketAddressPosix::loopbackIPv4(address);
    NSmartPtr<NSocketEndpoint> endpoint;
    NSocketEndpoint::create(address, port, endpoint);
    return endpoint;
}

// A listening socket on a free loopback port (or a unix path), and its
// endpoint to connect to.
struct Listener {
    NSmartPtr<NServerSocket> socket;
    NSmartPtr<NSocketEndpoint> endpoint;
};

inline Listener listenOn(NSocketEndpoint* where, int32_t backlog = 16)
{
    Listener listener;
    NServerSocket::createBound(where, true, listener.socket);
    if (!listener.socket)
        return listener;
    if (listener.socket->listen(backlog).m_code != 0) {
        listener.socket = nullptr;
        return listener;
    }
    listener.socket->localEndpoint(listener.endpoint);
    return listener;
}

inline Listener listenOnLoopback(int32_t addressType = kNSocketAddressTypeIPv4, int32_t backlog = 16)
{
    return listenOn(loopback(addressType), backlog);
}

// A connected pair over loopback: the client end and the accepted end.
struct Pair {
    NSmartPtr<NSocket> client;
    NSmartPtr<NSocket> server;
};

inline Pair connectedPair(int32_t addressType = kNSocketAddressTypeIPv4)
{
    Pair pair;
    Listener listener = listenOnLoopback(addressType);
    if (!listener.socket)
        return pair;
    NSocket::createTCP(addressType, pair.client);
    if (!pair.client || pair.client->connectWithTimeout(listener.endpoint, 5.0).m_code != 0) {
        pair.client = nullptr;
        return pair;
    }
    if (listener.socket->acceptWithTimeout(5.0, pair.server).m_code != 0)
        pair.client = nullptr;
    listener.socket->close();
    return pair;
}

// Turns the loop on this thread in short rounds until `condition` holds;
// false when `seconds` pass first.
inline bool pumpUntil(NRunLoop* loop, const std::function<bool()>& condition, double seconds = 5.0)
{
    Clock::time_point start = Clock::now();
    while (!condition()) {
        if (secondsSince(start) > seconds)
            return false;
        NResult result = loop->run(0.01);
        (void)result;
    }
    return true;
}

// Reads from `socket` until `enough` holds for what came, the stream ended
// or `seconds` passed.
inline std::string receiveUntil(NSocket* socket, const std::function<bool(const std::string&)>& enough,
    double seconds = 5.0)
{
    std::string got;
    Clock::time_point start = Clock::now();
    char buffer[65536];
    while (!enough(got) && secondsSince(start) < seconds) {
        uint64_t received = 0;
        NResult result = socket->receive(buffer, sizeof buffer, &received, nullptr);
        if (result.m_code == 0) {
            got.append(buffer, size_t(received));
            continue;
        }
        if (result.m_code != kNResultSocketEmpty)
            break;
        NResult waited = socket->pollReadWithTimeout(0.05);
        (void)waited;
    }
    return got;
}

// Reads from `socket` until `count` bytes came, the stream ended or
// `seconds` passed.
inline std::string receiveAll(NSocket* socket, size_t count, double seconds = 5.0)
{
    return receiveUntil(socket, [count](const std::string& got) { return got.size() >= count; }, seconds);
}

} // namespace nettest
