#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/net/TLSPeerSupport.h"
#include "tests/support/TestTemporaryPath.h"

// The loopback test gateway of peers/test_gateway.py: started on a free
// port, stopped by its process id, with its request log read back as one
// dictionary per request.
namespace gstest {

inline std::string gatewayScript()
{
    if (const char* source = std::getenv("ZU_SOURCE_DIR"))
        return std::string(source) + "/tests/transport/peers/test_gateway.py";
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/peers/test_gateway.py";
}

class Gateway {
public:
    ~Gateway()
    {
        m_peer.stop();
        if (!m_directory.empty() && !std::getenv("ZU_KEEP_GATEWAY_LOG"))
            (void)std::system(("rm -rf '" + m_directory + "'").c_str());
    }

    // A port picked free may be taken by another program before the gateway
    // listens on it, and a connection to it would then reach that program:
    // the gateway's own line says it listens, and a gateway that cannot is
    // started again on another port.
    bool start()
    {
        std::string pattern = testpath::temporaryPattern("zu-gateway");
        if (!mkdtemp(pattern.data()))
            return false;
        m_directory = pattern;
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (!m_peer.pickPort())
                return false;
            std::string port = std::to_string(m_peer.port());
            std::string output = m_directory + "/gateway.out";
            if (!m_peer.start({ "python3", gatewayScript(), port, logPath() }, output))
                return false;
            std::string line = "test_gateway: listening on port " + port;
            nettest::Clock::time_point begin = nettest::Clock::now();
            while (nettest::secondsSince(begin) < 30) {
                if (tlspeer::readFile(output).find(line) != std::string::npos)
                    return true;
                if (m_peer.waitExit(0.02) != -1 || m_peer.pid() <= 0)
                    break;
            }
            m_peer.stop();
        }
        return false;
    }

    std::string logPath() const { return m_directory + "/requests.jsonl"; }
    int64_t port() const { return m_peer.port(); }

    NSmartPtr<NURL> url(const std::string& path = "") const
    {
        NSmartPtr<NString> text;
        NString::withStdString("http://127.0.0.1:" + std::to_string(port()) + path, kNStringEncodingUTF8, text);
        NSmartPtr<NURL> out;
        NURL::withString(text, out);
        return out;
    }

    // Queues answer modes for the requests named `name`.
    bool queue(const std::string& name, const std::vector<std::string>& modes)
    {
        std::string body = "{\"name\":\"" + name + "\",\"modes\":[";
        for (size_t i = 0; i < modes.size(); ++i)
            body += (i ? ",\"" : "\"") + modes[i] + "\"";
        body += "]}";
        return control(body);
    }

    // Hands the next held "agentaction" this answer (a JSON object).
    bool action(const std::string& json) { return control("{\"action\":" + json + "}"); }

    // Every request logged so far.
    std::vector<NSmartPtr<NDictionary>> requests() const
    {
        std::vector<NSmartPtr<NDictionary>> out;
        std::ifstream log(logPath());
        std::string line;
        while (std::getline(log, line)) {
            NSmartPtr<NString> text;
            NString::withStdString(line, kNStringEncodingUTF8, text);
            NSmartPtr<NObject> object;
            if (NJSON::parse(text, object).m_code == 0)
                if (NDictionary* dictionary = NCast<NDictionary>(object.get()))
                    out.emplace_back(dictionary);
        }
        return out;
    }

    std::vector<NSmartPtr<NDictionary>> requestsNamed(const std::string& name) const
    {
        std::vector<NSmartPtr<NDictionary>> out;
        for (const NSmartPtr<NDictionary>& request : requests()) {
            NSmartPtr<NString> value;
            request->getString(NSTR("name"), value);
            if (value && value->stdString() == name)
                out.push_back(request);
        }
        return out;
    }

    static std::string field(NDictionary* request, const char* key)
    {
        NSmartPtr<NString> name, value;
        NString::withUTF8String(key, name);
        request->getString(name, value);
        return value ? value->stdString() : std::string("<none>");
    }

private:
    bool control(const std::string& body)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        std::string request = "POST /_control HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (ok)
            ok = write(fd, request.data(), request.size()) == ssize_t(request.size());
        std::string answer;
        char buffer[512];
        ssize_t got;
        while (ok && (got = read(fd, buffer, sizeof buffer)) > 0)
            answer.append(buffer, size_t(got));
        close(fd);
        return ok && answer.rfind("HTTP/1.", 0) == 0 && answer.find(" 200 ") != std::string::npos;
    }

    tlspeer::Peer m_peer;
    std::string m_directory;
};

} // namespace gstest
