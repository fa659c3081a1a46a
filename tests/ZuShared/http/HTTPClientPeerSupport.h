#pragma once

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include "ZuShared/collections/NData.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/http/NHTTPURLLoader.h"
#include "tests/ZuShared/net/TLSPeerSupport.h"

// Outside peers of the HTTP client tests, each on free loopback ports in a
// process group of its own, stopped by its id: nginx from Debian (static
// files, gzip, chunked, keep-alive, redirects, Basic authentication, TLS
// with the test CA) and a Python server for Digest and misbehaviour.
namespace httppeer {

inline std::string scriptPath(const std::string& name)
{
    if (const char* source = std::getenv("ZU_SOURCE_DIR"))
        return std::string(source) + "/tests/ZuShared/http/peers/" + name;
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/peers/" + name;
}

inline int64_t freePort()
{
    nettest::Listener probe = nettest::listenOnLoopback();
    if (!probe.socket)
        return 0;
    int64_t port = probe.endpoint->port();
    probe.socket->close();
    return port;
}

// The file contents nginx serves.
inline std::string patternText(size_t size)
{
    std::string text;
    text.reserve(size);
    for (size_t i = 0; text.size() < size; ++i)
        text += "line " + std::to_string(i) + " of the test file\n";
    text.resize(size);
    return text;
}

inline std::string binaryBytes(size_t size)
{
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245 + 12345;
        c = char(state >> 16);
    }
    return bytes;
}

class Nginx {
public:
    ~Nginx() { stop(); }

    // Serves `directory`/www; TLS with `cert` and `key` on the second port.
    bool start(const std::string& directory, const std::string& cert, const std::string& key)
    {
        if (access("/usr/sbin/nginx", X_OK) != 0)
            return false;
        m_directory = directory;
        m_port = freePort();
        m_tlsPort = freePort();
        std::string d = directory;
        (void)std::system(("mkdir -p '" + d + "/www/basic' '" + d + "/tmp'").c_str());
        std::string password = tlspeer::run("openssl passwd -apr1 s3cret");
        while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
            password.pop_back();
        std::ofstream(d + "/htpasswd") << "zu:" << password << "\n";
        std::ofstream config(d + "/nginx.conf");
        // Run by root, the workers would otherwise drop to a user that
        // cannot read the private temporary directory.
        if (getuid() == 0)
            config << "user root;\n";
        config << "worker_processes 1;\n"
               << "pid " << d << "/nginx.pid;\n"
               << "error_log " << d << "/error.log;\n"
               << "events { worker_connections 256; }\n"
               << "http {\n"
               << "  access_log " << d << "/access.log;\n"
               << "  client_body_temp_path " << d << "/tmp/body;\n"
               << "  proxy_temp_path " << d << "/tmp/proxy;\n"
               << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
               << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
               << "  scgi_temp_path " << d << "/tmp/scgi;\n"
               << "  types { text/plain txt; application/octet-stream bin; }\n"
               << "  default_type application/octet-stream;\n"
               << "  keepalive_timeout 60; keepalive_requests 100000;\n"
               << "  gzip on; gzip_min_length 0; gzip_types text/plain;\n"
               << "  absolute_redirect off;\n"
               << "  server {\n"
               << "    listen 127.0.0.1:" << m_port << "; listen 127.0.0.2:" << m_port << ";\n"
               << "    listen 127.0.0.1:" << m_tlsPort << " ssl; listen 127.0.0.2:" << m_tlsPort << " ssl;\n"
               << "    ssl_certificate " << cert << "; ssl_certificate_key " << key << ";\n"
               << "    root " << d << "/www;\n"
               << "    location = /redirect { return 302 /small.txt; }\n"
               << "    location = /redirect2 { return 301 http://$http_host/redirect; }\n"
               << "    location = /relative { return 302 small.txt; }\n"
               << "    location = /loop { return 302 /loop; }\n"
               << "    location = /nolocation { return 302; }\n"
               << "    location = /cross { return 302 http://127.0.0.2:" << m_port << "/echo-auth; }\n"
               << "    location = /same { return 307 /echo-auth; }\n"
               << "    location = /cookies { add_header Set-Cookie \"a=1; Path=/\"; "
                  "add_header Set-Cookie \"b=2; Path=/\"; return 200 \"set\"; }\n"
               << "    location = /fresh-cookie { add_header Set-Cookie \"c$request_id=1; Path=/\"; "
                  "return 200 \"set\"; }\n"
               << "    location = /echo-cookie { return 200 \"cookie=$http_cookie\"; }\n"
               << "    location = /echo-auth { return 200 \"auth=$http_authorization\"; }\n"
               << "    location = /nocontent { return 204; }\n"
               << "    location = /notfound { return 404 \"missing\"; }\n"
               << "    location /basic/ { auth_basic \"zu\"; auth_basic_user_file " << d << "/htpasswd; }\n"
               << "  }\n"
               << "}\n";
        config.close();
        if (!m_peer.start({ "/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;" },
                d + "/nginx.log"))
            return false;
        return m_peer.waitForPort(m_port) && m_peer.waitForPort(m_tlsPort);
    }

    void writeFile(const std::string& name, const std::string& content)
    {
        std::ofstream(m_directory + "/www/" + name, std::ios::binary) << content;
    }

    void stop() { m_peer.stop(); }
    int64_t port() const { return m_port; }
    int64_t tlsPort() const { return m_tlsPort; }
    std::string url(const std::string& path, const char* host = "127.0.0.1") const
    {
        return std::string("http://") + host + ":" + std::to_string(m_port) + path;
    }

private:
    tlspeer::Peer m_peer;
    std::string m_directory;
    int64_t m_port = 0;
    int64_t m_tlsPort = 0;
};

// The Python server of peers/http_client_peer.py.
class PythonPeer {
public:
    bool start(const std::string& logPath)
    {
        if (!m_peer.pickPort())
            return false;
        if (!m_peer.start({ "python3", scriptPath("http_client_peer.py"), std::to_string(m_peer.port()) }, logPath))
            return false;
        return m_peer.waitForPort();
    }
    int64_t port() const { return m_peer.port(); }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_peer.port()) + path;
    }

private:
    tlspeer::Peer m_peer;
};

// tinyproxy from Debian, letting loopback clients through to any host and
// tunnel to the given ports.
class Tinyproxy {
public:
    bool start(const std::string& directory, const std::vector<int64_t>& connectPorts)
    {
        if (access("/usr/bin/tinyproxy", X_OK) != 0)
            return false;
        if (!m_peer.pickPort())
            return false;
        std::ofstream config(directory + "/tinyproxy.conf");
        config << "Port " << m_peer.port() << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nAllow 127.0.0.1\n"
               << "LogLevel Info\n";
        for (int64_t port : connectPorts)
            config << "ConnectPort " << port << "\n";
        config.close();
        if (!m_peer.start({ "/usr/bin/tinyproxy", "-d", "-c", directory + "/tinyproxy.conf" },
                directory + "/tinyproxy.log"))
            return false;
        return m_peer.waitForPort();
    }
    int64_t port() const { return m_peer.port(); }

private:
    tlspeer::Peer m_peer;
};

// Waits for one loader completion.
class Completion : public NObject {
    N_CLASS(Completion, NObject)
public:
    void onDone(NSmartPtr<NHTTPURLLoader>, int32_t code, NSmartPtr<NHTTPResponse> response, NSmartPtr<NData> body)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_calls;
        m_code = code;
        m_response = response;
        m_body = body;
        m_hasBody = body;
        m_text = body ? std::string(reinterpret_cast<const char*>(body->bytes()), body->length()) : std::string();
        m_changed.notify_all();
    }
    bool wait(double seconds)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return m_calls > 0; });
    }
    int calls()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }
    int32_t status() { return m_response ? m_response->statusCode() : 0; }

    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_calls = 0;
    int32_t m_code = 1;
    NSmartPtr<NHTTPResponse> m_response;
    NSmartPtr<NData> m_body;
    bool m_hasBody = false;
    std::string m_text;
};

} // namespace httppeer
