#pragma once

#include <cstdint>

#include "ZuShared/http/NHTTPForward.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/MCancellable.h"
#include "ZuShared/thread/NSelector.h"

class NHostEndpoint;
class NInputStream;
class NOutputStream;
class NRunLoop;
class NString;

// The results of the proxy handshakes (kNResultProxy..., -700 to -703) are
// in NResult.h.

// Called once, on the handshake's run loop, with its outcome.
using NProxyClientCompletion = NSelectorBase<void(NResult)>;

// Runs the handshake with a proxy server over a stream pair already connected
// to it, so that afterwards the pair (as inputStream and outputStream answer
// it) carries the connection to the real target. The socket connector picks
// an implementation for a proxy description (newInstance) and calls the
// blocking handshake on its thread or the asynchronous one on a run loop.
// Implementations register with the class factory under this name.
class NProxyClient : public NObject, public MCancellable {
    N_CLASS(NProxyClient, NObject, MCancellable)
public:
    ~NProxyClient() override;

    // The first registered implementation, in the factory's order, that
    // handles the description, retained; null when none does.
    static void newInstance(NProxyInfo* proxy, NSmartPtr<NProxyClient>& out);

    // Whether this client serves the description's scheme.
    virtual bool canHandle(NProxyInfo* proxy) = 0;
    // The blocking handshake towards `target`; user and password may be null.
    virtual NResult connect(NString* scheme, NInputStream* input, NOutputStream* output, NHostEndpoint* target,
        NString* user, NString* password)
        = 0;
    // Starts the handshake on `runLoop`: 0 when started (the completion then
    // brings the outcome on the loop's thread), or the failure to start.
    virtual NResult connectAsync(NRunLoop* runLoop, NString* scheme, NInputStream* input, NOutputStream* output,
        NHostEndpoint* target, NString* user, NString* password, NSmartPtr<NProxyClientCompletion> completion)
        = 0;
    // Stops an asynchronous handshake; its completion is not called.
    virtual void cancelAsync() = 0;
    // The streams to use after the handshake, retained.
    virtual void inputStream(NSmartPtr<NInputStream>& out) = 0;
    virtual void outputStream(NSmartPtr<NOutputStream>& out) = 0;
    // Closes both streams.
    void cancel() override = 0;

protected:
    // Calls a handshake's completion with `code`, holding its target for the
    // call; nothing for a null completion.
    static void callCompletion(NSmartPtr<NProxyClientCompletion> completion, int32_t code);
};
