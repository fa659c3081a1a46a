#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ZuShared/net/NSocket.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/support/NTestRealServers.h"
#include "tests/support/TestTemporaryPath.h"

// SOCKS proxies from Debian as peers: microsocks (SOCKS5 with a user name
// and password) and dante-server (SOCKS4 and SOCKS5 without
// authentication). Each runs on a free loopback port in a process group of
// its own, which stop() ends by its id (dante forks helpers), and keeps its
// files in a temporary directory that stop() removes.
namespace proxypeer {

class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() { stop(); }

    int64_t port() const { return m_port; }
    const std::string& directory() const { return m_directory; }

    // A loopback socket connected to the peer, or null.
    NSmartPtr<NSocket> connect() const
    {
        NSmartPtr<NSocket> socket;
        NSocket::createTCP(kNSocketAddressTypeIPv4, socket);
        if (!socket || socket->connectWithTimeout(nettest::loopback(kNSocketAddressTypeIPv4, m_port), 1.0).m_code != 0)
            return nullptr;
        return socket;
    }

    void stop()
    {
        if (m_pid > 0) {
            kill(-m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (!m_directory.empty()) {
            std::string command = "rm -rf '" + m_directory + "'";
            (void)std::system(command.c_str());
            m_directory.clear();
        }
    }

protected:
    // Makes the directory and picks a free port.
    bool prepare(const char* program)
    {
        if (access(program, X_OK) != 0)
            return false;
        std::string directory = testpath::temporaryPattern("zu-socks");
        if (!mkdtemp(directory.data()))
            return false;
        m_directory = directory;
        nettest::Listener probe = nettest::listenOnLoopback();
        if (!probe.socket)
            return false;
        m_port = probe.endpoint->port();
        probe.socket->close();
        return true;
    }

    // Starts the program and waits until it accepts a connection.
    bool launch(const std::vector<std::string>& arguments)
    {
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::string log = m_directory + "/output.log";
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);
            int null = open("/dev/null", O_RDONLY);
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(null, 0);
            dup2(out, 1);
            dup2(out, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (m_pid < 0)
            return false;
        setpgid(m_pid, m_pid);
        nettest::Clock::time_point begin = nettest::Clock::now();
        while (nettest::secondsSince(begin) < kNTestPeerStartSeconds) {
            NSmartPtr<NSocket> socket = connect();
            if (socket) {
                socket->close();
                return true;
            }
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // It ended without listening; what it started goes too.
                kill(-m_pid, SIGTERM);
                m_pid = -1;
                return false;
            }
            usleep(20000);
        }
        return false;
    }

private:
    pid_t m_pid = -1;
    int64_t m_port = 0;
    std::string m_directory;
};

// microsocks requiring the user name and password.
class Microsocks : public PeerProcess {
public:
    bool start(const char* user, const char* password)
    {
        const char* program = "/usr/bin/microsocks";
        if (!prepare(program))
            return false;
        return launch({ program, "-i", "127.0.0.1", "-p", std::to_string(port()), "-u", user, "-P", password });
    }
};

// dante without authentication, letting loopback clients connect anywhere
// except to `blockedPort` on 127.0.0.1 (0: nowhere blocked).
class Dante : public PeerProcess {
public:
    bool start(int64_t blockedPort)
    {
        const char* program = "/usr/sbin/danted";
        if (!prepare(program))
            return false;
        std::string config = directory() + "/danted.conf";
        std::ofstream file(config);
        file << "logoutput: " << directory() << "/danted.log\n"
             << "internal: 127.0.0.1 port = " << port() << "\n"
             << "external: 127.0.0.1\n"
             << "clientmethod: none\n"
             << "socksmethod: none\n";
        if (geteuid() == 0)
            file << "user.privileged: root\nuser.unprivileged: nobody\n";
        file << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
        if (blockedPort)
            file << "socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = " << blockedPort << " }\n";
        file << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
        file.close();
        return launch({ program, "-f", config, "-N", "1", "-p", directory() + "/danted.pid" });
    }
};

} // namespace proxypeer
