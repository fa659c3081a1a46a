#pragma once

#include "ZuShared/net/NProxyClient.h"
#include "ZuShared/object/NMutex.h"

class NData;
class NHTTPMessageInputStream;

// The proxy client for HTTP proxies. For the scheme "https" it asks the
// proxy for a tunnel with CONNECT (with Basic Proxy-Authorization when a user
// name and a password are given) and succeeds on a 200 answer; 407 gives -702
// when credentials were sent and -703 when not, any other status -700. For
// "http" there is nothing to do: the caller speaks HTTP to the proxy itself.
//
// The blocking handshake reads the answer's header one byte at a time, so
// every later byte stays in the input stream. The asynchronous one reads the
// answer through an NHTTPMessageInputStream and, once it succeeded, hands
// that stream out as the input, so bytes that the target sent right behind
// the proxy's answer are read first instead of being lost.
//
// One handshake per client. Every operation takes the client's mutex, which
// is released around blocking reads and writes and around the completion.
// The asynchronous handshake runs on its run loop's thread; release the last
// reference there, or after cancelAsync.
class NHTTPProxyClient : public NProxyClient {
    N_CLASS(NHTTPProxyClient, NProxyClient)
public:
    NHTTPProxyClient();
    ~NHTTPProxyClient() override;

    // True for the schemes "http" and "https", exactly so written.
    bool canHandle(NProxyInfo* proxy) override;
    NResult connect(NString* scheme, NInputStream* input, NOutputStream* output, NHostEndpoint* target,
        NString* user, NString* password) override;
    NResult connectAsync(NRunLoop* runLoop, NString* scheme, NInputStream* input, NOutputStream* output,
        NHostEndpoint* target, NString* user, NString* password,
        NSmartPtr<NProxyClientCompletion> completion) override;
    void cancelAsync() override;
    void inputStream(NSmartPtr<NInputStream>& out) override;
    void outputStream(NSmartPtr<NOutputStream>& out) override;
    void cancel() override;

    // The CONNECT request for the target: "CONNECT host:port HTTP/1.1", a
    // Host field of host:port (an IPv6 address in brackets) and, when both
    // user name and password are given (empty ones count), a
    // Proxy-Authorization field; `authorizes` tells whether it has one. Null
    // for a target whose host could not be written on a request line.
    static void connectRequest(NHostEndpoint* target, NString* user, NString* password, NSmartPtr<NData>& out,
        bool* authorizes);

private:
    // connectRequest, or -5 (logged) for a target it cannot name.
    NResult buildRequest(NHostEndpoint* target, NString* user, NString* password, NSmartPtr<NData>& out,
        bool* authorized);
    // The code for a proxy's answer with this status.
    static int32_t resultForStatus(int32_t status, bool authorized);
    void onRequestWritten(NSmartPtr<NOutputStream> stream, NResult result);
    void onResponseHeader(NSmartPtr<NHTTPMessageInputStream> stream, NResult result);
    // Takes the completion out and calls it without the mutex.
    void finishAsync(int32_t code);
    void stopResponseStream();

    NMutexInlineRec m_mutex;
    NSmartPtr<NInputStream> m_input;
    NSmartPtr<NOutputStream> m_output;
    NSmartPtr<NRunLoop> m_runLoop;
    NSmartPtr<NString> m_user;
    bool m_authorized = false;
    bool m_writing = false;
    bool m_tunnelReady = false;
    NSmartPtr<NHTTPMessageInputStream> m_responseStream;
    NSmartPtr<NProxyClientCompletion> m_completion;
};
