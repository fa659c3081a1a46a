#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/NOracle.h"

// Moves the calling thread into a new, empty network namespace for the
// lifetime of the object and back out at its end. Programs the test runs
// (the `ip` command) inherit the namespace; sockets opened by the thread
// meanwhile belong to it. The namespace has no name: it disappears with the
// last socket or program in it, so a test leaves nothing behind even when it
// fails half-way.
//
// Needs the privilege to make namespaces and iproute2's `ip`; when either is
// missing, entered() is false and reason() says why (the test skips).
class NTestNetworkNamespace {
public:
    NTestNetworkNamespace()
    {
        for (const char* candidate : { "/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip" }) {
            if (access(candidate, X_OK) == 0) {
                m_ip = candidate;
                break;
            }
        }
        if (m_ip.empty()) {
            m_reason = "no ip command (iproute2)";
            return;
        }
        m_original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_original < 0) {
            m_reason = std::string("cannot open the thread's namespace: ") + strerror(errno);
            return;
        }
        if (unshare(CLONE_NEWNET) != 0) {
            m_reason = std::string("cannot make a network namespace: ") + strerror(errno);
            close(m_original);
            m_original = -1;
            return;
        }
        m_entered = true;
    }

    ~NTestNetworkNamespace()
    {
        if (m_entered && setns(m_original, CLONE_NEWNET) != 0)
            std::abort(); // the rest of the run would see the wrong network
        if (m_original >= 0)
            close(m_original);
    }

    NTestNetworkNamespace(const NTestNetworkNamespace&) = delete;
    NTestNetworkNamespace& operator=(const NTestNetworkNamespace&) = delete;

    bool entered() const { return m_entered; }
    const std::string& reason() const { return m_reason; }

    // Runs `ip <arguments>` in the namespace; false when it failed, with
    // what it printed in lastOutput().
    bool ip(const std::string& arguments)
    {
        return NOracle::run(m_ip + " " + arguments + " 2>&1", {}, m_output);
    }
    // Runs `ip` with each set of arguments in turn, stopping at the first
    // that fails: its arguments and output are then in lastOutput().
    bool ip(std::initializer_list<const char*> commands)
    {
        for (const char* arguments : commands) {
            if (!ip(arguments)) {
                m_output = std::string("ip ") + arguments + ": " + m_output;
                return false;
            }
        }
        return true;
    }
    // The output of `ip <arguments>` (for -j, JSON); empty on failure.
    std::string ipOutput(const std::string& arguments)
    {
        if (!NOracle::run(m_ip + " " + arguments, {}, m_output))
            return std::string();
        return m_output;
    }
    const std::string& lastOutput() const { return m_output; }

private:
    std::string m_ip;
    std::string m_reason;
    std::string m_output;
    int m_original = -1;
    bool m_entered = false;
};
