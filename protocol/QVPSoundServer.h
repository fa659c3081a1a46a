#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "protocol/QVPServerModule.h"

class MDataCoding;
class NArray;
class NAudioEncoder;
class NAudioIn;
class NMediaSample;
class NMediaSamplesBuffer;
class NMediaType;
class NMutableArray;
class NPCMConverter;
class NString;
class NThread;
class QVPAudioInSplitter;
class QVPChannelMessageBuffer;
class QVPSoundMessageSampleAck;

// A capture status asking for a new negotiation, like a format change (-4100).
constexpr int32_t kNResultQVPSoundRestart = -10123;

// One offered format and how it is made: the PCM type the capture input
// delivers, the PCM type a converter makes of it (or none) and the AAC or
// Opus type an encoder makes (or none). It offers the encoded type, else the
// converted type, else the source type.
class QVPSoundPipeInfo : public NObject {
    N_CLASS(QVPSoundPipeInfo, NObject)
public:
    QVPSoundPipeInfo(NMediaType* sourceType, NMediaType* convertedType, NMediaType* encodedType);
    ~QVPSoundPipeInfo() override;

    NMediaType* offeredType() const;

    const NSmartPtr<NMediaType> m_sourceType;
    const NSmartPtr<NMediaType> m_convertedType;
    const NSmartPtr<NMediaType> m_encodedType;
};

// Carries the blocks of a capture input from the capture thread to a sound
// channel's streaming thread: a first-in-first-out queue and the last status.
// The queue keeps at most kMaxQueuedSeconds of sound, dropping the oldest
// blocks, so a streaming thread that has ended (or falls behind) cannot grow
// the host. The capture thread takes only the proxy's own lock, and wakes
// the streaming thread only when it sleeps and the queue holds what it asked
// for: a thread whose encoder needs more sound for its next packet sleeps
// through the blocks that could not complete one.
class QVPAudioInProxy : public NObject {
    N_CLASS(QVPAudioInProxy, NObject)
public:
    static constexpr double kMaxQueuedSeconds = 2.0;

    QVPAudioInProxy();
    ~QVPAudioInProxy() override;

    // The listener callbacks: queue the block or keep the code, then wake
    // the streaming thread if it sleeps and this is what it waits for (a
    // status always is).
    void onSample(NAudioIn* input, NMediaSample* sample);
    void onStatus(NAudioIn* input, int32_t code);
    // Takes the oldest block (null when none) and answers the status.
    int32_t popSample(NSmartPtr<NMediaSample>& out);
    // The streaming thread's wait for a block, a status or wake(): lets go
    // of `held` (the module's mutex, held once) only after it has looked
    // under this proxy's lock, and takes it again after, so a block queued
    // or a wake() made after the caller last looked is never missed. With
    // `wakeBytes` above 0, blocks end the wait only once they hold that many
    // bytes together; with 0, any block does.
    void waitForBlock(NMutexInlineRec& held, uint64_t wakeBytes = 0);
    // Ends the current or the next waitForBlock.
    void wake();

    uint64_t queuedCount();
    uint64_t droppedCount();
    // For tests and benchmarks, without the lock: the blocks queued while
    // the streaming thread sleeps because they are too few to complete a
    // packet (0 whenever it is awake).
    uint64_t heldBlocksForTesting() const { return m_heldBlocks.load(std::memory_order_acquire); }
    // Nothing is queued, or what is queued waits for more while the
    // streaming thread sleeps.
    bool isSettledForTesting();

private:
    // Ends a sleep (the caller holds m_mutex): true when the thread slept
    // and wakeSleeper() must follow once the lock is let go.
    bool endSleepLocked();
    void wakeSleeper();

    NMutexInlineRec m_mutex;
    // The streaming thread sleeps on this word (a futex) rather than on a
    // condition variable: a condition's wait hands its mutex back marked as
    // contended, and letting go of it then costs a system call on every
    // wake-up. Moved under m_mutex by every waker of a sleeping thread.
    std::atomic<uint32_t> m_wakeWord { 0 };
    NSmartPtr<NMediaSamplesBuffer> m_queue;
    uint64_t m_queuedBytes = 0;
    uint64_t m_wakeBytes = 0;
    int32_t m_status = 0;
    uint64_t m_dropped = 0;
    bool m_woken = false;
    bool m_sleeping = false;
    std::atomic<uint64_t> m_heldBlocks { 0 };
};

// The channel module that sends the machine's sound: takes channels whose
// name begins with "SOUND", offers the formats it can make (AAC, Opus, then
// PCM) when the viewer says hello, sets up the capture input, converter and
// encoder of the viewer's first workable choice, and sends the blocks from
// the thread "QVPSoundServer" as sample messages, skipping long silence and
// sound the viewer could not play in time. Renegotiates when the viewer asks
// or when the capture's format changes (viewers of version 2 or more).
//
// A module serves the one channel it was started on; a further "SOUND"
// channel goes to a fresh module, and the modules share the capture.
//
// Message handling runs on the transport reader under the module's mutex
// (held once, by the base's framing); the streaming thread holds the same
// mutex except while it waits; the capture thread only touches the proxy.
class QVPSoundServer : public QVPServerModule {
    N_CLASS(QVPSoundServer, QVPServerModule)
public:
    // The most sent samples remembered for acknowledgements; older ones are
    // forgotten, so a viewer that never acknowledges cannot grow the host.
    static constexpr uint64_t kMaxHistory = 1024;

    QVPSoundServer();
    ~QVPSoundServer() override;

    bool acceptsChannel(int64_t channel, NData* name) override;
    bool requiresRemoteControl() override;
    // Each channel runs a stream of its own (a thread, an encoder): a viewer
    // listens through one, two at most.
    QVPChannelBound channelBound(QVPServerParams*) override { return { kMaxChannels, "SOUND", {} }; }
    static constexpr uint64_t kMaxChannels = 2;
    NResult handleMessage(const uint8_t* bytes, uint64_t length) override;
    // The viewer's formats and acknowledgements answer little; the sound
    // itself is made by the stream as the output has room.
    QVPMessageTurn messageTurn(const uint8_t*, uint64_t) override { return QVPMessageTurn::AtOnce; }
    NResult start(QVPChannelParams* params) override;
    void stop() override;

    // The monotonic clock (microseconds) behind the silence and buffer
    // decisions and the history; NTime::now unless a test sets another.
    void setClockForTesting(std::function<int64_t()> clock);
    // The shared capture to open inputs on; the factory's when none is set.
    void setSplitterForTesting(QVPAudioInSplitter* splitter);

    // For tests.
    int32_t state();
    // The blocks the streaming threads took from their queues and handled
    // (sent, dropped or skipped); read without the module's lock.
    uint64_t handledBlocksForTesting() const { return m_handledBlocks.load(std::memory_order_acquire); }
    int64_t formatIndex();
    uint64_t historyCount();
    void copyServerFormats(NSmartPtr<NArray>& out);
    void copyCodecName(NSmartPtr<NString>& out);
    void copyProxy(NSmartPtr<QVPAudioInProxy>& out);
    bool hasAudioIn();
    bool hasThread();

protected:
    // For tests: the stream the channel's messages go to.
    void useChannelStream(NOutputStream* stream);

private:
    struct HistoryEntry {
        double timeStamp;
        int64_t sendTime;
    };

    int64_t now();
    NResult sendMessage(MDataCoding* message);
    NResult sendError(int32_t code, const char* text);
    void sendServerFormats();
    NResult onClientFormats();
    NResult initAudio();
    NResult setUpPipe(NMediaType* format, QVPSoundPipeInfo* pipe);
    bool isEncoderAvailable(int32_t subType);
    void onSampleAck(QVPSoundMessageSampleAck* ack);
    void streamLoop();
    uint64_t captureBytesForNextPacket();
    NResult processBlock(NMediaSample* block);
    void appendHistory(double timeStamp, int64_t sendTime);
    uint64_t historyLength() const { return m_history.count - m_historyStart; }
    const HistoryEntry& oldestHistoryEntry() const { return m_history.items[m_historyStart]; }
    void forgetOldestHistoryEntry();
    void clearHistory();
    // Both are called with the module's mutex held exactly once (it is let
    // go around the join). stopThread ends capture delivery and the thread
    // and keeps the input; stopStreaming also lets go of the input.
    void stopThread();
    void stopStreaming(bool closeOutput);
    void dropEncoder();
    void restart();

    NSmartPtr<QVPServerParams> m_serverParams;
    // The channel's stream, closed when the module stops.
    NSmartPtr<NOutputStream> m_outputStream;
    std::unique_ptr<QVPChannelMessageBuffer> m_sendBuffer;
    int32_t m_state = 0;
    NSmartPtr<NAudioIn> m_audioIn;
    NSmartPtr<NAudioEncoder> m_audioEncoder;
    NSmartPtr<NString> m_codecName;
    NSmartPtr<NArray> m_serverFormats;
    NSmartPtr<NArray> m_pipes;
    int64_t m_clientVersion = 0;
    NSmartPtr<NArray> m_clientFormats;
    int64_t m_formatIndex = -1;
    NSmartPtr<NThread> m_thread;
    NSmartPtr<QVPAudioInProxy> m_proxy;
    NSmartPtr<NPCMConverter> m_pcmConverter;
    // The entries of the history are items m_historyStart .. count - 1:
    // forgetting the oldest moves the start, and the live entries move back
    // to the front only once the array holds twice the most remembered, so
    // neither costs more than a constant per sample.
    NGrowableArray<HistoryEntry> m_history = NGrowableArray<HistoryEntry>::make(
        NGrowableArray<HistoryEntry>::kGrowable | NGrowableArray<HistoryEntry>::kNeverShrink);
    uint64_t m_historyStart = 0;
    std::atomic<uint64_t> m_handledBlocks { 0 };
    int64_t m_lastAckBufferedTime = 0;
    int64_t m_lastAckTime = 0;
    int64_t m_silenceStart = -1000000;
    bool m_skippingSilence = false;
    bool m_stopped = false;
    // Set by start(): from then on the module takes no further channel.
    bool m_started = false;
    std::function<int64_t()> m_clock;
    NSmartPtr<QVPAudioInSplitter> m_splitterForTesting;
};
