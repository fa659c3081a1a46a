#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ZuShared/object/NObject.h"

class NHTTPMessage;
class NMutableData;
class NSocket;
class NString;

// The protocol a probe looks for.
enum NNetScannerServiceType : int32_t {
    kNNetScannerServiceRFB = 0,
    kNNetScannerServiceSSH = 1,
    kNNetScannerServiceRDP = 2,
    kNNetScannerServiceARD = 3,
    kNNetScannerServiceAMT = 4,
};

// Where a probe stands in a scan. The scanner moves a probe from idle to
// connected and from probed to done; the probe moves itself from connected
// to probed.
enum NNetScannerServiceState : int32_t {
    kNNetScannerServiceIdle = 0,
    kNNetScannerServiceConnecting = 1,
    kNNetScannerServiceConnected = 2,
    kNNetScannerServiceSending = 3,
    kNNetScannerServiceReading = 4,
    kNNetScannerServiceProbed = 5,
    kNNetScannerServiceDone = 6,
};

// One service to look for on one host: a protocol, a TCP port and, after a
// scan, whether the protocol answered there. The port scanner connects and
// then drives step() on the connected non-blocking socket; the probe decides
// validity from the first bytes the server sends, an HTTP exchange or the
// connect alone. No lock of its own: only the scan thread drives it, under
// the scanner's mutex; results are read after the scan.
class NNetScannerService : public NObject {
    N_CLASS(NNetScannerService, NObject)
public:
    // Seconds since 2001; the scanner hands its own clock to its probes.
    using Clock = std::function<double()>;

    ~NNetScannerService() override;

    // A new probe of the class for `type`, idle; the versions initialise an
    // RFB probe and are ignored otherwise.
    static void create(int32_t type, int64_t port, uint8_t valid, int32_t majorVersion, int32_t minorVersion,
        NSmartPtr<NNetScannerService>& out);

    // Reply bytes the check needs.
    virtual uint64_t expectedReplyLength();
    // Decides validity from the reply.
    virtual bool checkReply();
    // One probe step; answers whether it made progress.
    virtual bool step(double timeout);
    void description(NSmartPtr<NString>& out) override;

    int32_t type() const { return m_type; }
    int64_t port() const { return m_port; }
    uint8_t valid() const { return m_valid; }
    int32_t state() const { return m_state; }
    const std::vector<uint8_t>& reply() const { return m_reply; }

    // Used by the scanner while it drives the probe.
    void setState(int32_t state) { m_state = state; }
    void setSocket(NSocket* socket);
    NSocket* socket() const { return m_socket.get(); }
    double lastActivity() const { return m_lastActivity; }
    void setLastActivity(double when) { m_lastActivity = when; }
    void setClock(Clock clock) { m_clock = std::move(clock); }
    double now() const;

protected:
    NNetScannerService(int32_t type, int64_t port, uint8_t valid);
    // The generic step shared by every class but AMT.
    bool genericStep(double timeout);
    void logRemote(const char* module, const char* format, int32_t code);
    void setValid(uint8_t valid) { m_valid = valid; }

    NSmartPtr<NSocket> m_socket;
    int32_t m_state = kNNetScannerServiceIdle;
    int32_t m_type;
    int64_t m_port;
    std::vector<uint8_t> m_reply;
    double m_lastActivity = 0;
    uint8_t m_valid;
    Clock m_clock;
};

// Valid when the first 12 bytes are a protocol-version line "RFB xxx.yyy\n".
class NNetScannerServiceRFB : public NNetScannerService {
    N_CLASS(NNetScannerServiceRFB, NNetScannerService)
public:
    NNetScannerServiceRFB(int64_t port, uint8_t valid, uint32_t majorVersion, uint32_t minorVersion);
    ~NNetScannerServiceRFB() override;
    uint64_t expectedReplyLength() override { return 12; }
    bool checkReply() override;
    void description(NSmartPtr<NString>& out) override;
    uint32_t majorVersion() const { return m_majorVersion; }
    uint32_t minorVersion() const { return m_minorVersion; }

private:
    uint32_t m_majorVersion;
    uint32_t m_minorVersion;
};

// Valid when the identification string starts with "SSH-".
class NNetScannerServiceSSH : public NNetScannerService {
    N_CLASS(NNetScannerServiceSSH, NNetScannerService)
public:
    NNetScannerServiceSSH(int64_t port, uint8_t valid);
    ~NNetScannerServiceSSH() override;
    uint64_t expectedReplyLength() override { return 4; }
    bool checkReply() override;
};

// Never valid from a port scan; carries version data others may set.
class NNetScannerServiceARD : public NNetScannerService {
    N_CLASS(NNetScannerServiceARD, NNetScannerService)
public:
    NNetScannerServiceARD(int64_t port, uint8_t valid);
    ~NNetScannerServiceARD() override;
    void setVersion(int32_t a, int32_t b, int32_t c);
    void version(uint8_t* a, uint8_t* b, uint8_t* c) const;
    void versionString(NSmartPtr<NString>& out) const;
    void setVersion2(int32_t a, int32_t b, int32_t c);
    void setVersion2(char a, char b, char c);
    void version2(uint8_t* a, uint8_t* b, uint8_t* c) const;
    void object1(NSmartPtr<NObject>& out) const { out = m_object1; }
    void setObject1(NObject* object) { m_object1 = object; }
    void object2(NSmartPtr<NObject>& out) const { out = m_object2; }
    void setObject2(NObject* object) { m_object2 = object; }

private:
    uint8_t m_version[3] = { 0, 0, 0 };
    uint8_t m_version2[3] = { 0, 0, 0 };
    NSmartPtr<NObject> m_object1;
    NSmartPtr<NObject> m_object2;
};

// The most bytes an answer header may take before the probe gives up.
constexpr uint64_t kNNetScannerAMTMaxHeaderBytes = 8192;

// Sends "GET /wsman" and is valid when the answer is a 401 whose "Server"
// field names Intel; the field's last word is the version.
class NNetScannerServiceAMT : public NNetScannerService {
    N_CLASS(NNetScannerServiceAMT, NNetScannerService)
public:
    NNetScannerServiceAMT(int64_t port, uint8_t valid);
    ~NNetScannerServiceAMT() override;
    bool step(double timeout) override;
    void version(NSmartPtr<NString>& out) const;

private:
    void buildRequest();
    bool sendStep(double now, double timeout);
    bool readStep(double now, double timeout, bool progress);
    void checkResponse();

    NSmartPtr<NMutableData> m_request;
    NSmartPtr<NHTTPMessage> m_response;
    NSmartPtr<NString> m_version;
    uint64_t m_responseBytes = 0;
};
