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
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/net/TLSPeerSupport.h"
#include "tests/support/TestTemporaryPath.h"
#include "transport/QVHyperConnection.h"

// The broker tests' peers: the Python test tunnel service with its UDP
// reflectors (peers/test_tunnel.py) and the Python viewer driver
// (peers/test_viewer_broker.py), each started on free ports and stopped by
// its process id; and a recorder of a broker's reports.
namespace hypertest {

inline std::string peerPath(const std::string& name)
{
    if (const char* source = std::getenv("ZU_SOURCE_DIR"))
        return std::string(source) + "/tests/transport/peers/" + name;
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/peers/" + name;
}

// A free port of the kind (SOCK_STREAM or SOCK_DGRAM) in the calling
// thread's network namespace.
inline int64_t freePort(int type)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int64_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

inline std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline NSmartPtr<NDictionary> parseJSONDictionary(const std::string& json)
{
    NSmartPtr<NString> text;
    NString::withStdString(json, kNStringEncodingUTF8, text);
    NSmartPtr<NObject> object;
    if (NJSON::parse(text, object).m_code != 0)
        return nullptr;
    return NSmartPtr<NDictionary>(NCast<NDictionary>(object.get()));
}

inline std::string stringAt(NDictionary* dictionary, const char* key)
{
    if (!dictionary)
        return "<none>";
    NSmartPtr<NString> name, value;
    NString::withUTF8String(key, name);
    dictionary->getString(name, value);
    return value ? value->stdString() : std::string("<none>");
}

inline NSmartPtr<NDictionary> dictionaryAt(NDictionary* dictionary, const char* key)
{
    if (!dictionary)
        return nullptr;
    NSmartPtr<NString> name;
    NString::withUTF8String(key, name);
    NSmartPtr<NDictionary> value;
    dictionary->getDictionary(name, value);
    return value;
}

inline NSmartPtr<NArray> arrayAt(NDictionary* dictionary, const char* key)
{
    if (!dictionary)
        return nullptr;
    NSmartPtr<NString> name;
    NString::withUTF8String(key, name);
    NSmartPtr<NArray> value;
    dictionary->getArray(name, value);
    return value;
}

inline std::vector<std::string> strings(NArray* array)
{
    std::vector<std::string> out;
    for (uint64_t i = 0; array && i < array->count(); ++i) {
        if (NString* text = NCast<NString>(array->objectAtIndexNoRetain(i)))
            out.push_back(text->stdString());
    }
    return out;
}

struct Reflector {
    int64_t port = 0;
    std::string mode = "echo";
};

// The test tunnel service and its reflectors.
class TunnelService {
public:
    TunnelService()
    {
        std::string pattern = testpath::temporaryPattern("zu-tunnel");
        if (mkdtemp(pattern.data()))
            m_directory = pattern;
    }
    ~TunnelService()
    {
        m_peer.stop();
        if (!m_directory.empty() && !std::getenv("ZU_KEEP_TUNNEL_LOG"))
            (void)std::system(("rm -rf '" + m_directory + "'").c_str());
    }

    // `address` is where everything listens; `reflectorModes` gives one
    // reflector per entry; wss needs `certificate` and `key`.
    bool start(const std::string& address, bool tcp, bool ws, bool wss, const std::vector<std::string>& reflectorModes,
        const std::string& mode = "ok", const std::string& certificate = "", const std::string& key = "")
    {
        if (m_directory.empty())
            return false;
        m_address = address;
        m_tcp = tcp ? freePort(SOCK_STREAM) : 0;
        m_ws = ws ? freePort(SOCK_STREAM) : 0;
        m_wss = wss ? freePort(SOCK_STREAM) : 0;
        std::string reflectors;
        for (const std::string& reflectorMode : reflectorModes) {
            Reflector reflector { freePort(SOCK_DGRAM), reflectorMode };
            m_reflectors.push_back(reflector);
            reflectors += (reflectors.empty() ? "" : ",") + std::string("{\"port\":") + std::to_string(reflector.port)
                + ",\"mode\":\"" + reflector.mode + "\"}";
        }
        std::string config = "{\"address\":\"" + address + "\",\"tcp\":" + std::to_string(m_tcp)
            + ",\"ws\":" + std::to_string(m_ws) + ",\"wss\":" + std::to_string(m_wss) + ",\"cert\":\"" + certificate
            + "\",\"key\":\"" + key + "\",\"mode\":\"" + mode + "\",\"reflectors\":[" + reflectors + "],\"log\":\""
            + logPath() + "\",\"ready\":\"" + m_directory + "/ready\"}";
        std::ofstream(m_directory + "/config.json") << config;
        std::vector<std::string> command = m_prefix;
        for (const std::string& part : { std::string("/usr/bin/python3"), peerPath("test_tunnel.py"),
                 m_directory + "/config.json" })
            command.push_back(part);
        if (!m_peer.start(command, m_directory + "/tunnel.out"))
            return false;
        for (int i = 0; i < 500; ++i) {
            if (access((m_directory + "/ready").c_str(), F_OK) == 0)
                return true;
            usleep(10000);
        }
        return false;
    }

    // Runs the service inside the named network namespace.
    void setNamespace(const std::string& name) { m_prefix = { "ip", "netns", "exec", name }; }
    int64_t tcpPort() const { return m_tcp; }
    const std::vector<Reflector>& reflectors() const { return m_reflectors; }
    std::string logPath() const { return m_directory + "/events.jsonl"; }
    const std::string& directory() const { return m_directory; }

    // The tunnel list of a tunnel-connection action: one tunnel holding
    // every entry, or (`split`) one tunnel per entry.
    NSmartPtr<NArray> tunnels(bool split = false) const
    {
        std::vector<std::string> entries;
        if (m_tcp)
            entries.push_back("tcp://" + m_address + ":" + std::to_string(m_tcp));
        if (m_ws)
            entries.push_back("ws://" + m_address + ":" + std::to_string(m_ws) + "/t");
        if (m_wss)
            entries.push_back("wss://" + m_address + ":" + std::to_string(m_wss) + "/t");
        for (const Reflector& reflector : m_reflectors)
            entries.push_back("udp://" + m_address + ":" + std::to_string(reflector.port));
        NSmartPtr<NMutableArray> tunnels;
        NMutableArray::create(tunnels);
        NSmartPtr<NMutableArray> one;
        for (const std::string& entry : entries) {
            if (!one || split) {
                NMutableArray::create(one);
                NSmartPtr<NDictionary> tunnel;
                NDictionary::withObjectForKey(one.get(), NSTR("entries"), tunnel);
                tunnels->addObject(tunnel.get());
            }
            NSmartPtr<NString> text;
            NString::withStdString(entry, kNStringEncodingUTF8, text);
            one->addObject(text.get());
        }
        return NSmartPtr<NArray>(tunnels.get());
    }

    // Every event logged so far.
    std::vector<NSmartPtr<NDictionary>> events(const std::string& name = "") const
    {
        std::vector<NSmartPtr<NDictionary>> out;
        std::ifstream log(logPath());
        std::string line;
        while (std::getline(log, line)) {
            NSmartPtr<NDictionary> event = parseJSONDictionary(line);
            if (event && (name.empty() || stringAt(event, "event") == name))
                out.push_back(event);
        }
        return out;
    }

private:
    tlspeer::Peer m_peer;
    std::vector<std::string> m_prefix;
    std::string m_directory;
    std::string m_address;
    int64_t m_tcp = 0;
    int64_t m_ws = 0;
    int64_t m_wss = 0;
    std::vector<Reflector> m_reflectors;
};

// The Python viewer driver: runs in the background; result() waits for it.
class ViewerDriver {
public:
    // `extra` adds members to the driver's configuration (JSON text after
    // a comma: "\"hold\":1", say).
    bool start(const TunnelService& tunnel, const std::string& mode, const std::string& token,
        const std::string& keyHex, const std::string& host = "127.0.0.1", const std::string& extra = "")
    {
        m_out = tunnel.directory() + "/viewer-" + mode + ".json";
        m_capture = tunnel.directory() + "/host-hello.bin";
        std::string config = "{\"tunnel\":[\"" + host + "\"," + std::to_string(tunnel.tcpPort()) + "],\"token\":\""
            + token + "\",\"machineuid\":\"viewer-1\",\"target\":\"host-1\",\"key\":\"" + keyHex + "\",\"mode\":\""
            + mode + "\",\"out\":\"" + m_out + "\",\"capture\":\"" + m_capture + "\"" + (extra.empty() ? "" : ",")
            + extra + "}";
        std::string path = tunnel.directory() + "/viewer-" + mode + ".config";
        std::ofstream(path) << config;
        return m_peer.start({ "/usr/bin/python3", peerPath("test_viewer_broker.py"), path },
            tunnel.directory() + "/viewer-" + mode + ".out");
    }
    // Its exit status once done (-1 when it did not end in time).
    int wait(double seconds) { return m_peer.waitExit(seconds); }
    NSmartPtr<NDictionary> result() const { return parseJSONDictionary(readText(m_out)); }
    const std::string& capturePath() const { return m_capture; }

private:
    tlspeer::Peer m_peer;
    std::string m_out;
    std::string m_capture;
};

// A broker's reports.
class BrokerRecorder : public NObject {
    N_CLASS(BrokerRecorder, NObject)
public:
    void attach(QVHyperConnection* broker)
    {
        broker->establishedListeners().add(this, &BrokerRecorder::established);
        broker->failedListeners().add(this, &BrokerRecorder::failed);
    }
    void established(NSmartPtr<QVHyperConnection> broker, NSmartPtr<NInputStream> input,
        NSmartPtr<NOutputStream> output)
    {
        ++m_reports;
        m_mode = broker->mode();
        m_input = input;
        m_output = output;
    }
    void failed(NSmartPtr<QVHyperConnection>, NResult code)
    {
        ++m_reports;
        m_failures.push_back(code.m_code);
    }
    bool done() const { return m_reports > 0; }

    int m_reports = 0;
    int32_t m_mode = 0;
    std::vector<int32_t> m_failures;
    NSmartPtr<NInputStream> m_input;
    NSmartPtr<NOutputStream> m_output;
};

} // namespace hypertest
