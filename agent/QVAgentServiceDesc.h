#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NArray;
class NMutableArray;
class NMutableDictionary;
class NString;

// One remote-access service the machine offers: its type ("vnc", "rdp",
// "ssh", "qvp" or "qvp_ft"), its TCP port and whether it answers now.
class QVAgentServiceDesc : public NObject {
    N_CLASS(QVAgentServiceDesc, NObject)
public:
    QVAgentServiceDesc(NString* type, int32_t port, bool online);
    ~QVAgentServiceDesc() override;

    NString* serviceType() const { return m_serviceType.get(); }
    int32_t servicePort() const { return m_servicePort; }
    bool serviceIsOnline() const { return m_serviceIsOnline; }
    void setServiceIsOnline(bool online) { m_serviceIsOnline = online; }

    // Same online flag, same port and an equal type.
    bool isEqual(NObject* other) override;
    // "vnc:5900 online".
    void description(NSmartPtr<NString>& out) override;

    // {"serviceType", "servicePort", "serviceIsOnline"}.
    void dictionary(NSmartPtr<NMutableDictionary>& out) const;
    // Descriptions from dictionaries: a missing port reads as 0, a missing
    // online flag as false; entries that are no dictionary or have no type
    // are left out.
    static void arrayFromDictionaries(NArray* dictionaries, NSmartPtr<NMutableArray>& out);
    static void dictionariesFromArray(NArray* services, NSmartPtr<NMutableArray>& out);

private:
    NSmartPtr<NString> m_serviceType;
    int32_t m_servicePort;
    bool m_serviceIsOnline;
};
