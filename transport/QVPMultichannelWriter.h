#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/stream/MOutputStreamGather.h"
#include "ZuShared/stream/MOutputStreamMoreFollows.h"
#include "ZuShared/thread/MCancellable.h"
#include "ZuShared/thread/NSelector.h"
#include "transport/MMultichannelDest.h"
#include "transport/MNetworkRateInfo.h"
#include "transport/QVPMultichannelDest.h"

class NOutputStream;
class NThread;
class QVPOutputBudget;

// The failure listeners of the transport's writing side get the code.
using QVPTransportFailure = void(int32_t);

// Interleaves the output of many logical channels into one stream of
// multichannel packets. Producers write into the channels' streams
// (channelOutputStream) and never wait for the network; one thread of the
// writer's own ("QVPMultichannelWriter") sends, in this order: queued control
// packets, then unframed pre-raw bytes, then one packet of each channel at
// priority 9 or more in turn, then one packet of channel 0 if it has data,
// else of the next channel in turn that has (a channel's bytes leave in the
// order they were written, also across a close and a reopening of the
// channel). Each data packet is one
// write of the output stream, and the
// control packets queued meanwhile leave right after it, before the next
// data packet: with an output that takes gathered writes, in the same call
// as that next packet, in front of it. An output that can spare its own
// sending thread a wake-up is told, with each data packet, whether its
// stream holds more data to follow it. From the peer's acknowledgements it
// keeps a round-trip time and a receive rate.
//
// Any thread may call any operation. The writer's mutex guards everything
// below; the thread lets go of it while it writes to the output stream, so
// producers, control senders and acknowledgements never wait for the
// network. Lock order: the writer's mutex, then a channel stream's.
//
// The thread runs until cancel() or the first failing write; it keeps the
// writer alive while it runs. The failure listeners hear that write's code
// once, on the writer's thread, without the mutex held: a listener may end
// the whole connection on the spot. The owner cancels the writer before it
// lets go of it.
//
// What the channel streams and the control queue hold counts against the
// writer's output budget (outputBudget), which cancel() closes. Of the
// acknowledgements of received data (queueAck) at most one waits: a newer
// one replaces it, since each counts everything received so far.
class QVPMultichannelWriter : public NObject, public MMultichannelDest, public MNetworkRateInfo, public MCancellable {
    N_CLASS(QVPMultichannelWriter, NObject, MMultichannelDest, MNetworkRateInfo, MCancellable)
public:
    // Idle until start(); `output` is retained.
    explicit QVPMultichannelWriter(NOutputStream* output);
    ~QVPMultichannelWriter() override;
    static void create(NOutputStream* output, NSmartPtr<QVPMultichannelWriter>& out);

    // Starts the thread once.
    void start();
    // Closes every channel stream (releasing producers that wait), and ends
    // the thread; a packet being written then counts as not sent and no
    // failure is reported. Does not wait for the thread. Cancelling the
    // thread (as termination does) cancels the writer.
    void cancel() override;
    // Waits until the thread has ended (at once when it never started), so
    // that no failure listener is running any more. Not on the writer's
    // thread, and not while holding a lock that a failure listener may take.
    void waitUntilStopped();

    // {round-trip time, smoothed rate, bytes buffered in all channels, now}.
    NNetworkRate rateInfo() override;
    // The channel's stream: the open one made by an earlier call for the
    // channel, or a new one (a QVPMultichannelDest) at the end of the table.
    // Null once the writer is cancelled.
    void channelOutputStream(int64_t channel, NSmartPtr<NOutputStream>& out) override;
    // Closes the channel's open stream, if it has one: what was written is
    // still sent, then the stream is forgotten (a channel closed and opened
    // again gets a new one, whose bytes leave after the old one's), so a
    // connection whose viewer opens and closes channels without end keeps
    // only its open channels' streams.
    void closeChannel(int64_t channel);
    // Waits until everything queued so far (control packets and every
    // channel's bytes) has been written to the output and the thread is
    // idle, for as long as bytes move: the thread takes some, or
    // `unsentBeneath` (when given: the bytes the output still holds beneath
    // the writer, a socket's send queue, or -1 when unknown) goes down. 0;
    // -101 once nothing moved for `idleSeconds` (the peer reads nothing);
    // -3 once cancelled.
    NResult waitUntilSent(double idleSeconds, const std::function<int64_t()>& unsentBeneath = {});
    // -1: a multichannel stream has no messages beside its channels.
    NResult sendMessage(int32_t tag, const void* bytes, uint64_t length, double seconds) override;
    void outputBudget(NSmartPtr<QVPOutputBudget>& out) override;

    // Queues encoded control packets (whole packets, see
    // QVPWriteControlPacket) and wakes the thread: 0; -1 for bytes that are
    // not whole packets (nothing queued); -3 once cancelled.
    NResult appendControlPacket(const uint8_t* bytes, uint64_t length);
    // One encoded acknowledgement packet: it replaces the one still waiting,
    // if any, and leaves with the next control packets. 0; -1 for bytes that
    // are not one whole packet; -3 once cancelled.
    NResult queueAck(const uint8_t* bytes, uint64_t length);
    // Keeps a log of the data packets sent, to match acknowledgements with;
    // switching it off forgets the log.
    void enableAckBookkeeping(bool on);
    // A received acknowledgement: the peer's count of data bytes received
    // (modulo 2^32), its time of the last data packet and its time when it
    // built the acknowledgement (microseconds, modulo 2^32).
    void onAck(uint32_t bytes, uint32_t lastDataTime, uint32_t builtTime);
    // Logs one line of rates, round trip and buffered bytes.
    void logStatus();

    template<typename T, typename Method>
    void addFailureListener(T* target, Method method)
    {
        addFailureListener(NSelectorBase<QVPTransportFailure>::create(target, method));
    }
    void addFailureListener(NSmartPtr<NSelectorBase<QVPTransportFailure>> callback);
    void removeFailureListeners(const void* target);

    // Tests: the clock in microseconds (null: the monotonic clock), and the
    // count of data bytes sent so far, to reach the 32-bit wrap quickly.
    void setClockForTesting(int64_t (*clock)());
    void setBytesSentForTesting(uint64_t bytes);
    uint64_t bytesSent();
    uint64_t sentLogCountForTesting();
    void setSentLogLimitForTesting(size_t limit);
    uint64_t controlQueuedForTesting();

private:
    friend class QVPMultichannelDest;

    struct SentEntry {
        uint64_t bytes; // cumulative data bytes after this packet
        int64_t channel;
        int64_t time;
    };

    // A channel stream has data or was closed (called without the stream's
    // mutex).
    void wake();
    int64_t now();

    void writerLoop();
    // These run on the thread with m_mutex held by `locker`, and let go of
    // it around every write to the output stream.
    NResult flushControl(NMutexLocker& locker);
    NResult dataPass(NMutexLocker& locker);
    NResult preRawPass(NMutexLocker& locker);
    // Sends the control packets queued so far and then one data packet of
    // the stream (if it has one), and counts and logs the packet: 0, -3
    // when cancelled meanwhile, or the write's failure.
    NResult writePacket(QVPMultichannelDest* stream, NMutexLocker& locker);
    // Drops the streams that are closed and have sent everything (m_mutex
    // held).
    void forgetFinishedStreams();
    NResult writeOut(const uint8_t* bytes, uint64_t length, NMutexLocker& locker);
    // The waiting acknowledgement joins the end of the control queue
    // (m_mutex held).
    void takePendingAck();
    // Bytes left the control queue (m_mutex held).
    void controlTaken(uint64_t length);
    bool anyBuffered();
    // A channel closed and opened again has a stream for each time, oldest
    // first in the table: a stream sends nothing while an older stream of
    // its channel still holds data, so that the channel's bytes leave in the
    // order they were written, whatever the streams' priorities (m_mutex
    // held).
    bool behindOlderStream(size_t index);
    // The stream whose turn it is among those with data that no high
    // priority puts first, or null (m_mutex held).
    NSmartPtr<QVPMultichannelDest> nextInTurn();
    // The length of the longest run of whole control packets from `from`
    // within one batch (a packet larger than a batch is a batch of its own).
    static uint64_t controlBatchLength(const std::vector<uint8_t>& queue, uint64_t from);
    void reportFailure(int32_t code, NMutexLocker& locker);
    void measureRate(uint64_t previous, uint64_t current, uint32_t lastDataTime);
    void matchSentLog(uint64_t acknowledged, uint32_t lastDataTime, uint32_t builtTime);

    NMutexInlineRec m_mutex;
    pthread_cond_t m_condition;
    // Set by every producer; cleared when the thread starts a pass. A
    // producer takes the mutex to wake the thread only while it sleeps.
    std::atomic<bool> m_wake { false };
    std::atomic<bool> m_sleeping { false };
    bool m_cancelled = false;
    bool m_started = false;
    NSmartPtr<NOutputStream> m_output;
    NSmartPtr<NThread> m_thread;
    std::vector<NSmartPtr<QVPMultichannelDest>> m_streams;
    // Where the next turn among the streams begins its search.
    size_t m_turn = 0;
    std::vector<uint8_t> m_controlQueue;
    std::vector<uint8_t> m_pendingAck;
    const NSmartPtr<QVPOutputBudget> m_budget;
    std::deque<SentEntry> m_sentLog;
    bool m_ackBookkeeping = false;
    uint64_t m_bytesSent = 0;
    // Bytes taken from the channel streams and the control queue: what a
    // wait for everything to be sent judges progress by.
    uint64_t m_bytesTaken = 0;
    int64_t m_rtt = 0;
    uint64_t m_rate = 0;
    uint64_t m_statusBytes = 0;
    int64_t m_statusTime = 0;
    uint32_t m_lastAckBytes = 0;
    uint32_t m_lastAckDataTime = 0;
    uint32_t m_lastAckBuiltTime = 0;
    uint64_t m_wrapBase = 0;
    size_t m_sentLogLimit;
    int64_t (*m_clock)() = nullptr;
    // Pre-raw bytes, and the control packets and pieces of a gathered
    // write on their way out. Only the writer's thread touches them.
    std::unique_ptr<uint8_t[]> m_packet;
    std::vector<uint8_t> m_controlOut;
    std::vector<NOutputPiece> m_pieces;
    MOutputStreamGather* m_gather = nullptr;
    MOutputStreamMoreFollows* m_moreFollows = nullptr;
    NSelectorList<QVPTransportFailure> m_failureListeners;
};
