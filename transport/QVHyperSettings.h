#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/object/NObject.h"

class NArray;
class NData;
class NProxySettings;

// What a peer connection broker may do, built by its owner for each
// connection: which paths are allowed, the ports to bind, extra candidates
// and the stream key. A plain record the owner fills before the broker
// starts; the broker only reads it.
class QVHyperSettings : public NObject {
    N_CLASS(QVHyperSettings, NObject)
public:
    QVHyperSettings();
    ~QVHyperSettings() override;
    static void create(NSmartPtr<QVHyperSettings>& out);

    // The ports 9997 to 10019: the default of both port lists.
    static std::vector<uint16_t> defaultPorts();

    // Local TCP listeners (accepting role) and TCP connects (connecting role).
    bool localTCPEnabled = true;
    // UDP discovery, peer-to-peer and the client information's "udp_protocols".
    bool udpEnabled = true;
    // The tunnel service transports tried.
    bool tunnelTCPEnabled = true;
    bool tunnelWSEnabled = true;
    bool tunnelWSSEnabled = true;
    NSmartPtr<NProxySettings> proxySettings;
    // Ports for the discovery's UDP socket; forced when the user set them.
    std::vector<uint16_t> udpPorts;
    bool udpPortsForced = false;
    // Ports tried for local TCP listeners.
    std::vector<uint16_t> tcpPorts;
    // Strings appended to the candidates sent; may be null.
    NSmartPtr<NArray> additionalCandidates;
    // The low-TTL sweep of the connecting role; the host never sweeps.
    bool natPunchEnabled = false;
    // The key of the direct-path hellos and hole-punching datagrams.
    NSmartPtr<NData> streamKey;
};
