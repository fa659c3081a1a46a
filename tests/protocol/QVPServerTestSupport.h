#pragma once

// A protocol server over a socket pair, with a viewer that writes and reads
// the wire by hand and the test host standing in for the agent core.

#include <functional>
#include <string>
#include <vector>

#include "protocol/QVPServer.h"
#include "protocol/QVPServerParams.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/support/QVPTestHost.h"

namespace qvpservertest {

using transporttest::sendAll;
using transporttest::socketPair;
using transporttest::StreamPair;
using transporttest::waitUntil;


inline std::vector<uint8_t> zigzag(int64_t value)
{
    uint64_t n = (uint64_t(value) << 1) ^ uint64_t(value >> 63);
    std::vector<uint8_t> out;
    while (n >= 0x80) {
        out.push_back(uint8_t(n) | 0x80);
        n >>= 7;
    }
    out.push_back(uint8_t(n));
    return out;
}

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::vector<uint8_t> legacyFrame(uint16_t code, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> frame = { uint8_t(code), uint8_t(code >> 8), uint8_t(body.size()), uint8_t(body.size() >> 8) };
    return concat(frame, body);
}

inline std::vector<uint8_t> varintFrame(int64_t code, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> inner = concat(zigzag(code), body);
    return concat(zigzag(int64_t(inner.size())), inner);
}

inline std::vector<uint8_t> versionBody(const std::string& version)
{
    std::vector<uint8_t> body(version.begin(), version.end());
    body.push_back(0);
    return body;
}

// The body of QVPCmd_Error: the code and the text.
inline std::vector<uint8_t> errorBody(int64_t code, const std::string& text)
{
    std::vector<uint8_t> body = concat(zigzag(code), zigzag(int64_t(text.size())));
    body.insert(body.end(), text.begin(), text.end());
    return body;
}

inline std::string textOf(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

enum class Framing { Legacy, Varint };

// One connection: the viewer's end of a socket pair and a test host serving
// the other end.
class ServerConnection {
public:
    explicit ServerConnection(QVPTestHostOptions options = {},
        const std::function<void(QVPServerParams*)>& configure = nullptr)
    {
        m_host = NMakeObject<QVPTestHost>(options);
        m_host->m_configureParams = configure;
        StreamPair host;
        m_ok = socketPair(m_viewer, host) && m_host->serve(host.input, host.output).m_code == 0;
        m_host->server(m_server);
    }
    ~ServerConnection() { m_host->close(); }

    bool send(const std::vector<uint8_t>& bytes) { return sendAll(m_viewer.socket, bytes); }
    bool sendCommand(int64_t code, const std::vector<uint8_t>& body = {})
    {
        return send(m_framing == Framing::Legacy ? legacyFrame(uint16_t(code), body) : varintFrame(code, body));
    }
    std::string frame(int64_t code, const std::vector<uint8_t>& body)
    {
        return textOf(m_framing == Framing::Legacy ? legacyFrame(uint16_t(code), body) : varintFrame(code, body));
    }
    // Exactly `count` bytes (fewer when the stream ends or the time runs
    // out); what came beyond them is kept for the next call.
    std::string receive(size_t count, double seconds = 5.0)
    {
        if (m_pending.size() < count)
            m_pending += nettest::receiveAll(m_viewer.socket, count - m_pending.size(), seconds);
        std::string out = m_pending.substr(0, count);
        m_pending.erase(0, out.size());
        return out;
    }
    // Sends the hello of `version` and reads the server's answer.
    std::string hello(const std::string& version)
    {
        bool sent = m_framing == Framing::Legacy ? send(legacyFrame(0, versionBody(version)))
                                                 : send(varintFrame(0, versionBody(version)));
        if (!sent)
            return "send failed";
        std::string expected = frame(1, versionBody("QVP001.004.000"));
        return receive(expected.size());
    }
    // Whether the viewer's end sees the end of the stream.
    bool seesEnd()
    {
        return waitUntil([this] {
            char byte;
            uint64_t received = 0;
            NResult result = m_viewer.socket->receive(&byte, 1, &received, nullptr);
            return result.m_code == kNResultEOF || (result.m_code == 0 && received == 0) || (result.failed() && result.m_code != kNResultSocketInProgress);
        });
    }

    bool m_ok = false;
    std::string m_pending;
    Framing m_framing = Framing::Legacy;
    StreamPair m_viewer;
    NSmartPtr<QVPTestHost> m_host;
    NSmartPtr<QVPServer> m_server;
};

} // namespace qvpservertest
