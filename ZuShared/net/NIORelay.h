#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NSelector.h"

class MOutputStreamAsyncWrite;
class NInputStream;
class NInputStreamAsyncReader;
class NIORelay;
class NIORelaySingle;
class NMutableData;
class NOutputStream;
class NRunLoop;
class NSocket;
class NString;

using NIORelaySingleFailureListeners = NSelectorList<void(NSmartPtr<NIORelaySingle>, NResult)>;
using NIORelayFailureListeners = NSelectorList<void(NSmartPtr<NIORelay>, NResult)>;

// One direction of a relay: reads up to 32 KiB from the input, writes
// exactly that to the output, and reads again once the write is done, so at
// most one read or one write is outstanding. A read failure (-103 when the
// input ended) or a write failure goes to the failure listeners once, and
// the direction then stays idle until started again.
//
// Lives on its run loop's thread, without a lock of its own; listeners are
// called with the direction retained. The output must implement
// MOutputStreamAsyncWrite.
class NIORelaySingle : public NObject {
    N_CLASS(NIORelaySingle, NObject)
public:
    // `name` ("c->a" or "a->c") is not copied.
    NIORelaySingle(NRunLoop* runLoop, NInputStream* input, NOutputStream* output, const char* name);
    ~NIORelaySingle() override;

    void start();
    // Cancels the outstanding read or write; the streams stay open and no
    // listener is called afterwards for it.
    void stop();
    NIORelaySingleFailureListeners& failureListeners() { return m_failureListeners; }

    // Bytes per second written, measured at most once a second.
    uint64_t currentRate();
    int32_t pendingWriteCount() const { return m_pendingWriteCount; }
    // Wall-clock seconds since 2001 of the last completed read; 0 before.
    double lastActivity() const { return m_lastActivity; }
    const char* name() const { return m_name; }
    NInputStream* input() const { return m_input.get(); }
    NOutputStream* output() const { return m_output.get(); }
    bool isReadPending() const { return m_readPending; }

    // "RS: isRead R write pending W" and, while W is positive, the output's
    // description.
    void description(NSmartPtr<NString>& out) override;

    // The monotonic clock (seconds) of the rate measurement; null restores
    // the system's.
    static void setClockForTesting(double (*clock)());

private:
    void onReadDone(int32_t result);
    void onWriteDone(NSmartPtr<NOutputStream> stream, NResult result);
    void fail(int32_t code);

    NSmartPtr<NRunLoop> m_runLoop;
    const char* m_name;
    NSmartPtr<NInputStream> m_input;
    NSmartPtr<NInputStreamAsyncReader> m_reader;
    uint64_t m_bytesRead = 0;
    NSmartPtr<NOutputStream> m_output;
    MOutputStreamAsyncWrite* m_asyncWriter = nullptr; // an interface of m_output
    NSmartPtr<NMutableData> m_buffer;
    bool m_readPending = false;
    bool m_writePending = false;
    int32_t m_pendingWriteCount = 0;
    NSmartPtr<NSelectorBase<void(NSmartPtr<NOutputStream>, NResult)>> m_writeSelector;
    double m_rateTime = -1.0;
    uint64_t m_rateBytes = 0;
    uint64_t m_rate = 0;
    double m_lastActivity = 0;
    NIORelaySingleFailureListeners m_failureListeners;
};

// Copies bytes both ways between two stream pairs on one run loop, without a
// thread of its own: side "c" faces the remote viewer, side "a" a local
// service. A failing direction is reported (logged with isAgent 1 for
// "a->c") to the relay's failure listeners; the other direction goes on:
// ending the relay is the owner's decision (stop()).
//
// Lives on its run loop's thread; release it there.
class NIORelay : public NObject {
    N_CLASS(NIORelay, NObject)
public:
    NIORelay(NRunLoop* runLoop, NInputStream* cInput, NOutputStream* cOutput, NInputStream* aInput,
        NOutputStream* aOutput, const char* name);
    ~NIORelay() override;

    // `name` is not copied.
    static void create(NRunLoop* runLoop, NInputStream* cInput, NOutputStream* cOutput, NInputStream* aInput,
        NOutputStream* aOutput, const char* name, NSmartPtr<NIORelay>& out);
    // Over new socket streams of the two sockets.
    static void createWithSockets(NRunLoop* runLoop, NSocket* cSocket, NSocket* aSocket, const char* name,
        NSmartPtr<NIORelay>& out);

    void start();
    void stop();
    NIORelayFailureListeners& failureListeners() { return m_failureListeners; }

    NIORelaySingle* cToA() const { return m_cToA.get(); }
    NIORelaySingle* aToC() const { return m_aToC.get(); }
    // The later of the two directions' last activity.
    double lastActivity() const;

    // "a2c: " the a->c description "\n" "c2a: " the c->a description "\n".
    void description(NSmartPtr<NString>& out) override;

private:
    void onRelayFail(NSmartPtr<NIORelaySingle> direction, NResult result);

    NSmartPtr<NIORelaySingle> m_cToA;
    NSmartPtr<NIORelaySingle> m_aToC;
    const char* m_name;
    NIORelayFailureListeners m_failureListeners;
};
