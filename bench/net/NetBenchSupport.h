#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A connected loopback TCP pair of blocking descriptors: [0] connects, [1]
// was accepted.
inline bool netBenchLoopbackPair(int fds[2])
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listener);
        return false;
    }
    fds[0] = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fds[0], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(listener);
        return false;
    }
    fds[1] = accept(listener, nullptr, nullptr);
    close(listener);
    return fds[1] >= 0;
}
