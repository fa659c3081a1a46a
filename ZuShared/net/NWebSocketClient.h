#pragma once

#include <cstdint>

#include "ZuShared/http/NHTTPForward.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/MCancellable.h"
#include "ZuShared/thread/NSelector.h"

class NDictionary;
class NRunLoop;
class NURL;
class NWebSocketClient;
class NWebSocketInputStream;
class NWebSocketOutputStream;

// Called once with (client, result) when an asynchronous connect ends.
using NWebSocketClientCompletion = NSelectorBase<void(NSmartPtr<NWebSocketClient>, NResult)>;

// Opens a websocket (RFC 6455) to a "ws", "wss", "http" or "https" URL and
// hands back the framing streams, ready to carry bytes; class-factory
// interface "NWebSocketClient". One connect per URL at a time, blocking or on
// a run loop.
class NWebSocketClient : public NObject, public MCancellable {
    N_CLASS(NWebSocketClient, NObject, MCancellable)
public:
    ~NWebSocketClient() override;
    // A new client of the registered implementation, or null.
    static void newInstance(NSmartPtr<NWebSocketClient>& out);

    // Connects, upgrades and checks the answer: 0; -1 for a URL without a
    // port, a refused answer or no TLS implementation; the connector's,
    // the TLS layer's or the stream's failure otherwise.
    virtual NResult connect(NURL* url, double seconds) = 0;
    // Aborts a blocking connect from another thread.
    void cancel() override = 0;
    // Starts the connect on `runLoop`; the completion hears the result there.
    virtual NResult connectAsync(NRunLoop* runLoop, NURL* url, NSmartPtr<NWebSocketClientCompletion> completion) = 0;
    // Stops every asynchronous step; closes no stream.
    virtual void close() = 0;
    virtual void setProxy(NProxyInfo* proxy) = 0;
    // Header name to value, sent with the upgrade request.
    virtual void setExtraHeaders(NDictionary* headers) = 0;
    virtual void setTLSFlags(uint32_t flags) = 0;
    virtual void url(NSmartPtr<NURL>& out) = 0;
    // The framing streams once connected, retained; null before.
    virtual void inputStream(NSmartPtr<NWebSocketInputStream>& out) = 0;
    virtual void outputStream(NSmartPtr<NWebSocketOutputStream>& out) = 0;
};
