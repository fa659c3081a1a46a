#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NSelector.h"
#include "ZuShared/thread/NSelectorListAccessors.h"
#include "transport/MQVPTransportCallback.h"

class NData;
class NMutableData;
class NOutputStream;
class NRunLoop;
class NString;
class QVPServerModule;
class QVPConnectionAllowance;
class QVPOutputBudget;
class QVPServerParams;
class QVPTransportDest;
class QVPTransportSrc;

// The interface name under which channel modules are registered with the
// class factory. Inline, so that every file uses the one array: the factory
// finds an interface's chain by the name's address when it registers.
inline constexpr char kQVPServerModuleInterface[] = "QVPServerModule";
// The detail of every failure of the message framing.
constexpr char kQVPServerModuleDecodingFailed[] = "decoding message failed";
// The longest message a module channel carries; a longer (or negative)
// length means the framing is lost.
constexpr int64_t kQVPServerModuleMaxMessageLength = int64_t(16) << 20;

// The module, the failure code, its detail (may be null) and whether this
// failure lost the channel's framing. Listeners that run later on another
// loop learn it from the event: by then a later failure may have lost it.
using QVPServerModuleFailureEvent = void(QVPServerModule*, int32_t, NString*, bool);

// How many channels of a module's kind one connection may hold open at
// once: `most` (0: no bound of the kind's own, only the connection's), the
// kind as the viewer names it ("VIDEO") and, when the bound follows from
// something, what (said to a viewer refused beyond it).
struct QVPChannelBound {
    uint64_t most = 0;
    std::string kind;
    std::string reason;
};

// Why the server asks its modules to let go of what the viewer holds.
enum class QVPViewerInputEnd : int32_t {
    // Nothing has come from the viewer for a while: its keys and buttons go
    // up; what it sends once it is heard again is injected as before.
    Silent = 0,
    // The session is ending (the viewer is being told why): its keys and
    // buttons go up and nothing it sends from now on is injected.
    SessionEnding = 1,
};

// How a message of a module channel is served while the connection's
// output is over its budget.
enum class QVPMessageTurn : uint8_t {
    // Acted on as it comes, ahead of what its channel holds back: it adds no
    // answer to the output, or a small one (input, acknowledgements,
    // uploads, closes).
    AtOnce = 0,
    // Its answer adds to the output: while the output is over its budget,
    // or while messages of its channel wait before it, it waits too.
    InTurn = 1,
};

// What a module gets when it starts serving a channel: the connection's
// parameters, the channel, the transport's reader and writer, the server's
// run loop and what the connection's modules may hold together (its
// allowance; may be null), all retained.
class QVPChannelParams : public NObject {
    N_CLASS(QVPChannelParams, NObject)
public:
    QVPChannelParams(QVPServerParams* params, int64_t channel, QVPTransportSrc* transportSrc,
        QVPTransportDest* transportDest, NRunLoop* runLoop, QVPConnectionAllowance* allowance = nullptr);
    ~QVPChannelParams() override;

    const NSmartPtr<QVPServerParams> m_params;
    const int64_t m_channel;
    const NSmartPtr<QVPTransportSrc> m_transportSrc;
    const NSmartPtr<QVPTransportDest> m_transportDest;
    const NSmartPtr<NRunLoop> m_runLoop;
    const NSmartPtr<QVPConnectionAllowance> m_allowance;
};

// The base of every channel module: the server offers each channel the
// viewer opens to the modules by name; the one that accepts it is started
// with the channel's parameters and gets the channel's data from the
// transport reader.
//
// On a module channel each message is a varint byte count followed by the
// message; several may come in one piece of data and one may span many.
// The framing runs on the reader thread under the module's own mutex and
// hands each whole message to handleMessage. A message whose handling
// fails is reported to the failure listeners and skipped; a length below 0
// or above 16 MiB (or a varint that is no varint) loses the framing: it is
// reported once and every later byte of the channel is dropped, and the
// server closes the channel.
//
// The connection's reader does not wait for the output (QVPOutputBudget):
// a message that adds no answer, or a small one, is handled as it comes
// (messageTurn() says which); one whose answer adds to the output is held
// back, in order, while the output holds more than its budget or messages of
// the channel wait before it, and handled on the reader thread once the
// viewer has read enough (the module asks the reader for a turn). The bytes
// held count against the connection's allowance (HeldRequestBytes); a
// message beyond it waits where it is, with the module's mutex released and
// the reader with it, until the output has room. The threads a module runs
// to make output of its own (frames, sound, file data) wait through
// waitForOutputRoom(). A module whose channel is at high priority waits
// only behind high-priority data, which the connection sends first.
class QVPServerModule : public NObject, public MQVPTransportCallback {
    N_CLASS(QVPServerModule, NObject, MQVPTransportCallback)
public:
    QVPServerModule();
    ~QVPServerModule() override;

    // Whether the module serves a channel of this name; an accepting module
    // keeps the channel number.
    virtual bool acceptsChannel(int64_t channel, NData* name) = 0;
    virtual bool requiresRemoteControl() = 0;
    // The framing (see above); always answers 0.
    NResult onChannelData(int64_t channel, const uint8_t* bytes, uint64_t length) override;
    // Handles what the channel held back while the output has room.
    void onTurn() override;
    // One whole message: 0 or more when handled, a negative code otherwise.
    virtual NResult handleMessage(const uint8_t* bytes, uint64_t length);
    // Must set the channel stream (see setChannelStream).
    virtual NResult start(QVPChannelParams* params) = 0;
    virtual void stop() = 0;
    // Lets go of every key and button the viewer holds through this module
    // (see QVPViewerInputEnd); a module that injects no input holds none.
    // Any thread; the caller may hold the server's mutex.
    virtual void releaseViewerInput(QVPViewerInputEnd) { }
    // The bound on channels of this module's kind for a connection with
    // these parameters; asked of a fresh module that accepted a channel,
    // before it starts. No bound of its own by default.
    virtual QVPChannelBound channelBound(QVPServerParams*) { return {}; }

    // Writes the length prefix and the message to the channel stream, under
    // the module's mutex. -1 without a stream.
    NResult sendMessageData(const uint8_t* bytes, uint64_t length);
    // Calls every failure listener with (this, code, detail, framingLost).
    void reportFailure(int32_t code, NString* detail, bool framingLost = false);

    int64_t channel();
    // Whether the channel's framing was lost.
    bool framingLost();

    N_SELECTOR_LIST_ACCESSORS(Failure, QVPServerModuleFailureEvent, m_failureListeners, m_mutex)

protected:
    // For a module's own threads that make output, before they make more:
    // waits up to `seconds` while the connection's output holds more than
    // its budget, with the module's mutex released meanwhile (the caller
    // holds it exactly once). 0 when there is room (or no budget to count
    // against); -101 when the time ran out first; -3 once the channel's
    // stream or the connection's output has closed.
    NResult waitForOutputRoom(double seconds);
    // For start(): the transport's output stream of the channel, and the
    // parameters whose reader gives turns and whose allowance bounds what
    // is held back (without them a request that would be held waits for
    // room where it is). A null stream drops what is held.
    void setChannelStream(NOutputStream* stream, QVPChannelParams* params = nullptr);
    // How `bytes` (one whole message) is served while the output is over its
    // budget; InTurn unless a module knows better. m_mutex is held.
    virtual QVPMessageTurn messageTurn(const uint8_t* bytes, uint64_t length);
    // Whether one of the messages held back matches (m_mutex held).
    bool holdsMessage(const std::function<bool(const uint8_t*, uint64_t)>& match);
    // The stream messages go to, retained; null before start().
    void channelStream(NSmartPtr<NOutputStream>& out);
    void setChannel(int64_t channel);
    // The multichannel output stream of `params`' channel, retained; null
    // before multichannel mode.
    static void channelOutputStream(QVPChannelParams* params, NSmartPtr<NOutputStream>& out);
    // The connection's allowance from `params`, or a new one that bounds
    // this module alone when the parameters carry none.
    static void connectionAllowance(QVPChannelParams* params, NSmartPtr<QVPConnectionAllowance>& out);

    NMutexInlineRec m_mutex;

private:
    void reportFramingFailure(int32_t code);
    // One whole message of the framing, handled now or held back (m_mutex
    // held once, by `locker`): false when the connection's output has
    // closed meanwhile.
    bool serveMessage(NMutexLocker& locker, const uint8_t* bytes, uint64_t length);
    // A message that cannot be held: waits, m_mutex released, until the
    // output has room and the channel's held messages are served, then
    // handles it (or holds it once the allowance has room).
    bool waitToServe(NMutexLocker& locker, const uint8_t* bytes, uint64_t length);
    bool hold(const uint8_t* bytes, uint64_t length);
    // Handles held messages from the front while the output has room.
    void serveHeld();
    void dropHeld();
    void handleOne(const uint8_t* bytes, uint64_t length);
    bool outputIsOver();

    NSmartPtr<NOutputStream> m_channelStream;
    // The connection's output budget, from the channel stream.
    NSmartPtr<QVPOutputBudget> m_outputBudget;
    // A thread of the module waits for the output to drain (logged once a
    // stall).
    bool m_outputWaiting = false;
    NSmartPtr<NMutableData> m_receiveBuffer;
    // Messages held back until the output has room, oldest first; what they
    // charge the allowance; the reader that gives the turns.
    std::deque<NSmartPtr<NMutableData>> m_held;
    uint64_t m_heldCharged = 0;
    // Holding and waiting for room to hold are each logged once a stall.
    bool m_holdLogged = false;
    bool m_waitLogged = false;
    NSmartPtr<QVPConnectionAllowance> m_heldAllowance;
    NSmartPtr<QVPTransportSrc> m_turnSource;
    int64_t m_channel = -1;
    bool m_framingLost = false;
    NSelectorList<QVPServerModuleFailureEvent> m_failureListeners;
};

class NClassFactory;

// Puts a channel module of a layer above this one into the module chain with
// priority 1: the module registers its class under its own name
// (N_REGISTER_CLASS_NAME), and this finds it by that name. A program built
// without that layer has no such class and goes on without the module.
void QVPServerModuleRegisterNamed(NClassFactory* factory, const char* className);

// Registers the channel modules with the class factory, once per process,
// in the order in which the server tries them after the factory's rule for
// equal priorities: clipboard, input, sound, video, file.
void QVPServerModulesRegister();
