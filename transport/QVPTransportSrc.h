#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/MCancellable.h"
#include "ZuShared/thread/NSelector.h"
#include "ZuShared/thread/NSelectorListAccessors.h"
#include "transport/QVPMultichannelFormat.h"
#include "transport/QVPMultichannelWriter.h"
#include "transport/QVPRecordingClock.h"

class MMultichannelSource;
class MQVPTransportCallback;
class NData;
class NDictionary;
class NInputStream;
class NString;
class NThread;
class QVPRecordingHeader;
class QVPTransportDest;

// One handler registration of a transport source.
class QVPTransportChannelInfo : public NObject {
    N_CLASS(QVPTransportChannelInfo, NObject)
public:
    QVPTransportChannelInfo(int64_t channel, MQVPTransportCallback* handler, NObject* context);
    ~QVPTransportChannelInfo() override;

    const int64_t m_channel;
    const NSmartPtr<MQVPTransportCallback> m_handler;
    // Kept for the registrant; the source never looks at it.
    const NSmartPtr<NObject> m_context;
};

// The events of a transport source and what their listeners get.
using QVPChannelZeroMessageEvent = void(int32_t type, const uint8_t* bytes, uint64_t length);
using QVPNetInfoRequestEvent = void(int64_t interval);
using QVPAskAuthRequestEvent = void(int32_t kind, NDictionary* dictionary);
using QVPAskAuthResponseEvent = void(int32_t answer);
using QVPChannelPriorityEvent = void(int64_t channel, uint8_t priority);
using QVPInjectSASEvent = void();
using QVPFileServerStatsEvent = void(int64_t first, int64_t second);
using QVPCurtainModeEvent = void(bool on, NString* message);
using QVPCurtainModeStatusEvent = void(bool first, bool second, int32_t value);
using QVPQueryCurtainModeStatusEvent = void();
using QVPPeerInfoEvent = void(NDictionary* dictionary);
using QVPRecordedChannelOpenEvent = void(int64_t channel, NData* name);
using QVPRecordedChannelCloseEvent = void(int64_t channel);
using QVPRecordedMarkerEvent = void();
using QVPRecordedEndEvent = void();

// The receiving side of one protocol connection. A reader thread of its own
// ("QVPTransportSrc") reads the input stream: before multichannel mode one
// channel-zero message after the other (never reading past the end of a
// message, so the stream can change hands or framing between two messages);
// afterwards multichannel packets, or the socket's own channels. Channel data
// goes to the first handler registered for its channel, channel-zero messages
// and control packets to listener lists; the acknowledgements the peer asks
// for are sent through the transport destination, and the peer's
// acknowledgements and network information are handed to it.
//
// Any thread may call any operation. One recursive mutex guards the source;
// the reader lets go of it while it waits for the stream, and calls every
// handler and listener without it, in the order of registration, each target
// retained for its call. A listener may call back into the source (switch
// the framing or the mode, pause, cancel) from inside its call.
//
// The reader ends on cancel() or dropStream(), without reporting anything
// (a dropped stream, which stays open, is noticed within a quarter second),
// or on the first failure of the stream or of a packet, which it reports once
// to the failure listeners (-103 at the end of the stream). The reader
// checks the state before every handler and listener it calls, so after
// cancel() returns at most the one it was already calling runs on.
class QVPTransportSrc : public NObject, public MCancellable {
    N_CLASS(QVPTransportSrc, NObject, MCancellable)
public:
    enum State : int32_t { Paused = 0, Running = 1, Dropped = 2, Cancelled = 3 };

    // `destination` (retained; may be null) sends the acknowledgements and
    // takes the peer's.
    explicit QVPTransportSrc(QVPTransportDest* destination);
    ~QVPTransportSrc() override;
    static void create(QVPTransportDest* destination, NSmartPtr<QVPTransportSrc>& out);

    // Takes a new input stream (retained) and, when its socket has channels
    // of its own, reads those in multichannel mode.
    void setInputStream(NInputStream* stream);
    void enableMultichannel();
    void setVarintFraming();
    // Starts the reader once.
    void start();
    void pause();
    bool isPaused();
    void resume();
    // Lets go of the input stream without closing it (another service takes
    // it over) and ends the reader.
    void dropStream();
    // Final: closes the input stream, ends the reader, forgets the handlers.
    // Does not wait for the reader.
    void cancel() override;
    // Waits until the reader thread has ended (at once when it never
    // started), so that no handler or listener is running any more. Not on
    // the reader thread, and not while holding a lock that a handler or
    // listener may take.
    void waitUntilStopped();

    // Several registrations may name one channel: the first receives.
    void addChannelHandler(int64_t channel, MQVPTransportCallback* handler, NObject* context);
    void removeChannelHandler(MQVPTransportCallback* handler);
    void removeChannel(int64_t channel);
    void removeAllChannelHandlers();
    void channelHandler(int64_t channel, NSmartPtr<QVPTransportChannelInfo>& out);
    // How many channels other than channel 0 have a handler.
    uint64_t channelCount();
    // A registered handler that holds back messages of its channel until
    // the connection's output has room asks for a turn: the reader calls
    // its onTurn() between two steps, within kTurnSlice while it waits on
    // the stream. Each turn answers one request (a handler that still holds
    // something asks again). Any thread.
    static constexpr double kTurnSlice = 0.05;
    void askForTurn(MQVPTransportCallback* handler);

    // Monotonic microseconds of the last data packet; 0 before any.
    int64_t lastReceiveTime();
    // Monotonic microseconds of the last bytes read from the stream, of any
    // kind (acknowledgements and control packets too; what is read aside
    // while the reader is held back, see readAsideWhileHeld); the start
    // before any.
    int64_t lastArrivalTime();
    // Monotonic microseconds until which the reader was paused: now while it
    // is, the last resume after a pause, 0 when it never was.
    int64_t lastPausedTime();
    // How many of the peer's acknowledgements (QVPC_Ack) came: a peer that
    // sent one answers the acknowledgement request, idle or not.
    uint64_t acknowledgementsReceived();
    // Monotonic microseconds of the last bytes that came from the peer while
    // the reader was held back (waiting for the output to drain: see
    // waitForOutputRoom, and a channel that waits for room to hold a
    // request); 0 when none did.
    int64_t lastHeldArrivalTime();

    // While the reader is held back because the connection's output is
    // over its budget (and the answers made at once meanwhile passed their
    // room, or a channel may hold no more requests back), what the peer
    // sends meanwhile is read and kept aside
    // (up to kHeldInputLimit bytes, multichannel packets on a stream only),
    // unparsed, so that the peer counts as heard; it is parsed, in order,
    // once the wait is over. Called by the reader's own waits and, on the
    // reader's thread, by a channel module whose message waits; does
    // nothing elsewhere.
    static constexpr uint64_t kHeldInputLimit = 64 << 10;
    static void readAsideWhileHeld();
    int32_t state();

    // Plays a recording (QVPRecording) back: the stream, which must be
    // seekable, becomes the input, read in multichannel mode once start()
    // runs; recorded packets are delivered at their recorded times on the
    // playback clock, recorded data without the recorder's inner byte count.
    // The recording's end pauses the source for good. A recording that does
    // not open logs "bad playback info" and gives -10143.
    NResult startPlayback(NInputStream* stream, QVPRecordingHeader& version, NSmartPtr<NDictionary>& information);
    // Reads a recording's version string and trailer and leaves the stream
    // after the version string: 0; -10 for fewer than 15 bytes; -1 for no
    // version string, a trailer length the file cannot hold or a trailer
    // that is no dictionary; -10127 for a trailer version other than 2; -5
    // for a stream that cannot seek.
    static NResult openRecording(NInputStream* stream, QVPRecordingHeader& version,
        NSmartPtr<NDictionary>& information);
    // The playback clock keeps its value and runs at numerator/denominator
    // of real time from now on (both above 0).
    void setPlaybackSpeed(int32_t numerator, int32_t denominator);
    // Microseconds.
    int64_t playbackClock();

    // From a channel-zero listener, on the reader's thread (or the thread of
    // processInput): hands over the bytes read from the stream beyond the
    // packet being handled, which the reader then no longer parses, so that
    // a new input stream layered over the old one (an encrypted one) reads
    // them first. Channel-zero bytes of that packet beyond the message being
    // delivered came in the clear behind a switch and are dropped. Null when
    // nothing was read ahead.
    void takeUnreadInput(NSmartPtr<NData>& out);

    // Parses bytes as if the reader had read them in multichannel mode, on
    // the calling thread (for tests, the fuzzer and the benchmarks; never
    // while the reader runs): 0, or the error that would end the reader.
    NResult processInput(const uint8_t* bytes, uint64_t length);

    // Listener lists: add a (target, method) pair or a callback; remove every
    // entry of a target.
#define QVP_TRANSPORT_SRC_LISTENERS(Name, Event, member) N_SELECTOR_LIST_ACCESSORS(Name, Event, member, m_mutex)
    QVP_TRANSPORT_SRC_LISTENERS(ChannelZeroMessage, QVPChannelZeroMessageEvent, m_channelZeroMessageListeners)
    QVP_TRANSPORT_SRC_LISTENERS(NetInfoRequest, QVPNetInfoRequestEvent, m_netInfoRequestListeners)
    QVP_TRANSPORT_SRC_LISTENERS(AskAuthRequest, QVPAskAuthRequestEvent, m_askAuthRequestListeners)
    QVP_TRANSPORT_SRC_LISTENERS(AskAuthResponse, QVPAskAuthResponseEvent, m_askAuthResponseListeners)
    QVP_TRANSPORT_SRC_LISTENERS(ChannelPriority, QVPChannelPriorityEvent, m_channelPriorityListeners)
    QVP_TRANSPORT_SRC_LISTENERS(InjectSAS, QVPInjectSASEvent, m_injectSASListeners)
    QVP_TRANSPORT_SRC_LISTENERS(FileServerStats, QVPFileServerStatsEvent, m_fileServerStatsListeners)
    QVP_TRANSPORT_SRC_LISTENERS(CurtainMode, QVPCurtainModeEvent, m_curtainModeListeners)
    QVP_TRANSPORT_SRC_LISTENERS(CurtainModeStatus, QVPCurtainModeStatusEvent, m_curtainModeStatusListeners)
    QVP_TRANSPORT_SRC_LISTENERS(QueryCurtainModeStatus, QVPQueryCurtainModeStatusEvent, m_queryCurtainModeStatusListeners)
    QVP_TRANSPORT_SRC_LISTENERS(PeerInfo, QVPPeerInfoEvent, m_peerInfoListeners)
    QVP_TRANSPORT_SRC_LISTENERS(Failure, QVPTransportFailure, m_failureListeners)
    QVP_TRANSPORT_SRC_LISTENERS(RecordedChannelOpen, QVPRecordedChannelOpenEvent, m_recordedChannelOpenListeners)
    QVP_TRANSPORT_SRC_LISTENERS(RecordedChannelClose, QVPRecordedChannelCloseEvent, m_recordedChannelCloseListeners)
    QVP_TRANSPORT_SRC_LISTENERS(RecordedMarker, QVPRecordedMarkerEvent, m_recordedMarkerListeners)
    QVP_TRANSPORT_SRC_LISTENERS(RecordedEnd, QVPRecordedEndEvent, m_recordedEndListeners)
#undef QVP_TRANSPORT_SRC_LISTENERS

    // Tests: the clock in microseconds (null: the monotonic clock), and the
    // longest wait of one reader step (60 s).
    void setClockForTesting(int64_t (*clock)());
    void setStepTimeoutForTesting(double seconds);
    // Turns of the reader's loop so far.
    uint64_t readerStepsForTesting() const { return m_readerSteps.load(std::memory_order_relaxed); }

private:
    // Bytes received but not yet taken apart: the front is consumed by
    // moving an offset, and the storage is compacted only now and then.
    struct PendingBytes {
        NGrowableArray<uint8_t> storage = NGrowableArray<uint8_t>::make(
            NGrowableArray<uint8_t>::kGrowable | NGrowableArray<uint8_t>::kNeverShrink);
        uint64_t start = 0;

        ~PendingBytes() { storage.freeStorage(); }
        const uint8_t* data() const { return storage.items + start; }
        uint64_t size() const { return storage.count - start; }
        void append(const uint8_t* bytes, uint64_t length);
        // Room for `length` bytes at the end, to be committed by grow().
        uint8_t* reserve(uint64_t length);
        void grow(uint64_t length) { storage.count += length; }
        void consume(uint64_t length);
        void clear() { storage.count = start = 0; }
        // Keeps the first `length` bytes.
        void truncate(uint64_t length)
        {
            if (length < size())
                storage.count = start + length;
        }
    };

    void readerBody();
    bool isStopped(); // dropped or cancelled
    int64_t now();
    void waitWhilePaused();
    // Before multichannel mode, holds the reader back until the channel-zero
    // answers before have left; afterwards, while the connection's output
    // holds more than its budget and the answers made at once meanwhile
    // passed their room (QVPOutputBudget::answersOverRoom): 0 once there is
    // room (or the budget has closed, or there is none); -3 when the source
    // stopped meanwhile.
    NResult waitForOutputRoom();

    // One step of the reader: 0 to go on, a negative code to end.
    NResult rawStep(double seconds);
    NResult nativeStep(MMultichannelSource* source, double seconds);
    void dropNativeMessages(MMultichannelSource* source);
    NResult multichannelStep(double seconds);
    // Reads into m_raw until it holds `needed` bytes: 1 when it does, 0 when
    // the time ran out first (what was read stays) or, between two
    // messages, the mode changed from the one the step began in; or the
    // failure.
    NResult readRaw(NInputStream* stream, uint64_t needed, bool varint, double seconds);
    bool rawModeChanged(bool varint);
    void maybeSendAck();
    // Calls onTurn() of the registered handlers that asked for a turn.
    void giveTurns();
    // `seconds` shortened to kTurnSlice while a handler waits for its turn.
    double boundByTurns(double seconds);
    // The reader read `count` bytes from the stream (while held back).
    void noteArrival(uint64_t count, bool held = false);
    // On the reader's thread, while it is held back: see readAsideWhileHeld.
    void readAside();

    NResult parsePackets();
    NResult dispatchPacket(const QVPMultichannelPacket& packet);
    NResult dispatchData(int64_t channel, const uint8_t* bytes, uint64_t length);
    NResult deliverChannelZeroMessages();
    void deliverChannelZeroMessage(int32_t type, const uint8_t* bytes, uint64_t length);
    NResult dispatchControl(const QVPMultichannelPacket& packet);
    NResult handleAckRequest(NByteReader& reader);
    NResult handleAck(const QVPMultichannelPacket& packet);
    NResult handleNetInfo(NByteReader& reader);
    NResult handleAskAuthRequest(NByteReader& reader);
    NResult handleChannelPriority(NByteReader& reader);
    NResult handleCurtainMode(const QVPMultichannelPacket& packet, NByteReader& reader);
    NResult handleCurtainModeStatus(const QVPMultichannelPacket& packet, NByteReader& reader);
    NResult handlePeerInfo(const QVPMultichannelPacket& packet);
    NResult handleRecordedChannelOpen(NByteReader& reader);
    NResult handleRecordedEnd();
    // Waits until the playback clock reaches a recorded packet's time.
    NResult pacePlayback(int64_t time);
    NResult dispatchRecordedData(const QVPMultichannelPacket& packet);

    // Calls a list's entries without the mutex; the arguments are copied.
    template<typename Signature, typename... Args>
    void notify(NSelectorList<Signature>& list, Args... arguments);

    NMutexInlineRec m_mutex;
    pthread_cond_t m_condition;
    int32_t m_state = Running;
    bool m_multichannel = false;
    bool m_varintFraming = false;
    bool m_started = false;
    bool m_endReached = false;
    NSmartPtr<NInputStream> m_input;
    NSmartPtr<MMultichannelSource> m_nativeSource;
    NSmartPtr<QVPTransportDest> m_destination;
    NSmartPtr<NThread> m_thread;
    std::vector<NSmartPtr<QVPTransportChannelInfo>> m_handlers;
    // The handlers that asked for a turn (only compared: a handler gets its
    // turn only while it is registered).
    std::vector<const MQVPTransportCallback*> m_turns;
    // Rounds of turns given (touched by the reader alone).
    uint64_t m_turnRounds = 0;
    int64_t m_ackInterval = 0;
    bool m_acking = false;
    uint64_t m_bytesReceived = 0;
    int64_t m_lastDataTime = 0;
    int64_t m_lastArrivalTime = 0;
    int64_t m_lastHeldArrivalTime = 0;
    uint64_t m_acksReceived = 0;
    int64_t m_resumedAt = 0;
    int64_t m_lastAckTime = 0;
    int64_t m_lastRecordedTime = 0;
    bool m_playback = false;
    QVPRecordingClock m_playbackClock;
    int64_t (*m_clock)() = nullptr;
    double m_stepSeconds;

    // Touched by the reader alone (or by processInput when no reader runs).
    PendingBytes m_packets;
    PendingBytes m_channelZero;
    PendingBytes m_raw;
    // What the peer sent while the reader was held back, to be parsed after
    // m_packets; whether the stream ended or failed meanwhile (it is read
    // again, and fails again, once the wait is over).
    PendingBytes m_heldInput;
    bool m_heldInputEnded = false;
    // Messages beside the channels that nativeStep dropped.
    uint64_t m_droppedMessages = 0;
    // Times the reader waited for the channel-zero answers to leave and for
    // the output to fall below its budget: each kind of wait is logged the
    // first time it comes, whichever came before.
    uint64_t m_channelZeroStalls = 0;
    uint64_t m_budgetStalls = 0;
    std::atomic<uint64_t> m_readerSteps { 0 };
    // The size of the packet being dispatched and of the channel-zero
    // message being delivered (0: none), for takeUnreadInput.
    uint64_t m_packetInHand = 0;
    uint64_t m_messageInHand = 0;
    // The bytes the packet at the front of m_packets still lacks, once its
    // header is in (0: none, or its header is not complete).
    uint64_t m_packetMissing = 0;
    // How much the next read asks for (grows while the stream keeps reads
    // full).
    uint64_t m_readSize;

    NSelectorList<QVPChannelZeroMessageEvent> m_channelZeroMessageListeners;
    NSelectorList<QVPNetInfoRequestEvent> m_netInfoRequestListeners;
    NSelectorList<QVPAskAuthRequestEvent> m_askAuthRequestListeners;
    NSelectorList<QVPAskAuthResponseEvent> m_askAuthResponseListeners;
    NSelectorList<QVPChannelPriorityEvent> m_channelPriorityListeners;
    NSelectorList<QVPInjectSASEvent> m_injectSASListeners;
    NSelectorList<QVPFileServerStatsEvent> m_fileServerStatsListeners;
    NSelectorList<QVPCurtainModeEvent> m_curtainModeListeners;
    NSelectorList<QVPCurtainModeStatusEvent> m_curtainModeStatusListeners;
    NSelectorList<QVPQueryCurtainModeStatusEvent> m_queryCurtainModeStatusListeners;
    NSelectorList<QVPPeerInfoEvent> m_peerInfoListeners;
    NSelectorList<QVPTransportFailure> m_failureListeners;
    NSelectorList<QVPRecordedChannelOpenEvent> m_recordedChannelOpenListeners;
    NSelectorList<QVPRecordedChannelCloseEvent> m_recordedChannelCloseListeners;
    NSelectorList<QVPRecordedMarkerEvent> m_recordedMarkerListeners;
    NSelectorList<QVPRecordedEndEvent> m_recordedEndListeners;
};
