#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/support/NTestRealServers.h"
#include "tests/support/TestTemporaryPath.h"

// Certificates made by the openssl command for the TLS tests, and outside
// peers on loopback: openssl s_server and s_client, and a Python websocket
// echo server (plain or over TLS). Each peer runs in its own process group on
// a free port, and stop() ends it by its id; files live in a temporary
// directory that goes with the fixture.
namespace tlspeer {

inline std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A script of tests/ZuShared/net/peers.
inline std::string peerScript(const std::string& name)
{
    if (const char* source = std::getenv("ZU_SOURCE_DIR"))
        return std::string(source) + "/tests/ZuShared/net/peers/" + name;
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/peers/" + name;
}

inline NSmartPtr<NData> dataOf(const std::string& text)
{
    NSmartPtr<NData> data;
    NData::withBytes(text.data(), text.size(), data);
    return data;
}

// Runs a shell command; its standard output, or "" on failure.
inline std::string run(const std::string& command, int* status = nullptr)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    int code = pclose(pipe);
    if (status)
        *status = code;
    return output;
}

// A test CA, a leaf for localhost and 127.0.0.1 that it signs, an
// intermediate chain, a self-signed leaf for another name, and a leaf with
// only an IP address among its alternative names.
class Certificates {
public:
    Certificates()
    {
        std::string directory = testpath::temporaryPattern("zu-tls");
        if (!mkdtemp(directory.data()))
            return;
        m_directory = directory;
        std::string d = m_directory;
        std::string openssl = "openssl";
        std::string quiet = " >/dev/null 2>&1";
        std::string script
            = "set -e; cd '" + d + "';"
              // The CA.
              + openssl + " req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Zu Test CA'"
              + " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" + quiet + ";"
              // localhost, signed by the CA.
              + "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
                "extendedKeyUsage=serverAuth\\n' > leaf.ext;"
              + openssl + " req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj '/CN=localhost'" + quiet + ";"
              + openssl + " x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2"
              + " -extfile leaf.ext" + quiet + ";"
              // An intermediate and a leaf under it, for a chain of three.
              + "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign\\n' > mid.ext;"
              + openssl + " req -newkey rsa:2048 -nodes -keyout mid.key -out mid.csr -subj '/CN=Zu Test Intermediate'" + quiet + ";"
              + openssl + " x509 -req -in mid.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out mid.pem -days 2"
              + " -extfile mid.ext" + quiet + ";"
              + openssl + " req -newkey rsa:2048 -nodes -keyout deep.key -out deep.csr -subj '/CN=deep.localhost'" + quiet + ";"
              + "printf 'subjectAltName=DNS:localhost\\n' > deep.ext;"
              + openssl + " x509 -req -in deep.csr -CA mid.pem -CAkey mid.key -CAcreateserial -out deep.pem -days 2"
              + " -extfile deep.ext" + quiet + ";"
              // Self-signed, for another name, no alternative names.
              + openssl + " req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2"
              + " -subj '/C=US/O=Example/CN=other.example'" + quiet + ";"
              // Alternative names with an IP address only.
              + openssl + " req -x509 -newkey rsa:2048 -nodes -keyout ip.key -out ip.pem -days 2 -subj '/CN=ip-only'"
              + " -addext subjectAltName=IP:127.0.0.1" + quiet + ";";
        int status = -1;
        run(script, &status);
        m_ready = status == 0;
    }
    ~Certificates()
    {
        if (!m_directory.empty())
            (void)std::system(("rm -rf '" + m_directory + "'").c_str());
    }
    Certificates(const Certificates&) = delete;
    Certificates& operator=(const Certificates&) = delete;

    bool ready() const { return m_ready; }
    std::string path(const std::string& name) const { return m_directory + "/" + name; }
    std::string text(const std::string& name) const { return readFile(path(name)); }
    NSmartPtr<NData> data(const std::string& name) const { return dataOf(text(name)); }

private:
    std::string m_directory;
    bool m_ready = false;
};

// A child process in its own group, with its output in a file.
class Peer {
public:
    Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { stop(); }

    int64_t port() const { return m_port; }
    pid_t pid() const { return m_pid; }

    // Picks a free loopback port.
    bool pickPort()
    {
        nettest::Listener probe = nettest::listenOnLoopback();
        if (!probe.socket)
            return false;
        m_port = probe.endpoint->port();
        probe.socket->close();
        return true;
    }

    // Starts the program; `stdinPipe` keeps its standard input open for
    // sendInput().
    bool start(const std::vector<std::string>& arguments, const std::string& logPath, bool stdinPipe = false)
    {
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        int input[2] = { -1, -1 };
        if (stdinPipe && pipe(input) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);
            int in = stdinPipe ? input[0] : open("/dev/null", O_RDONLY);
            int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (stdinPipe) {
            close(input[0]);
            m_stdin = input[1];
        }
        if (m_pid < 0)
            return false;
        setpgid(m_pid, m_pid);
        return true;
    }

    // Waits until the port (the picked one unless given) accepts a
    // connection; false at once when the program has ended.
    bool waitForPort(int64_t port = 0, double seconds = kNTestPeerStartSeconds)
    {
        if (port == 0)
            port = m_port;
        nettest::Clock::time_point begin = nettest::Clock::now();
        while (nettest::secondsSince(begin) < seconds && !ended()) {
            NSmartPtr<NSocket> socket;
            NSocket::createTCP(kNSocketAddressTypeIPv4, socket);
            if (socket && socket->connectWithTimeout(nettest::loopback(kNSocketAddressTypeIPv4, port), 1.0).m_code == 0) {
                socket->close();
                return true;
            }
            usleep(20000);
        }
        return false;
    }

    // Whether the program has ended (it is reaped then).
    bool ended()
    {
        if (m_pid <= 0)
            return true;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) != m_pid)
            return false;
        // Anything it started in its group goes with it.
        kill(-m_pid, SIGTERM);
        m_pid = -1;
        return true;
    }

    void sendInput(const std::string& text)
    {
        if (m_stdin >= 0)
            (void)!::write(m_stdin, text.data(), text.size());
    }

    // Waits for the process to end by itself; its exit status, or -1.
    int waitExit(double seconds)
    {
        nettest::Clock::time_point begin = nettest::Clock::now();
        while (m_pid > 0 && nettest::secondsSince(begin) < seconds) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        return -1;
    }

    void stop()
    {
        if (m_stdin >= 0) {
            close(m_stdin);
            m_stdin = -1;
        }
        if (m_pid > 0) {
            kill(-m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int64_t m_port = 0;
};

// openssl s_server on a free port answering with `cert` and `key` (no
// certificate with anonymous suites when `cert` is empty); it echoes what it
// reads to its log and writes what the tests send to its standard input.
inline bool startServer(Peer& peer, const Certificates& files, const std::string& cert, const std::string& key,
    const std::vector<std::string>& extra = {})
{
    if (!peer.pickPort())
        return false;
    std::vector<std::string> arguments { "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(peer.port()),
        "-naccept", "1" };
    if (cert.empty()) {
        arguments.insert(arguments.end(), { "-nocert", "-cipher", "aNULL:@SECLEVEL=0", "-no_tls1_3" });
    } else {
        arguments.insert(arguments.end(), { "-cert", files.path(cert), "-key", files.path(key) });
    }
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::string log = files.path("s_server-" + std::to_string(peer.port()) + ".log");
    if (!peer.start(arguments, log, true))
        return false;
    // It takes one connection only: no probe, its "ACCEPT" line says it listens.
    nettest::Clock::time_point begin = nettest::Clock::now();
    while (nettest::secondsSince(begin) < kNTestPeerStartSeconds && !peer.ended()) {
        if (readFile(log).find("ACCEPT") != std::string::npos)
            return true;
        usleep(10000);
    }
    return false;
}

// A connected loopback socket to the peer, as a pair of streams.
struct StreamPair {
    NSmartPtr<NSocket> socket;
    NSmartPtr<NSocketInputStream> input;
    NSmartPtr<NSocketOutputStream> output;
};

inline StreamPair connectTo(int64_t port)
{
    StreamPair pair;
    NSocket::createTCP(kNSocketAddressTypeIPv4, pair.socket);
    if (!pair.socket || pair.socket->connectWithTimeout(nettest::loopback(kNSocketAddressTypeIPv4, port), 2.0).m_code != 0)
        return StreamPair {};
    NSocketInputStream::create(pair.socket, pair.input);
    NSocketOutputStream::create(pair.socket, pair.output);
    pair.input->setTimeout(5.0);
    pair.output->setTimeout(5.0);
    return pair;
}

// Sets an environment variable for a scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value)
        : m_name(name)
    {
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        if (old)
            m_old = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had = false;
    std::string m_old;
};

} // namespace tlspeer
