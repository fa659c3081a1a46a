#pragma once

#include <cstdint>
#include <functional>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/MCancellable.h"
#include "ZuShared/thread/NSelector.h"
#include "transport/QVPMultichannelWriter.h"

class MMultichannelDest;
class MNetworkRateInfo;
class NDestStreamingBuffer;
class NOutputStream;
class NString;
class QVPControlRecord;
class QVPOutputBudget;
class QVPProxyRateInfo;

// The sending side of one protocol connection. It writes channel-zero
// messages in the current framing, builds and queues the control packets,
// owns the connection's multichannel writer when the socket has no channels
// of its own, hands out the channels' output streams and answers for the
// link's rate.
//
// Before multichannel mode, channel-zero messages go through a 32 KiB
// streaming buffer whose own thread writes them to the stream; afterwards
// they go into channel 0 of the multichannel destination. Control packets
// exist only in multichannel mode over a plain stream; elsewhere they are
// dropped.
//
// Any thread may call any operation. One recursive mutex guards the
// destination; it is let go of around every channel-zero write (which may
// wait in the streaming buffer). Lock order: transport source, destination,
// then writer or rate proxy. The failure listeners run on the writer's
// thread without the destination's or the writer's mutex.
class QVPTransportDest : public NObject, public MCancellable {
    N_CLASS(QVPTransportDest, NObject, MCancellable)
public:
    static constexpr uint64_t kChannelZeroBufferSize = 0x8000;

    QVPTransportDest();
    ~QVPTransportDest() override;
    static void create(NSmartPtr<QVPTransportDest>& out);

    // Takes a new output stream (retained), forgetting the multichannel
    // destination and the rate information. Channel-zero messages written
    // before are first drained into the previous stream. A stream over a
    // socket with channels of its own uses them from the first message on;
    // `withRateProxy` makes the rate information the peer's reports.
    void setOutputStream(NOutputStream* stream, bool withRateProxy);
    // Channel-zero messages use the varint framing from now on.
    void setVarintFraming();
    // Everything from now on travels in multichannel packets (or the
    // socket's channels). Over a plain stream this makes and starts the
    // destination's own writer, after every message already written has
    // reached the stream.
    virtual void enableMultichannel();
    // Final: closes the output stream and the channel-zero output, cancels
    // the own writer; later writer failures are not reported.
    void cancel() override;

    // The multichannel destination, retained; null before multichannel mode
    // over a plain stream.
    void multichannelDest(NSmartPtr<MMultichannelDest>& out);
    // The rate information, else the own writer's, retained; null when
    // there is neither.
    void networkRateInfo(NSmartPtr<MNetworkRateInfo>& out);
    // Whether the output's socket carries the channels itself (reliable
    // UDP), with its own acknowledgements.
    bool usesSocketChannels();
    // The output budget of the multichannel destination, retained: what
    // every channel's output and the control packets count against. Null
    // before multichannel mode over a plain stream (channel-zero messages
    // then wait for room in the streaming buffer instead).
    void outputBudget(NSmartPtr<QVPOutputBudget>& out);

    // One channel-zero message with the record's body (none: an empty body),
    // written in one piece to the channel-zero output. -4 for a body the
    // current framing cannot carry; otherwise the write's result.
    NResult sendMessage(int32_t code, const QVPControlRecord* message);
    NResult sendRawMessage(int32_t code, const void* bytes, uint64_t length);
    // Before multichannel mode: waits until the channel-zero messages
    // written so far have left the streaming buffer, so that a last error
    // reaches the peer before a cancel, for as long as bytes keep leaving
    // it. 0 when they have (or there is no buffer), -101 once nothing left
    // for `idleSeconds`.
    NResult drainChannelZero(double idleSeconds);
    // Before multichannel mode: waits up to `seconds` until the channel-zero
    // messages written so far have reached the stream and, over a socket,
    // the socket takes more, so that the next answers go into the streaming
    // buffer (and a switch of the stream drains it) without waiting for the
    // peer. 0 when that is so (or there is no streaming buffer, or it has
    // failed), -101 when the time ran out.
    NResult waitForChannelZeroRoom(double seconds);

    // The output stream goes to another owner (an in-place relay): what was
    // written so far leaves first (every channel's bytes too), then this
    // last message, and from then on nothing more is written: the streaming
    // buffer and the own writer end without closing the stream, and later
    // messages and control packets are dropped. A peer that reads slowly is
    // waited for as long as it takes something. 0; or, when the peer took
    // nothing for `idleSeconds` (or the writing failed), the failure: the
    // owner then cancels. Either way nothing queued after the call is
    // written. It may wait long: not on a run loop.
    NResult sendLastMessage(int32_t code, const QVPControlRecord* message, double idleSeconds);

    // Control packets: queued at the own writer, dropped without one. An
    // acknowledgement replaces the one still waiting there.
    void sendAck(int64_t now, uint64_t bytesReceived, int64_t lastDataTime);
    // Also keeps the writer's log of sent packets while the interval asks
    // the peer for acknowledgements (above 0), and drops it otherwise.
    void sendAckRequest(int64_t interval);
    void sendNetInfoRequest(int64_t interval);
    void sendAskAuthResponse(int32_t answer);
    void sendChannelPriority(int64_t channel, uint8_t priority);
    // The channel was closed: its output stream of the connection's own
    // multichannel writer is closed too and, once what it holds is sent,
    // forgotten. A socket with channels of its own keeps its fixed set.
    void closeChannelOutput(int64_t channel);
    void sendInjectSAS();
    void sendFileServerStats(int64_t first, int64_t second);
    void sendCurtainMode(bool on, NString* message);
    void sendQueryCurtainModeStatus();
    // Any encoded control packets (whole packets), as the other senders
    // queue theirs: 0; -1 without an own writer or for bytes that are not
    // whole packets.
    NResult queueControlPacket(const uint8_t* bytes, uint64_t length);

    // A received acknowledgement, for the own writer (ignored without one).
    void onAck(uint32_t bytes, uint32_t lastDataTime, uint32_t builtTime);
    // The peer's network information, for the rate proxy (ignored without
    // one), stamped with the current monotonic time.
    void storeNetInfo(int64_t rtt, int64_t rate, int64_t buffered);

    template<typename T, typename Method>
    void addFailureListener(T* target, Method method)
    {
        addFailureListener(NSelectorBase<QVPTransportFailure>::create(target, method));
    }
    void addFailureListener(NSmartPtr<NSelectorBase<QVPTransportFailure>> callback);
    void removeFailureListeners(const void* target);

    // Tests: the own writer, retained (null when there is none).
    void writerForTesting(NSmartPtr<QVPMultichannelWriter>& out);

private:
    // Answers the bytes still in the send queue of the socket under the
    // output (-1 when unknown); empty when there is no socket.
    std::function<int64_t()> unsentBeneath();
    void writerFailed(int32_t code);
    void queueControl(uint8_t type, const uint8_t* payload, uint64_t length);
    // Drains the channel-zero streaming buffer into its stream and lets go
    // of it, without closing that stream. m_mutex is held.
    void retireStreamingBuffer();

    NMutexInlineRec m_mutex;
    bool m_multichannel = false;
    bool m_varintFraming = false;
    bool m_nativeChannels = false;
    bool m_cancelled = false;
    // The stream went to another owner: nothing more is written.
    bool m_handedOver = false;
    NSmartPtr<NOutputStream> m_output;
    NSmartPtr<NOutputStream> m_channelZeroOutput;
    NSmartPtr<NDestStreamingBuffer> m_streamingBuffer;
    NSmartPtr<MMultichannelDest> m_multichannelDest;
    NSmartPtr<QVPMultichannelWriter> m_writer;
    NSmartPtr<MNetworkRateInfo> m_rateInfo;
    NSelectorList<QVPTransportFailure> m_failureListeners;
};
