#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NSelector.h"

class NData;
class NInputStream;
class NIORelay;
class NOutputStream;
class NRunLoop;
class NSocket;
class NSocketEndpoint;
class NThread;
class QVPRelayServer;
class QVPRelaySingle;

using QVPRelayStartedListeners = NSelectorList<void(NSmartPtr<QVPRelayServer>)>;
using QVPRelayFailedListeners = NSelectorList<void(NSmartPtr<QVPRelayServer>, NResult)>;
using QVPRelaySingleFailedListeners = NSelectorList<void(NSmartPtr<QVPRelaySingle>, NResult)>;

// One pump of the threaded relay: a thread of its own ("QVPRelaySingle")
// reads up to 16 KiB from the input and writes all of it to the output,
// until either fails; the failure goes to the listeners (each bound with the
// run loop it is performed on) unless the pump was stopped meanwhile. An
// idle input never ends the pump: a wait that times out starts over.
class QVPRelaySingle : public NObject {
    N_CLASS(QVPRelaySingle, NObject)
public:
    static constexpr uint64_t kChunkSize = 16384;

    QVPRelaySingle(NInputStream* input, NOutputStream* output);
    ~QVPRelaySingle() override;

    // Starts the thread once.
    void start();
    // Closes both streams (a blocked read or write then returns), cancels
    // the thread and joins it. Not on the pump's own thread.
    void stop();

    QVPRelaySingleFailedListeners failedListeners;

private:
    void pumpBody();

    NMutexInlineRec m_mutex;
    NSmartPtr<NThread> m_thread;
    NSmartPtr<NInputStream> m_input;
    NSmartPtr<NOutputStream> m_output;
};

// Connects one of the viewer's byte streams to a TCP service on 127.0.0.1:
// connects a new socket to the port on the run loop, wraps the viewer's side
// in the encrypted stream records when asked for and a key is present, and
// copies both ways with a run-loop relay (or, when `threaded`, two pumps)
// until a side fails or stop() is called. The owner adds its callbacks to
// the two lists before start(): started once the service answered,
// failed with -1 when the connect failed or with the code of the side that
// failed while relaying. Nothing is told after stop().
//
// Connect completions and run-loop relay failures arrive on the run loop's
// thread; start(), proceed() and stop() may be called from any thread.
class QVPRelayServer : public NObject {
    N_CLASS(QVPRelayServer, NObject)
public:
    static constexpr int32_t kMaxReceiveBuffer = 0x20000;

    QVPRelayServer(NRunLoop* runLoop, NInputStream* clientIn, NOutputStream* clientOut, uint16_t port,
        int32_t encryption, NData* cryptKey, bool threaded);
    ~QVPRelayServer() override;

    // Before start(): the relay copies nothing, once the service answered,
    // until proceed() is called (its owner first hands the viewer's stream
    // over to it, which may take long).
    void setWaitsToProceed();
    // The owner is done: the relay begins (on the run loop) once the
    // service has answered. Any thread; safe more than once.
    void proceed();
    void start();
    // Safe more than once.
    void stop();

    uint16_t port() const { return uint16_t(m_port); }
    // Whether the viewer's side is (to be) encrypted: encryption 1 and a key.
    bool isEncrypted() const;
    // "relay to 127.0.0.1:PORT encrypted E" and the run-loop relay's state.
    void description(NSmartPtr<NString>& out) override;

    QVPRelayStartedListeners startedListeners;
    QVPRelayFailedListeners failedListeners;

private:
    void localConnected(NSmartPtr<NSocket> socket, NResult result);
    // Tells the failed listeners once, unless stopped.
    void fail(int32_t code);
    void beginRelay();
    // The socket's streams and the viewer's (wrapped when encrypted).
    NResult makeStreams(NSmartPtr<NInputStream>& clientIn, NSmartPtr<NOutputStream>& clientOut,
        NSmartPtr<NInputStream>& serviceIn, NSmartPtr<NOutputStream>& serviceOut);
    void ioRelayFailed(NSmartPtr<NIORelay> relay, NResult result);
    void pumpFailed(NSmartPtr<QVPRelaySingle> pump, NResult result);
    // On the run loop: stops and lets go of the stopped run-loop relays.
    void releaseRetiredRelays();

    NMutexInlineRec m_mutex;
    NSmartPtr<NRunLoop> m_runLoop;
    NSmartPtr<NInputStream> m_clientIn;
    NSmartPtr<NOutputStream> m_clientOut;
    const bool m_threaded;
    const int32_t m_encryption;
    NSmartPtr<NData> m_cryptKey;
    NSmartPtr<NSocketEndpoint> m_localEndpoint;
    const uint32_t m_port;
    NSmartPtr<NSocket> m_localSocket;
    NSmartPtr<NIORelay> m_ioRelay;
    NSmartPtr<QVPRelaySingle> m_pumpIn;
    NSmartPtr<QVPRelaySingle> m_pumpOut;
    std::vector<NSmartPtr<NIORelay>> m_retiredRelays;
    bool m_stopped = false;
    bool m_failed = false;
    // setWaitsToProceed, proceed, and the service answered meanwhile.
    bool m_waitsToProceed = false;
    bool m_proceeded = false;
    bool m_readyToBegin = false;
};
