#pragma once

#include <cstdint>

#include "ZuShared/net/NWebSocketClient.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/stream/MOutputStreamAsyncWrite.h"

class NData;
class NHTTPMessageInputStream;
class NHTTPResponse;
class NInputStream;
class NOutputStream;
class NSocketConnector;
class NString;

// The websocket client over the socket connector (directly or through the
// proxy) and, for "wss" and "https", the TLS stream. The key is made once, so
// every connect of one client sends the same Sec-WebSocket-Key. The blocking
// connect releases the mutex around the connect, the request and the answer,
// so cancel() can abort it; the asynchronous steps run on the given loop.
class NWebSocketClientGeneric : public NWebSocketClient {
    N_CLASS(NWebSocketClientGeneric, NWebSocketClient)
public:
    NWebSocketClientGeneric();
    ~NWebSocketClientGeneric() override;

    NResult connect(NURL* url, double seconds) override;
    void cancel() override;
    NResult connectAsync(NRunLoop* runLoop, NURL* url, NSmartPtr<NWebSocketClientCompletion> completion) override;
    void close() override;
    void setProxy(NProxyInfo* proxy) override;
    void setExtraHeaders(NDictionary* headers) override;
    void setTLSFlags(uint32_t flags) override;
    void url(NSmartPtr<NURL>& out) override;
    void inputStream(NSmartPtr<NWebSocketInputStream>& out) override;
    void outputStream(NSmartPtr<NWebSocketOutputStream>& out) override;

    // The GET request with Host, the four upgrade fields and the extra
    // headers, in origin form.
    void buildUpgradeRequest(NURL* url, NString* key, NSmartPtr<NData>& out);
    // 0 when the answer upgrades to a websocket with the right accept key,
    // else -1.
    NResult checkResponse(NHTTPResponse* response);
    void key(NSmartPtr<NString>& out);
    // The scheme's TLS default: no TLS 1.0 or 1.1, secure renegotiation only.
    static constexpr uint32_t kDefaultTLSFlags = 0xE00;

private:
    // Keeps the URL and makes the connector (the mutex held); -1 without a
    // host or port.
    int32_t prepare(NURL* url, NSmartPtr<NString>& host, int64_t* port);
    // Wraps the connector's streams in TLS when the scheme asks (the mutex
    // held); the start's failure, or -1 without a TLS implementation.
    int32_t startTransport(const char* missingMessage);
    void makeFramingStreams(NInputStream* input);
    void onConnected(NSmartPtr<NSocketConnector> connector, NResult result);
    void onRequestWritten(NSmartPtr<NOutputStream> stream, NResult result);
    void onResponse(NSmartPtr<NHTTPMessageInputStream> stream, NResult result);
    void finish(int32_t code);

    NMutexInlineRec m_mutex;
    NSmartPtr<NString> m_key;
    bool m_useTLS = false;
    NSmartPtr<NWebSocketInputStream> m_inputStream;
    NSmartPtr<NWebSocketOutputStream> m_outputStream;
    NSmartPtr<NSocketConnector> m_connector;
    NSmartPtr<NProxyInfo> m_proxy;
    NSmartPtr<NDictionary> m_extraHeaders;
    uint32_t m_tlsFlags = kDefaultTLSFlags;
    NSmartPtr<NURL> m_url;
    NSmartPtr<NWebSocketClientCompletion> m_completion;
    NSmartPtr<NHTTPMessageInputStream> m_responseReader;
    NSmartPtr<NInputStream> m_transportInput;
    NSmartPtr<NOutputStream> m_transportOutput;
    MOutputStreamAsyncWrite* m_transportAsyncWriter = nullptr; // m_transportOutput, cast
    NSmartPtr<NRunLoop> m_runLoop;
    bool m_writing = false;
};
