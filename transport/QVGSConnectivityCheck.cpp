#include "transport/QVGSConnectivityCheck.h"

#include "ZuShared/system/NLog.h"
#include "transport/QVGSConnection.h"

#define kModule "QVGSConnectivityCheck"

QVGSConnectivityCheck::~QVGSConnectivityCheck()
{
    if (m_connection) {
        m_connection->stateListeners.removeTarget(this);
        m_connection->stop();
    }
}

int32_t QVGSConnectivityCheck::configure(NURL* gatewayURL, NString* productId, NString* productName,
    NString* productVersion, int32_t mode, NDictionary* extraRegisterParams, NString* deviceUID,
    NString* deviceUIDSW)
{
    if (m_connection) {
        m_connection->stateListeners.removeTarget(this);
        m_connection->stop();
    }
    m_connection = NMakeObject<QVGSConnection>();
    return m_connection->configure(gatewayURL, productId, productName, productVersion, mode, extraRegisterParams,
        deviceUID, deviceUIDSW, nullptr);
}

void QVGSConnectivityCheck::start()
{
    if (!m_connection) {
        // Never configured: nothing can be reached.
        NLog(kModule, this, 1, "not configured");
        NSmartPtr<QVGSConnectivityCheck> hold(this);
        listeners.invoke(kQVGSConnStateNoConnection);
        return;
    }
    m_connection->stateListeners.add(this, &QVGSConnectivityCheck::connectionStateChanged);
    m_connection->start();
}

void QVGSConnectivityCheck::connectionStateChanged(QVGSConnection* connection)
{
    QVGSConnState state = connection->connectionState();
    if (state == kQVGSConnStateConnecting)
        return;
    NSmartPtr<QVGSConnectivityCheck> hold(this);
    connection->stop();
    NLog(kModule, this, 2, "check ended in state %d", int32_t(state));
    listeners.invoke(state);
}
