#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"
#include "transport/QVGSConnection.h"

class NDictionary;
class NString;
class NURL;

// Called with the connection state that ended the check.
using GSConnectivityListeners = NSelectorList<void(int32_t)>;

// Can a gateway with these settings be reached, and does it accept a
// registration? Runs a private gateway connection until its first state
// other than Connecting, stops it, and reports that state. Main thread only.
class QVGSConnectivityCheck : public NObject {
    N_CLASS(QVGSConnectivityCheck, NObject)
public:
    QVGSConnectivityCheck() = default;
    ~QVGSConnectivityCheck() override;

    // Makes a new private connection and answers its configure.
    int32_t configure(NURL* gatewayURL, NString* productId, NString* productName, NString* productVersion,
        int32_t mode, NDictionary* extraRegisterParams, NString* deviceUID, NString* deviceUIDSW);
    void start();
    void connection(NSmartPtr<QVGSConnection>& out) const { out = m_connection; }

    // Listeners are held weakly: add them with addWeak.
    GSConnectivityListeners listeners;

private:
    void connectionStateChanged(QVGSConnection* connection);

    NSmartPtr<QVGSConnection> m_connection;
};
