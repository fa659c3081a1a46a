#include "transport/QVHyperSettings.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/net/NProxySettings.h"

#define kModule "QVHyperSettings"

QVHyperSettings::QVHyperSettings()
    : udpPorts(defaultPorts())
    , tcpPorts(defaultPorts())
{
}

QVHyperSettings::~QVHyperSettings() = default;

void QVHyperSettings::create(NSmartPtr<QVHyperSettings>& out)
{
    out = NMakeObject<QVHyperSettings>();
}

std::vector<uint16_t> QVHyperSettings::defaultPorts()
{
    std::vector<uint16_t> ports;
    for (uint16_t port = 9997; port <= 10019; ++port)
        ports.push_back(port);
    return ports;
}
