#include "agent/NNetScannerService.h"

#include <cstdio>
#include <cstring>

#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPMessage.h"
#include "ZuShared/http/NHTTPRequest.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/system/NURL.h"

#define kModule "NNetScannerService"

namespace {

constexpr const char kAMTModule[] = "NNetScannerServiceAMT";

void scannerRemoteEndpoint(NSocket* socket, NSmartPtr<NSocketEndpoint>& out)
{
    out = nullptr;
    if (socket)
        socket->remoteEndpoint(out);
}

} // namespace

NNetScannerService::NNetScannerService(int32_t type, int64_t port, uint8_t valid)
    : m_type(type)
    , m_port(port)
    , m_valid(valid)
{
}

NNetScannerService::~NNetScannerService() = default;

void NNetScannerService::create(int32_t type, int64_t port, uint8_t valid, int32_t majorVersion,
    int32_t minorVersion, NSmartPtr<NNetScannerService>& out)
{
    switch (type) {
    case kNNetScannerServiceRFB:
        out = NMakeObject<NNetScannerServiceRFB>(port, valid, uint32_t(majorVersion), uint32_t(minorVersion)).get();
        return;
    case kNNetScannerServiceSSH:
        out = NMakeObject<NNetScannerServiceSSH>(port, valid).get();
        return;
    case kNNetScannerServiceARD:
        out = NMakeObject<NNetScannerServiceARD>(port, valid).get();
        return;
    case kNNetScannerServiceAMT:
        out = NMakeObject<NNetScannerServiceAMT>(port, valid).get();
        return;
    default:
        // RDP needs nothing beyond the connect; unknown types behave like ARD.
        out = NSmartPtr<NNetScannerService>(new NNetScannerService(type, port, valid));
        return;
    }
}

void NNetScannerService::setSocket(NSocket* socket)
{
    if (m_socket && m_socket.get() != socket)
        m_socket->close();
    m_socket = socket;
}

double NNetScannerService::now() const
{
    return m_clock ? m_clock() : NDate::absoluteNow();
}

uint64_t NNetScannerService::expectedReplyLength()
{
    return 0;
}

bool NNetScannerService::checkReply()
{
    return false;
}

bool NNetScannerService::step(double timeout)
{
    return genericStep(timeout);
}

void NNetScannerService::logRemote(const char* module, const char* format, int32_t code)
{
    NSmartPtr<NSocketEndpoint> remote;
    scannerRemoteEndpoint(m_socket.get(), remote);
    if (code)
        NLog(module, this, 3, format, code, remote.get());
    else
        NLog(module, this, 3, format, remote.get());
}

bool NNetScannerService::genericStep(double timeout)
{
    if (m_type == kNNetScannerServiceRDP) {
        m_valid = 1;
        m_state = kNNetScannerServiceProbed;
        return false;
    }
    if (m_state == kNNetScannerServiceConnected)
        m_state = kNNetScannerServiceReading;
    double current = now();
    uint64_t expected = expectedReplyLength();
    uint64_t wanted = expected > m_reply.size() ? expected - m_reply.size() : 0;
    uint8_t buffer[64];
    uint64_t received = 0;
    NResult result { kNResultEOF };
    // The expected lengths are small; a zero-byte request is an end of
    // stream, as a receive of nothing would be.
    if (wanted > 0 && m_socket)
        result = m_socket->receive(buffer, wanted < sizeof buffer ? wanted : sizeof buffer, &received, nullptr);
    if (result.m_code == kNResultSocketEmpty) {
        if (current - m_lastActivity > timeout) {
            logRemote(kModule, "timeout reading from %N", 0);
            m_state = kNNetScannerServiceProbed;
        }
        return false;
    }
    if (result.m_code >= 0) {
        m_reply.insert(m_reply.end(), buffer, buffer + received);
        m_lastActivity = current;
        if (m_reply.size() == expected) {
            m_valid = checkReply() ? 1 : 0;
            m_state = kNNetScannerServiceProbed;
        }
        return true;
    }
    logRemote(kModule, "error %d reading from %N", result.m_code);
    m_state = kNNetScannerServiceProbed;
    return true;
}

void NNetScannerService::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NSocketEndpoint> remote;
    scannerRemoteEndpoint(m_socket.get(), remote);
    NSmartPtr<NString> where;
    if (remote)
        remote->description(where);
    NString::withCStringFormat(out, "[NNetScannerService %s proto %d valid %d]",
        where ? where->stdString().c_str() : "", int(m_type), int(m_valid));
}

NNetScannerServiceRFB::NNetScannerServiceRFB(int64_t port, uint8_t valid, uint32_t majorVersion,
    uint32_t minorVersion)
    : NNetScannerService(kNNetScannerServiceRFB, port, valid)
    , m_majorVersion(majorVersion)
    , m_minorVersion(minorVersion)
{
}

NNetScannerServiceRFB::~NNetScannerServiceRFB() = default;

bool NNetScannerServiceRFB::checkReply()
{
    if (m_reply.size() < 12)
        return false;
    char line[13];
    memcpy(line, m_reply.data(), 12);
    line[12] = 0;
    unsigned major = 0;
    unsigned minor = 0;
    if (sscanf(line, "RFB %3u.%3u\n", &major, &minor) != 2)
        return false;
    m_majorVersion = major;
    m_minorVersion = minor;
    return true;
}

void NNetScannerServiceRFB::description(NSmartPtr<NString>& out)
{
    NString::withCStringFormat(out, "[NNetScannerServiceRFB %u.%u  valid %d]", m_majorVersion, m_minorVersion,
        int(m_valid));
}

NNetScannerServiceSSH::NNetScannerServiceSSH(int64_t port, uint8_t valid)
    : NNetScannerService(kNNetScannerServiceSSH, port, valid)
{
}

NNetScannerServiceSSH::~NNetScannerServiceSSH() = default;

bool NNetScannerServiceSSH::checkReply()
{
    return m_reply.size() >= 4 && memcmp(m_reply.data(), "SSH-", 4) == 0;
}

NNetScannerServiceARD::NNetScannerServiceARD(int64_t port, uint8_t valid)
    : NNetScannerService(kNNetScannerServiceARD, port, valid)
{
}

NNetScannerServiceARD::~NNetScannerServiceARD() = default;

void NNetScannerServiceARD::setVersion(int32_t a, int32_t b, int32_t c)
{
    m_version[0] = uint8_t(a);
    m_version[1] = uint8_t(b);
    m_version[2] = uint8_t(c);
}

void NNetScannerServiceARD::version(uint8_t* a, uint8_t* b, uint8_t* c) const
{
    if (a)
        *a = m_version[0];
    if (b)
        *b = m_version[1];
    if (c)
        *c = m_version[2];
}

void NNetScannerServiceARD::versionString(NSmartPtr<NString>& out) const
{
    NString::withCStringFormat(out, "%d.%d.%d", int(m_version[0]), int(m_version[1]), int(m_version[2]));
}

void NNetScannerServiceARD::setVersion2(int32_t a, int32_t b, int32_t c)
{
    m_version2[0] = uint8_t(a);
    m_version2[1] = uint8_t(b);
    m_version2[2] = uint8_t(c);
}

void NNetScannerServiceARD::setVersion2(char a, char b, char c)
{
    setVersion2(int32_t(uint8_t(a)), int32_t(uint8_t(b)), int32_t(uint8_t(c)));
}

void NNetScannerServiceARD::version2(uint8_t* a, uint8_t* b, uint8_t* c) const
{
    if (a)
        *a = m_version2[0];
    if (b)
        *b = m_version2[1];
    if (c)
        *c = m_version2[2];
}

NNetScannerServiceAMT::NNetScannerServiceAMT(int64_t port, uint8_t valid)
    : NNetScannerService(kNNetScannerServiceAMT, port, valid)
{
}

NNetScannerServiceAMT::~NNetScannerServiceAMT() = default;

void NNetScannerServiceAMT::version(NSmartPtr<NString>& out) const
{
    out = m_version;
}

void NNetScannerServiceAMT::buildRequest()
{
    NMutableData::create(m_request);
    NSmartPtr<NSocketEndpoint> remote;
    scannerRemoteEndpoint(m_socket.get(), remote);
    if (!remote)
        return;
    NSmartPtr<NSocketAddress> address;
    remote->address(address);
    NSmartPtr<NString> host;
    if (address)
        address->stringValue(host);
    if (!host)
        return;
    // An IPv6 literal needs brackets to be a URL host.
    bool bracket = address->type() == kNSocketAddressTypeIPv6;
    NSmartPtr<NString> text;
    NString::withCStringFormat(text, bracket ? "http://[%s]:%d/wsman" : "http://%s:%d/wsman",
        host->stdString().c_str(), int(remote->port()));
    NSmartPtr<NURL> url;
    NURL::withString(text, url);
    if (!url)
        return;
    NSmartPtr<NHTTPRequest> request;
    NHTTPRequest::create(url, nullptr, request);
    NSmartPtr<NData> bytes;
    if (request)
        request->message(false, bytes);
    if (bytes)
        m_request->appendData(bytes.get());
}

bool NNetScannerServiceAMT::sendStep(double current, double timeout)
{
    uint64_t sent = 0;
    NResult result { kNResultEOF };
    if (m_socket && m_request->length() > 0)
        result = m_socket->send(m_request->bytes(), m_request->length(), &sent, nullptr);
    if (result.m_code == kNResultSocketInProgress) {
        if (current - m_lastActivity > timeout) {
            logRemote(kAMTModule, "timeout reading from %N", 0);
            m_state = kNNetScannerServiceProbed;
        }
        return false;
    }
    if (result.m_code != 0) {
        m_state = kNNetScannerServiceProbed;
        return true;
    }
    m_lastActivity = current;
    m_request->deleteBytesInRange(0, sent);
    if (m_request->length() == 0) {
        m_state = kNNetScannerServiceReading;
        m_responseBytes = 0;
        NHTTPMessage::createResponseParser(m_response);
    }
    return true;
}

bool NNetScannerServiceAMT::readStep(double current, double timeout, bool progress)
{
    uint8_t byte = 0;
    uint64_t received = 0;
    NResult result = m_socket ? m_socket->receive(&byte, 1, &received, nullptr) : NResult { kNResultNotReady };
    if (result.m_code == kNResultSocketEmpty) {
        if (current - m_lastActivity > timeout) {
            logRemote(kAMTModule, "timeout reading from %N", 0);
            m_state = kNNetScannerServiceProbed;
        }
        return progress;
    }
    if (result.m_code != 0 || received != 1) {
        m_state = kNNetScannerServiceProbed;
        return true;
    }
    m_lastActivity = current;
    // A peer that sends an endless header is not the management endpoint.
    if (++m_responseBytes > kNNetScannerAMTMaxHeaderBytes && !m_response->isHeaderComplete()) {
        NLog(kAMTModule, this, 3, "answer header over %llu bytes", (unsigned long long)kNNetScannerAMTMaxHeaderBytes);
        m_state = kNNetScannerServiceProbed;
        return true;
    }
    // Bytes after a complete answer that did not qualify: the peer is not
    // the management endpoint.
    if (m_response->isComplete()) {
        m_state = kNNetScannerServiceProbed;
        return true;
    }
    NResult parsed = m_response->appendData(&byte, 1, nullptr, NHTTPParseStop::AtMessageEnd);
    if (parsed.m_code < 0) {
        m_state = kNNetScannerServiceProbed;
        return true;
    }
    if (m_response->isComplete())
        checkResponse();
    return true;
}

void NNetScannerServiceAMT::checkResponse()
{
    NLog(kAMTModule, this, 3, "complete");
    if (m_response->statusCode() != 401)
        return;
    NSmartPtr<NHTTPHeader> header;
    m_response->header(header);
    NSmartPtr<NString> server;
    if (header)
        header->value(NSTR("Server"), server);
    if (!server)
        return;
    std::string value = server->stdString();
    if (value.find("Intel") == std::string::npos)
        return;
    m_valid = 1;
    m_state = kNNetScannerServiceProbed;
    size_t space = value.rfind(' ');
    if (space != std::string::npos)
        NString::withStdString(value.substr(space + 1), kNStringEncodingUTF8, m_version);
}

bool NNetScannerServiceAMT::step(double timeout)
{
    if (m_state == kNNetScannerServiceConnected) {
        m_state = kNNetScannerServiceSending;
        buildRequest();
    }
    double current = now();
    bool progress = false;
    if (m_state == kNNetScannerServiceSending)
        progress = sendStep(current, timeout);
    if (m_state == kNNetScannerServiceReading)
        progress = readStep(current, timeout, progress);
    return progress;
}
