#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"

class NArray;
class NMutableArray;
class NNetScannerService;
class NSocketAddress;
class NString;

// One host to scan and what was found on it: a name and/or addresses, and
// the probes to run there, which hold their results after a scan. Its own
// recursive mutex guards every accessor except services(), which the scanner
// reads and changes under its own mutex.
class NNetScannerServer : public NObject {
    N_CLASS(NNetScannerServer, NObject)
public:
    // A numeric IPv4 or IPv6 address becomes the one address; any other text
    // is kept as the name and leaves the server without addresses.
    explicit NNetScannerServer(NString* host);
    explicit NNetScannerServer(NSocketAddress* address);
    explicit NNetScannerServer(NArray* addresses);
    ~NNetScannerServer() override;

    void reset();

    void name(NSmartPtr<NString>& out);
    void setName(NString* name);
    // The name, else the first address as text, else null.
    void displayName(NSmartPtr<NString>& out);

    void addresses(NSmartPtr<NMutableArray>& out);
    void firstAddress(NSmartPtr<NSocketAddress>& out);
    void addAddress(NSocketAddress* address);
    void setAddresses(NArray* addresses);

    // The array itself, without the server's lock.
    NMutableArray* services() { return m_services.get(); }
    void addService(NNetScannerService* service);
    void addServices(NArray* services);
    void serviceOfType(int32_t type, NSmartPtr<NNetScannerService>& out);
    void serviceOfTypeAndPort(int32_t type, int64_t port, NSmartPtr<NNetScannerService>& out);
    void removeServiceOfType(int32_t type);
    void removeService(NNetScannerService* service);
    // Adds the service, or replaces the one of the same type and port when
    // `replace` is set or that one is an RFB probe without a version; answers
    // whether the new service went in.
    bool mergeService(NNetScannerService* service, bool replace);

    void userInfo(NSmartPtr<NObject>& out);
    void setUserInfo(NObject* info);
    void markScanReady();
    void markScanReady2();
    void setWaitForAddress(bool wait);
    bool scanReady();
    bool scanReady2();
    bool waitForAddress();

    // Counters and slots that callers may keep on a server.
    void incrementCounter1(double now);
    void incrementCounter2();
    int64_t counter1();
    int64_t counter2();
    double counter1Time();
    void setFlag(bool flag);
    bool flag();
    void object1(NSmartPtr<NObject>& out);
    void setObject1(NObject* object);
    void object2(NSmartPtr<NObject>& out);
    void setObject2(NObject* object);

    void description(NSmartPtr<NString>& out) override;

private:
    NMutexInlineRec m_mutex;
    NSmartPtr<NString> m_name;
    NSmartPtr<NMutableArray> m_services;
    NSmartPtr<NMutableArray> m_addresses;
    uint8_t m_scanReady = 0;
    uint8_t m_scanReady2 = 0;
    NSmartPtr<NObject> m_userInfo;
    uint8_t m_waitForAddress = 1;
    int64_t m_counter1 = 0;
    double m_counter1Time = 0;
    int64_t m_counter2 = 0;
    bool m_flag = false;
    NSmartPtr<NObject> m_object1;
    NSmartPtr<NObject> m_object2;
};
