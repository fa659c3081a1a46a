#pragma once

#include <cstdint>

#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketEndpoint.h"

namespace nudptest {

// A UDP socket stand-in for the reliable UDP sender's tests and benchmarks:
// every datagram sent goes to datagram(), which takes it (0) or answers a
// failure; every other operation answers as an idle socket would. Nothing
// here needs GoogleTest.
class SinkSocket : public NSocket {
    N_CLASS(SinkSocket, NSocket)
public:
    NResult bind(NSocketEndpoint*) override { return NResult { kNResultNotImplemented }; }
    NResult connect(NSocketEndpoint*) override { return NResult { kNResultNotImplemented }; }
    NResult receive(void*, uint64_t, uint64_t* received, NSmartPtr<NSocketEndpoint>*) override
    {
        *received = 0;
        return NResult { kNResultSocketEmpty };
    }
    NResult send(const void* bytes, uint64_t length, uint64_t* sent, NSocketEndpoint* destination) override
    {
        NResult result = datagram(static_cast<const uint8_t*>(bytes), length, destination);
        *sent = result.ok() ? length : 0;
        return result;
    }
    NResult pollConnect(double) override { return NResult { kNResultNotImplemented }; }
    NResult pollReadWithTimeout(double) override { return NResult { kNResultSocketEmpty }; }
    NResult pollWriteWithTimeout(double) override { return NResult { kNResultOK }; }
    NResult poll(bool*, bool*, double) override { return NResult { kNResultNotImplemented }; }
    void localEndpoint(NSmartPtr<NSocketEndpoint>& out) override { out = nullptr; }
    void remoteEndpoint(NSmartPtr<NSocketEndpoint>& out) override { out = nullptr; }
    void close() override { }
    int nativeHandle() override { return -1; }

protected:
    virtual NResult datagram(const uint8_t* bytes, uint64_t length, NSocketEndpoint* destination)
    {
        (void)bytes;
        (void)length;
        (void)destination;
        return NResult { kNResultOK };
    }
};

} // namespace nudptest
