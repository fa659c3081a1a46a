#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/NTestRealServers.h"
#include "tests/support/TestTemporaryPath.h"

// Small servers on free loopback ports for the scanner's tests, each a child
// process stopped by its pid when the peer goes out of scope.
namespace ScannerTestPeers {

// The Python server: prints its port, then answers every connection as
// its mode says and holds it open until the client closes.
constexpr const char kServer[] = R"PY(
import socket, sys, threading
mode = sys.argv[1]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(64)
print(s.getsockname()[1], flush=True)
held = []
def handle(c):
    try:
        if mode == "rfb":
            c.sendall(b"RFB 003.008\n")
        elif mode == "rfb5":
            c.sendall(b"RFB 0")
        elif mode == "junk12":
            c.sendall(b"HELLO 03.008")
        elif mode == "ssh":
            c.sendall(b"SSH-2.0-TestServer\r\n")
        elif mode == "close":
            c.close()
            return
        elif mode.startswith("amt"):
            data = b""
            while b"\r\n\r\n" not in data:
                more = c.recv(1024)
                if not more:
                    return
                data += more
            status = "200 OK" if mode == "amt200" else "401 Unauthorized"
            server = {"amt": "Intel(R) Active Management Technology 11.8.50",
                      "amtother": "Apache/2.4.57"}.get(mode)
            field = "Server: %s\r\n" % server if server else ""
            if mode == "amtbig":
                field = "X-Pad: %s\r\nServer: Intel(R) AMT 1.0\r\n" % ("a" * 9000)
            c.sendall(("HTTP/1.1 %s\r\n%sContent-Length: 0\r\n\r\n" % (status, field)).encode())
        while c.recv(1024):
            pass
    except OSError:
        pass
while True:
    c, _ = s.accept()
    held.append(c)
    threading.Thread(target=handle, args=(c,), daemon=True).start()
)PY";

class Process {
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { stop(); }

    // Runs the program; its first output line (read within a few seconds)
    // is kept when `readLine` is set.
    bool start(const std::vector<std::string>& arguments, bool readLine)
    {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(pipeEnds[1], 1);
            close(pipeEnds[0]);
            close(pipeEnds[1]);
            std::vector<char*> argv;
            for (const std::string& argument : arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(pipeEnds[1]);
        if (m_pid < 0) {
            close(pipeEnds[0]);
            return false;
        }
        if (readLine) {
            char c;
            while (read(pipeEnds[0], &c, 1) == 1 && c != '\n')
                m_line += c;
        }
        close(pipeEnds[0]);
        return !readLine || !m_line.empty();
    }
    void stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    const std::string& line() const { return m_line; }
    // Whether the program is still running (it is reaped once it ended).
    bool running()
    {
        int status = 0;
        if (m_pid > 0 && waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_pid = -1;
        return m_pid > 0;
    }

private:
    pid_t m_pid = -1;
    std::string m_line;
};

// A Python server of one mode; port() is 0 when it could not start.
class PythonServer {
public:
    explicit PythonServer(const char* mode)
    {
        if (m_process.start({ "/usr/bin/python3", "-c", kServer, mode }, true))
            m_port = std::atoi(m_process.line().c_str());
    }
    int port() const { return m_port; }

private:
    Process m_process;
    int m_port = 0;
};

// A loopback port with nothing listening (bound, then let go).
inline int closedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

inline bool canConnect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Debian's sshd as a second server with its own configuration, host key and
// port; port() is 0 with a reason when it cannot run here.
class SecondSSHD {
public:
    SecondSSHD()
    {
        if (access("/usr/sbin/sshd", X_OK) != 0) {
            m_reason = "/usr/sbin/sshd is not installed";
            return;
        }
        std::string directory = testpath::temporaryPattern("zu-sshd");
        if (!mkdtemp(directory.data()))
            return;
        m_directory = directory;
        std::string key = m_directory + "/host_key";
        std::string command = "/usr/bin/ssh-keygen -q -t ed25519 -N '' -f " + key + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            m_reason = "ssh-keygen failed";
            return;
        }
        // sshd refuses to start as root without its privilege-separation
        // directory.
        mkdir("/run/sshd", 0755);
        std::string config = m_directory + "/sshd_config";
        FILE* file = std::fopen(config.c_str(), "w");
        if (!file)
            return;
        int port = closedPort();
        std::fprintf(file, "Port %d\nListenAddress 127.0.0.1\nHostKey %s\nPidFile none\nUsePAM no\n", port,
            key.c_str());
        std::fclose(file);
        if (!m_process.start({ "/usr/sbin/sshd", "-D", "-e", "-f", config }, false))
            return;
        for (int i = 0; i < int(kNTestPeerStartSeconds * 100) && m_process.running() && !canConnect(port); ++i)
            usleep(10000);
        if (canConnect(port))
            m_port = port;
        else
            m_reason = "sshd did not start listening";
    }
    ~SecondSSHD()
    {
        m_process.stop();
        if (!m_directory.empty())
            std::system(("rm -rf " + m_directory).c_str());
    }
    int port() const { return m_port; }
    const std::string& reason() const { return m_reason; }

private:
    Process m_process;
    std::string m_directory;
    std::string m_reason;
    int m_port = 0;
};

} // namespace ScannerTestPeers
