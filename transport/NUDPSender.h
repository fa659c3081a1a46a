#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "ZuShared/net/NSocket.h"
#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NSelector.h"
#include "transport/MNetworkRateInfo.h"
#include "transport/NUDPDestStream.h"
#include "transport/NUDPPacket.h"

class MNUDPCC;
class NAESCryptorCBC;
class NCondition;
class NData;
class NMutableArray;
class NSocketEndpoint;
class NThread;

// Called without the sender's lock when the sender gives up, with the code:
// -107 the handshake went unanswered, -2 retransmissions or keep-alives went
// unanswered, or the write error that ended a sending pass.
using NUDPSenderFailureCallback = NSelectorBase<void(int32_t)>;

// A snapshot of the sender's bookkeeping, for tests and diagnostics.
struct NUDPSenderState {
    uint64_t queued = 0;
    int64_t bytesInFlight = 0;
    int64_t packetsInFlight = 0;
    bool inRecovery = false;
    uint16_t recoveryPoint = 0;
    uint16_t cumulativeAcked = 0;
    uint16_t lastEcho = 0;
    uint16_t nextSequence = 0;
    uint16_t nextTransmission = 0;
    uint64_t peerWindow = 0;
    uint64_t window = 0;
    uint64_t threshold = 0;
    double srtt = 0;
    double rttvar = 0;
    double rto = 0;
    double rtoDue = -1;
    double keepAliveDue = -1;
    int64_t keepAliveCount = 0;
    int64_t connectAttempts = 0;
    bool connecting = false;
    bool ackPending = false;
    // The free window of the acknowledgement held: the latest taken,
    // pending or written.
    uint32_t heldAckWindow = 0;
    uint64_t bytesTaken = 0;
    // Since the sender was made: packets declared lost, packets written
    // again, window reductions (losses that called the controller),
    // retransmission-timer expiries and acknowledgements written (of the
    // data this side received).
    uint64_t packetsLost = 0;
    uint64_t retransmissions = 0;
    uint64_t reductions = 0;
    uint64_t timerExpiries = 0;
    uint64_t acksWritten = 0;
    // Accepted acknowledgements still owed a pass of their own.
    uint64_t ackTurnsOwed = 0;
};

// The sending half of one reliable UDP connection. It owns the connection's
// channel streams, cuts their bytes into data packets and messages into
// fragments, keeps every packet until the peer acknowledges it, and runs one
// thread, "NUDPSender", that sends within the congestion window and the
// peer's receive window, retransmits, keeps the connection alive and repeats
// the connect request. It also paces the connection's own acknowledgements
// (queueAck) and turns the peer's acknowledgements into round-trip samples,
// loss detection and congestion reactions (onAck); lost message fragments
// are abandoned and the peer told to skip them with a shift packet.
//
// Every operation may be called from any thread; one recursive mutex guards
// the sender, and the stream mutexes are taken inside it. Failure listeners
// run without it. Timers run on a monotonic clock (replaceable for tests);
// acknowledgements carry milliseconds since the sender was made.
class NUDPSender : public NObject {
    N_CLASS(NUDPSender, NObject)
public:
    // Packets written by one sending pass, in one batch. After a pass that
    // wrote something the thread looks again within kPassInterval (sooner
    // when woken, at once while an accepted acknowledgement has not had a
    // pass of its own), after one that wrote nothing within kIdleInterval.
    static constexpr int64_t kBurstLimit = 4;
    static constexpr double kPassInterval = 0.001;
    static constexpr double kIdleInterval = 0.1;
    static constexpr double kConnectInterval = 0.5;
    static constexpr int64_t kConnectAttempts = 6;
    static constexpr double kAckDelay = 0.05;
    static constexpr double kKeepAliveInterval = 30.0;
    static constexpr int64_t kKeepAliveAttempts = 4;
    static constexpr double kMaxRetransmissionInterval = 30.0;
    // A loss that newly finds more packets than this cuts the window without
    // starting a recovery.
    static constexpr uint64_t kRecoveryLossLimit = 4;

    // `windowLimit` is the peer's receive window until its first
    // acknowledgement says otherwise.
    NUDPSender(NSocket* udpSocket, NSocketEndpoint* remoteEndpoint, uint64_t segmentSize, uint64_t windowLimit);
    ~NUDPSender() override;

    // Numbers this sender's transmissions from `number` + 1 on, so that
    // `number` (the proof of address a listener sent the peer before this
    // connection existed) is of no transmission of this sender: the peer's
    // acknowledgements that echo it are dropped. Before anything is sent.
    void numberTransmissionsAfter(uint16_t number);
    // Starts the thread once.
    void start();
    // Ends the thread, closes every channel stream (their writers see them
    // closed) and waits for the thread unless called on it.
    void stop();

    // Starts the handshake: a connect request announcing `window`, sent at
    // once and every 0.5 s until connectDone; the sixth unanswered one gives
    // up with -107.
    void startConnect(uint32_t window);
    // The handshake is answered: no more requests.
    void connectDone();
    // The peer's announced window: the congestion threshold becomes half.
    void setWindowLimit(uint64_t bytes);
    // With a key (at least 16 bytes; the first 16 are used), payloads are
    // written encrypted from now on; null writes them plainly. -5 for a
    // shorter key, which changes nothing.
    NResult setEncryptionKey(NData* key);

    // The stream of `channel`, made on first use with `capacity` bytes of
    // buffer and `writeCondition` as its writable condition; retained.
    void streamForChannel(uint8_t channel, NCondition* writeCondition, uint64_t capacity,
        NSmartPtr<NUDPDestStream>& out);
    // What the channel streams hold counts against this budget, retained;
    // stop() closes it.
    void outputBudget(NSmartPtr<QVPOutputBudget>& out);
    // Cuts a message into fragments queued behind what is already queued.
    // The duration is accepted and changes nothing. An empty message queues
    // nothing; one too large for the sequence space is refused with -4.
    NResult queueMessage(uint16_t tag, const void* bytes, uint64_t length, double seconds);
    // An acknowledgement built by this connection's receive side, for every
    // packet it received and for every read that freed records: written at
    // once or kept to be written a little later (see the .cpp); one the
    // receive side built before the newest taken is dropped. 0, or the
    // write's failure.
    NResult queueAck(const NUDPPacket& ack, bool keepAlive, bool windowUpdate);
    // The peer's acknowledgement: it wakes the thread, whose next pass
    // sends what it let go.
    void onAck(const NUDPPacket& ack);

    NNetworkRate statistics();
    // Sleeps in 10 ms steps while a stream holds bytes, then while packets
    // are in flight: 0 when everything went out, -3 when the sender stopped.
    NResult waitUntilSent();
    uint64_t bytesTaken();

    template<typename T, typename Method>
    void addFailureListener(T* target, Method method)
    {
        addFailureListener(NUDPSenderFailureCallback::create(target, method));
    }
    void addFailureListener(NSmartPtr<NUDPSenderFailureCallback> callback);
    void removeFailureListeners(const void* target);

    // Tests drive the sender without its thread: a clock of their own (also
    // the origin of the acknowledgement times), a controller of their own,
    // and one turn of the thread's loop at a time (failures reach the
    // listeners as from the thread). `wait` gets how long the thread would
    // sleep.
    void setClockForTesting(std::function<double()> now);
    void setCongestionControlForTesting(MNUDPCC* controller);
    NResult runTurnForTesting(double* wait = nullptr);
    NUDPSenderState stateForTesting();
    // Whether the thread was woken since the last look (streams, messages,
    // acknowledgements), clearing the wake-up.
    bool takeWakeForTesting();
    // A copy of the queued packet at `index` (oldest first); false beyond.
    bool queuedPacketForTesting(uint64_t index, NUDPPacket& out);

private:
    // Loss bookkeeping of one acknowledgement.
    struct LossScan {
        uint64_t newlyLost = 0;
        bool detected = false;
        bool retransmitted = false;
        // The packet of that retransmission when the socket did not take
        // it: still in flight, and lost once, not again by the scan of the
        // packets in flight.
        const NUDPPacket* postponed = nullptr;
        // The loss point: the end of the highest hole before a run, or the
        // highest packet in flight found lost when that is later.
        bool havePoint = false;
        uint16_t point = 0;
    };

    double now();
    void threadMain();
    void beginRun(double now);
    // One turn of the thread's loop: the handshake, the delayed
    // acknowledgement, the timers and a sending pass. A failure means give up.
    NResult turn(double now, double* wait);
    NResult connectTurn(double now);
    NResult retransmissionTimerFired(double now);
    NResult keepAliveTimerFired(double now);
    void armTimers(double now);
    void giveUp(int32_t code, NMutexLocker& locker);
    double nextDue() const;
    bool threadWakesBy(double due) const;

    NResult writePacket(const NUDPPacket& packet);
    NResult writeAck(NUDPPacket& ack, double now);
    NResult transmit(NUDPPacket* packet, double now);
    // Writes `count` packets (at most kBurstLimit) in one batch, each with
    // the next transmission number: `sent` gets how many the socket took,
    // from the first; the others keep their state.
    NResult transmitBatch(NUDPPacket** packets, uint64_t count, double now, uint64_t* sent);
    NResult retransmitNow(NUDPPacket* packet, double now);
    // The next `count` transmission numbers are used.
    void advanceTransmissions(uint64_t count);
    // Whether `number` is of a transmission this sender made.
    bool madeTransmission(uint16_t number) const;
    // Bookkeeping of a packet the socket took: its time, the flight and the
    // count of packets written again.
    void noteWritten(NUDPPacket* packet, double now);
    int64_t sendLimit();
    NResult sendWindow(double now, int64_t* written);
    NUDPPacket* takeNextDataPacket();
    // Up to `wanted` new data packets into `out`, queued as
    // takeNextDataPacket queues them and from the streams it would choose:
    // while a single stream is the one to serve, its packets are taken
    // together. Answers how many.
    uint64_t takeDataPackets(NUDPPacket** out, uint64_t wanted);
    NUDPDestStream* takeFromStreams(uint64_t& position, bool highOnly, NUDPPacket* record);
    void sendShiftIfNeeded(double now);

    // Validates the run list against the queue: the positions of each pair,
    // in ascending order without overlap.
    bool checkRuns(const NUDPPacket& ack, uint64_t pairs);
    // The peer's acknowledgement, come at `at`, with the mutex held: true
    // when it was taken (the thread is then woken).
    bool takeAck(const NUDPPacket& ack, double at);
    // takeAck, and a taken acknowledgement is owed a pass of its own.
    bool takeAckOwingTurn(const NUDPPacket& ack, double at);
    // The acknowledgements mailed while the thread held the mutex, in the
    // order they came (mutex held): true when any was taken.
    bool takeMailedAcks();
    void detectLoss(const NUDPPacket& ack, uint64_t pairs, double now, LossScan& scan);
    void declareLost(NUDPPacket* packet, double now, LossScan& scan);
    void updateRoundTrip(double sample);
    void leaveFlight(NUDPPacket* packet);

    NUDPPacket* allocRecord();
    void releaseRecord(NUDPPacket* record);
    // Lets go of the stream block a record's payload is in, if any.
    void releasePayload(NUDPPacket* record);
    uint64_t dataPayloadSize() const;
    uint64_t fragmentSize() const;
    NUDPDestStream* streamAt(uint64_t index);

    NMutexInlineRec m_mutex;
    NUDPWakeSignal m_wake;
    // Acknowledgements that came while the mutex was held (by the thread's
    // pass, mostly): the receiver leaves them here instead of waiting.
    struct MailedAck {
        NUDPPacket ack;
        double at;
    };
    static constexpr size_t kAckMailboxLimit = 64;
    std::mutex m_mailboxLock;
    std::vector<MailedAck> m_mailbox;
    std::atomic<size_t> m_mailboxCount { 0 };
    // The thread's copy while it takes them (mutex held).
    std::vector<MailedAck> m_mailboxTaken;
    std::function<double()> m_clock;
    uint64_t m_bytesTaken = 0;
    double m_startTime = 0;
    uint64_t m_segmentSize;
    NSmartPtr<NSocketEndpoint> m_remoteEndpoint;
    NSmartPtr<NSocket> m_udpSocket;
    NSmartPtr<NThread> m_thread;
    bool m_stopping = false;
    bool m_runStarted = false;

    // Data packets and fragments from the oldest the peer has not covered
    // cumulatively, in sequence order; sequence numbers are consecutive, so
    // a sequence's position is its distance from the head's.
    NGrowableArray<NUDPPacket*> m_queue = NGrowableArray<NUDPPacket*>::make(NGrowableArray<NUDPPacket*>::kGrowable);
    // Owns every record, and lists those not in use.
    NUDPRecordBlocks m_recordBlocks;
    int64_t m_bytesInFlight = 0;
    int64_t m_packetsInFlight = 0;
    // The recovery in progress ends when the cumulative point reaches
    // m_recoveryPoint, the loss point of the loss that began it.
    uint16_t m_recoveryPoint = 0;
    uint16_t m_cumulativeAcked = 0;
    uint16_t m_lastEcho = 0;
    bool m_inRecovery = false;
    uint64_t m_peerWindow;
    uint16_t m_nextSequence = 1;
    uint16_t m_nextTransmission = 1;
    // Transmission numbers used so far (connect requests, keep-alives,
    // packets and shifts written).
    uint64_t m_transmissionsMade = 0;

    double m_lastAckSentTime = -1;
    double m_lastAckGeneratedTime = -1;
    uint16_t m_lastAckedSequenceSent = 0;
    bool m_ackPending = false;
    // The receive side's number of the newest acknowledgement taken (0
    // before the first numbered one).
    uint64_t m_ackBuilt = 0;
    // When the waiting thread wakes by itself; -1 while it runs.
    double m_threadWakeAt = -1;
    // Accepted acknowledgements that have not had a pass of their own. Each
    // wakes the thread, but several accepted while it wakes would otherwise
    // be answered by one pass, and the window they opened would wait for
    // the next acknowledgement or the pass interval.
    uint64_t m_ackTurnsOwed = 0;
    NUDPPacket m_pendingAck;

    uint64_t m_nextStreamAll = 0;
    uint64_t m_nextStreamPriority = 0;

    double m_srtt = 0;
    double m_rttvar = 0;
    double m_rtoCandidate = 0;
    double m_rto = 1.0;
    double m_rtoDue = -1;

    NUDPPacket m_keepAlivePacket;
    int64_t m_keepAliveCount = 0;
    double m_keepAliveDue = -1;

    NSmartPtr<MNUDPCC> m_congestion;
    bool m_connecting = false;
    NUDPPacket m_connectPacket;
    double m_connectDue = 0;
    int64_t m_connectAttempts = 0;

    uint64_t m_packetsLost = 0;
    uint64_t m_retransmissions = 0;
    uint64_t m_reductions = 0;
    uint64_t m_timerExpiries = 0;
    uint64_t m_acksWritten = 0;

    // The datagrams of one sending pass: ciphertexts, and where each is.
    std::vector<uint8_t> m_batchBytes;
    std::vector<NSocketDatagram> m_batchDatagrams;
    NSmartPtr<NMutableArray> m_streams;
    const NSmartPtr<QVPOutputBudget> m_budget;
    NSmartPtr<NData> m_key;
    NSmartPtr<NAESCryptorCBC> m_cryptor;
    NSelectorList<void(int32_t)> m_failureListeners;
};
