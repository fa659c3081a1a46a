#include "protocol/QVPSoundServer.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/media/NAudioIn.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaSamplesBuffer.h"
#include "ZuShared/media/NMediaTransform.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NPCMConverter.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NThread.h"
#include "protocol/QVPAudioInSplitter.h"
#include "protocol/QVPChannelMessage.h"
#include "protocol/QVPServerParams.h"
#include "protocol/QVPSoundMessages.h"
#include "transport/MStreamPriority.h"

#define kModule "QVPSoundServer"

namespace {

constexpr int64_t kSoundNoSilence = -1000000;
// More than this much silence (microseconds) is not sent.
constexpr int64_t kSoundSilenceSkip = 5000001;
// Blocks are dropped while the viewer holds at least this much (microseconds).
constexpr int64_t kSoundViewerBufferLimit = 2000001;
constexpr int64_t kSoundServerVersion = 2;
constexpr int32_t kSoundChannelPriority = 9;
// The streaming thread waiting for the connection's output to drain looks
// whether it was stopped this often (seconds).
constexpr double kOutputRoomWait = 0.1;

bool soundBlockIsSilent(NMediaSample* block)
{
    NMediaSampleBuffer* buffer = block ? block->bufferNoRetain() : nullptr;
    uint64_t length = buffer ? buffer->length() : 0;
    if (length == 0)
        return true;
    const uint8_t* bytes = buffer->bytes();
    for (uint64_t i = 0; i < length; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// Sleeps while `word` still holds `seen`: returns at once when it has moved
// on, and may return early (a signal), which the caller tolerates.
void soundFutexWait(std::atomic<uint32_t>& word, uint32_t seen)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void soundFutexWakeAll(std::atomic<uint32_t>& word)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

uint64_t soundBlockBytes(NMediaSample* block)
{
    NMediaSampleBuffer* buffer = block ? block->bufferNoRetain() : nullptr;
    return buffer ? buffer->length() : 0;
}

bool soundArrayContainsEqual(NArray* array, NObject* object)
{
    uint64_t count = array ? array->count() : 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (array->objectAtIndexNoRetain(i)->isEqual(object))
            return true;
    }
    return false;
}

// A copy of `type` with another sub type.
void soundRetypedCopy(NMediaType* type, int32_t subType, NSmartPtr<NMediaType>& out)
{
    NSmartPtr<NObject> copy;
    type->mutableCopy(copy);
    NMutableMediaType* mutableType = NCast<NMutableMediaType>(copy.get());
    if (!mutableType) {
        out = nullptr;
        return;
    }
    mutableType->setSubType(subType);
    out = mutableType;
}

} // namespace

// QVPSoundPipeInfo

QVPSoundPipeInfo::QVPSoundPipeInfo(NMediaType* sourceType, NMediaType* convertedType, NMediaType* encodedType)
    : m_sourceType(sourceType)
    , m_convertedType(convertedType)
    , m_encodedType(encodedType)
{
}

QVPSoundPipeInfo::~QVPSoundPipeInfo() = default;

NMediaType* QVPSoundPipeInfo::offeredType() const
{
    if (m_encodedType)
        return m_encodedType.get();
    if (m_convertedType)
        return m_convertedType.get();
    return m_sourceType.get();
}

// QVPAudioInProxy

QVPAudioInProxy::QVPAudioInProxy()
    : m_queue(NMakeObject<NMediaSamplesBuffer>())
{
    m_queue->setDurationLimit(kMaxQueuedSeconds);
}

QVPAudioInProxy::~QVPAudioInProxy() = default;

// The wake-ups below come after the lock is let go: a thread woken while
// the lock is still held would wake only to wait for it. None is lost: the
// streaming thread decides to sleep and reads the wake word under the lock,
// and a waker moves the word under it, so a wake-up after the decision makes
// the sleep return at once. A thread that is not asleep looks at the queue,
// the status and the wake flag before it sleeps, so it needs no wake-up.

bool QVPAudioInProxy::endSleepLocked()
{
    if (!m_sleeping)
        return false;
    m_sleeping = false;
    m_heldBlocks.store(0, std::memory_order_release);
    m_wakeWord.fetch_add(1, std::memory_order_release);
    return true;
}

void QVPAudioInProxy::wakeSleeper()
{
    soundFutexWakeAll(m_wakeWord);
}

void QVPAudioInProxy::onSample(NAudioIn*, NMediaSample* sample)
{
    NMutexLocker locker(m_mutex);
    m_queue->push(sample);
    m_queuedBytes += soundBlockBytes(sample);
    // The oldest go first: what is late is heard least.
    while (m_queue->count() > 1 && m_queue->bufferedDuration() > m_queue->durationLimit()) {
        NSmartPtr<NMediaSample> dropped;
        m_queue->popFirst(dropped);
        m_queuedBytes -= soundBlockBytes(dropped.get());
        ++m_dropped;
    }
    if (!m_sleeping)
        return;
    if (m_queuedBytes < m_wakeBytes) {
        m_heldBlocks.store(m_queue->count(), std::memory_order_release);
        return;
    }
    endSleepLocked();
    locker.unlock();
    wakeSleeper();
}

void QVPAudioInProxy::onStatus(NAudioIn*, int32_t code)
{
    NMutexLocker locker(m_mutex);
    m_status = code;
    bool slept = endSleepLocked();
    locker.unlock();
    if (slept)
        wakeSleeper();
}

int32_t QVPAudioInProxy::popSample(NSmartPtr<NMediaSample>& out)
{
    NMutexLocker locker(m_mutex);
    m_queue->popFirst(out);
    m_queuedBytes -= soundBlockBytes(out.get());
    return m_status;
}

void QVPAudioInProxy::waitForBlock(NMutexInlineRec& held, uint64_t wakeBytes)
{
    m_mutex.lock();
    // The capture thread queues and wakes under this lock: what it did
    // before shows here, what it does after moves the wake word read here.
    m_wakeBytes = wakeBytes;
    bool enough = m_queue->count() > 0 && m_queuedBytes >= wakeBytes;
    bool idle = !m_woken && m_status >= 0 && !enough;
    m_woken = false;
    uint32_t seen = m_wakeWord.load(std::memory_order_acquire);
    if (idle) {
        m_sleeping = true;
        m_heldBlocks.store(m_queue->count(), std::memory_order_release);
    }
    m_mutex.unlock();
    held.unlock();
    if (idle) {
        soundFutexWait(m_wakeWord, seen);
        // A waker has ended the sleep already, unless a signal did.
        m_mutex.lock();
        m_sleeping = false;
        m_heldBlocks.store(0, std::memory_order_release);
        m_woken = false;
        m_mutex.unlock();
    }
    held.lock();
}

void QVPAudioInProxy::wake()
{
    NMutexLocker locker(m_mutex);
    m_woken = true;
    bool slept = endSleepLocked();
    locker.unlock();
    if (slept)
        wakeSleeper();
}

bool QVPAudioInProxy::isSettledForTesting()
{
    NMutexLocker locker(m_mutex);
    return m_queue->count() == 0 || m_sleeping;
}

uint64_t QVPAudioInProxy::queuedCount()
{
    NMutexLocker locker(m_mutex);
    return m_queue->count();
}

uint64_t QVPAudioInProxy::droppedCount()
{
    NMutexLocker locker(m_mutex);
    return m_dropped;
}

// QVPSoundServer

QVPSoundServer::QVPSoundServer()
    : m_sendBuffer(std::make_unique<QVPChannelMessageBuffer>(16384))
{
}

QVPSoundServer::~QVPSoundServer()
{
    if (m_audioIn)
        NLog(kModule, this, kNLogLevelWarn, "destroying sound server with live audioIn!");
    if (m_audioIn && m_proxy)
        m_audioIn->removeListeners(m_proxy.get());
    NLog(kModule, this, kNLogLevelDebug, "~QVPSoundServer");
    m_history.freeStorage();
}

bool QVPSoundServer::acceptsChannel(int64_t channel, NData* name)
{
    NMutexLocker locker(m_mutex);
    // One channel per module: the offer, the negotiation and the stream all
    // belong to the channel the module was started on. A started module
    // taking a second channel would answer that channel's hello on the
    // first one and stop the first one's stream; refused, the channel goes
    // to a fresh module of its own.
    if (m_started || !name || name->length() <= 4 || std::memcmp(name->bytes(), "SOUND", 5) != 0)
        return false;
    setChannel(channel);
    return true;
}

bool QVPSoundServer::requiresRemoteControl()
{
    return true;
}

NResult QVPSoundServer::start(QVPChannelParams* params)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NOutputStream> stream;
    channelOutputStream(params, stream);
    if (stream) {
        if (MStreamPriority* priority = NCast<MStreamPriority>(stream.get()))
            priority->setPriority(kSoundChannelPriority);
    }
    setChannelStream(stream);
    m_outputStream = stream;
    m_started = true;
    if (params)
        m_serverParams = params->m_params;
    return NResult { stream ? kNResultOK : kNResultFail };
}

void QVPSoundServer::useChannelStream(NOutputStream* stream)
{
    NMutexLocker locker(m_mutex);
    setChannelStream(stream);
    m_outputStream = stream;
}

void QVPSoundServer::stop()
{
    NMutexLocker locker(m_mutex);
    m_stopped = true;
    stopStreaming(true);
}

void QVPSoundServer::setClockForTesting(std::function<int64_t()> clock)
{
    NMutexLocker locker(m_mutex);
    m_clock = std::move(clock);
}

void QVPSoundServer::setSplitterForTesting(QVPAudioInSplitter* splitter)
{
    NMutexLocker locker(m_mutex);
    m_splitterForTesting = splitter;
}

int64_t QVPSoundServer::now()
{
    return m_clock ? m_clock() : NTime::now();
}

NResult QVPSoundServer::handleMessage(const uint8_t* bytes, uint64_t length)
{
    // The base's framing holds the mutex (once) around this call.
    NBinaryDecoder decoder;
    uint8_t type = 0;
    NResult result = QVPChannelMessageOpen(decoder, bytes, length, type);
    if (result.failed())
        return result;
    if (m_stopped)
        return NResult { kNResultOK };

    switch (type) {
    case kQVPSoundMessageClientHello: {
        QVPSoundMessageClientHello hello;
        result = hello.decode(&decoder);
        if (result.failed())
            return result;
        m_clientVersion = hello.m_version;
        // A hello while streaming starts over: the running thread must not
        // see the offer change under it. The input stays until the offer
        // has opened the next one, so the output is not switched back and
        // forth.
        stopThread();
        sendServerFormats();
        return NResult { kNResultOK };
    }
    case kQVPSoundMessageClientFormats: {
        QVPSoundMessageClientFormats formats;
        result = formats.decode(&decoder);
        if (result.failed())
            return result;
        // Formats while streaming: the thread ends before the pipe changes.
        stopThread();
        m_clientFormats = formats.m_formats;
        NLog(kModule, this, kNLogLevelDebug, "Client Audio Formats: %N", m_clientFormats);
        (void)onClientFormats();
        return NResult { kNResultOK };
    }
    case kQVPSoundMessageSampleAck: {
        // Acknowledgements mean something only to a running stream: before
        // it, or after it ended, they are not read at all.
        if (m_state != 1)
            return NResult { kNResultOK };
        QVPSoundMessageSampleAck ack;
        result = ack.decode(&decoder);
        if (result.failed())
            return result;
        onSampleAck(&ack);
        return NResult { kNResultOK };
    }
    case kQVPSoundMessageTrainingAck: {
        if (m_state != 1)
            return NResult { kNResultOK };
        QVPSoundMessageTrainingAck ack;
        return ack.decode(&decoder);
    }
    case kQVPSoundMessageReinit:
        NLog(kModule, this, kNLogLevelDebug, "reinit from client");
        stopStreaming(false);
        sendServerFormats();
        return NResult { kNResultOK };
    default:
        NLog(kModule, this, kNLogLevelDebug, "unknown audio message %d!", int(type));
        return NResult { kNResultFail };
    }
}

NResult QVPSoundServer::sendMessage(MDataCoding* message)
{
    NResult result = m_sendBuffer->encode(message);
    if (result.failed())
        return result;
    (void)sendMessageData(m_sendBuffer->bytes(), m_sendBuffer->length());
    return result;
}

NResult QVPSoundServer::sendError(int32_t code, const char* text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text, string);
    QVPSoundMessageError error(code, string.get());
    return sendMessage(&error);
}

void QVPSoundServer::dropEncoder()
{
    m_audioEncoder = nullptr;
    m_codecName = nullptr;
}

bool QVPSoundServer::isEncoderAvailable(int32_t subType)
{
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    int32_t count = factory->implementationCount(NNameMatch::ByPointer, NAudioEncoder::kClassName);
    for (int32_t i = 0; i < count; ++i) {
        NSmartPtr<NObject> object;
        factory->createInstance(NNameMatch::ByPointer, NAudioEncoder::kClassName, i, object);
        NAudioEncoder* encoder = NCast<NAudioEncoder>(object.get());
        if (!encoder)
            continue;
        NSmartPtr<NArray> types;
        encoder->copyOutputTypes(types);
        uint64_t typeCount = types ? types->count() : 0;
        for (uint64_t j = 0; j < typeCount; ++j) {
            NMediaType* type = NCast<NMediaType>(types->objectAtIndexNoRetain(j));
            if (type && type->subType() == subType)
                return true;
        }
    }
    return false;
}

void QVPSoundServer::sendServerFormats()
{
    // No encoder of an earlier negotiation outlives a new offer.
    dropEncoder();
    m_pcmConverter = nullptr;

    NSmartPtr<QVPAudioInSplitter> splitter = m_splitterForTesting;
    if (!splitter)
        QVPAudioInSplitter::shared(splitter);
    NSmartPtr<QVPSplitterAudioIn> input;
    if (splitter)
        splitter->createInput(input);
    // The new input before the old one goes: a channel alone would
    // otherwise switch the output back and forth.
    m_audioIn = input.get();
    if (!m_audioIn) {
        NLog(kModule, this, kNLogLevelInfo, "problem initializing audio device, won't continue");
        m_serverFormats = nullptr;
        m_pipes = nullptr;
        (void)sendError(kNResultFail, "Failed to init sound device");
        return;
    }

    NSmartPtr<NArray> directTypes;
    m_audioIn->copyOutputTypes(directTypes);
    NLog(kModule, this, kNLogLevelDebug, "audio device direct outputs: %N", directTypes);
    NSmartPtr<NMutableArray> candidates;
    NSmartPtr<NMutableArray> candidatePipes;
    NSmartPtr<NMutableArray> convertedTypes;
    NSmartPtr<NMutableArray> convertedPipes;
    NMutableArray::create(candidates);
    NMutableArray::create(candidatePipes);
    NMutableArray::create(convertedTypes);
    NMutableArray::create(convertedPipes);
    NSmartPtr<NPCMConverter> converter = NMakeObject<NPCMConverter>();
    uint64_t directCount = directTypes ? directTypes->count() : 0;
    for (uint64_t i = 0; i < directCount; ++i) {
        NMediaType* direct = NCast<NMediaType>(directTypes->objectAtIndexNoRetain(i));
        if (!direct)
            continue;
        candidates->addObject(direct);
        candidatePipes->addObject(NMakeObject<QVPSoundPipeInfo>(direct, nullptr, nullptr).get());
        if (converter->setInputType(direct).failed())
            continue;
        NSmartPtr<NMutableArray> outputs;
        converter->copyOutputTypes(outputs);
        uint64_t outputCount = outputs ? outputs->count() : 0;
        for (uint64_t j = 0; j < outputCount; ++j) {
            NMediaType* converted = NCast<NMediaType>(outputs->objectAtIndexNoRetain(j));
            convertedTypes->addObject(converted);
            convertedPipes->addObject(NMakeObject<QVPSoundPipeInfo>(direct, converted, nullptr).get());
        }
    }
    candidates->addObjectsFromArray(convertedTypes);
    candidatePipes->addObjectsFromArray(convertedPipes);

    NSmartPtr<NMutableArray> offer;
    NSmartPtr<NMutableArray> pipes;
    NMutableArray::create(offer);
    NMutableArray::create(pipes);
    struct EncodedFamily {
        int32_t subType;
        int32_t rate;
    };
    const EncodedFamily families[] = { { kNMediaTypeMP4A, 44100 }, { kNMediaTypeOpus, 48000 } };
    for (const EncodedFamily& family : families) {
        if (!isEncoderAvailable(family.subType))
            continue;
        for (uint64_t i = 0; i < candidates->count(); ++i) {
            NMediaType* candidate = NCast<NMediaType>(candidates->objectAtIndexNoRetain(i));
            int32_t channels = candidate->intForKey(kNMediaTypeChannels);
            if (candidate->intForKey(kNMediaTypeSampleRate) != family.rate || (channels != 1 && channels != 2)
                || candidate->intForKey(kNMediaTypeDepthBits) != 16)
                continue;
            NSmartPtr<NMediaType> encoded;
            soundRetypedCopy(candidate, family.subType, encoded);
            if (!encoded)
                continue;
            QVPSoundPipeInfo* pipe = NCast<QVPSoundPipeInfo>(candidatePipes->objectAtIndexNoRetain(i));
            offer->addObject(encoded);
            pipes->addObject(
                NMakeObject<QVPSoundPipeInfo>(pipe->m_sourceType.get(), pipe->m_convertedType.get(), encoded.get())
                    .get());
        }
    }
    offer->addObjectsFromArray(candidates);
    pipes->addObjectsFromArray(candidatePipes);
    m_serverFormats = offer.get();
    m_pipes = pipes.get();
    NLog(kModule, this, kNLogLevelDebug, "Server formats: %N", m_serverFormats);

    const int64_t supported[] = { kQVPSoundMessageReinit };
    QVPSoundMessageServerFormats message(kSoundServerVersion, m_serverFormats.get(), supported, 1);
    (void)sendMessage(&message);
}

NResult QVPSoundServer::onClientFormats()
{
    NResult result { kNResultFail };
    uint64_t count = m_clientFormats ? m_clientFormats->count() : 0;
    bool understood = count > 0;
    for (uint64_t i = 0; i < count && understood; ++i)
        understood = soundArrayContainsEqual(m_serverFormats.get(), m_clientFormats->objectAtIndexNoRetain(i));
    if (count > 0 && !understood)
        NLog(kModule, this, kNLogLevelDebug,
            "malformed client formats, client specified format server does not understand");
    if (understood)
        result = initAudio();
    if (result.ok()) {
        m_state = 1;
        (void)m_audioIn->setState(1);
        return result;
    }
    (void)sendError(result.m_code, "Failed to start audio");
    return result;
}

NResult QVPSoundServer::setUpPipe(NMediaType* format, QVPSoundPipeInfo* pipe)
{
    dropEncoder();
    m_pcmConverter = nullptr;
    NResult result = m_audioIn->setOutputType(pipe->m_sourceType.get());
    if (result.failed())
        return result;
    if (pipe->m_convertedType) {
        NSmartPtr<NPCMConverter> converter = NMakeObject<NPCMConverter>();
        NLog(kModule, this, kNLogLevelDebug, "Using audio converter: %N to %N", pipe->m_sourceType,
            pipe->m_convertedType);
        result = converter->setInputType(pipe->m_sourceType.get());
        if (result.failed())
            return result;
        result = converter->setOutputType(pipe->m_convertedType.get());
        if (result.failed())
            return result;
        m_pcmConverter = converter;
    }
    if (!pipe->m_encodedType)
        return NResult { kNResultOK };

    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    int32_t count = factory->implementationCount(NNameMatch::ByPointer, NAudioEncoder::kClassName);
    for (int32_t i = 0; i < count && !m_audioEncoder; ++i) {
        NSmartPtr<NObject> object;
        factory->createInstance(NNameMatch::ByPointer, NAudioEncoder::kClassName, i, object);
        NAudioEncoder* encoder = NCast<NAudioEncoder>(object.get());
        if (!encoder || encoder->setOutputType(format).failed())
            continue;
        m_audioEncoder = encoder;
        NLog(kModule, this, kNLogLevelDebug, "found encoder %s for format %N", encoder->className(), format);
        int32_t subType = format->subType();
        if (subType == kNMediaTypeOpus || subType == kNMediaTypeMP4A)
            NString::withUTF8String(subType == kNMediaTypeOpus ? "opus" : "aac", m_codecName);
    }
    if (!m_audioEncoder) {
        NLog(kModule, this, kNLogLevelDebug, "encoder not found!");
        m_pcmConverter = nullptr;
        return NResult { kNResultFail };
    }
    NMediaType* input = pipe->m_convertedType ? pipe->m_convertedType.get() : pipe->m_sourceType.get();
    result = m_audioEncoder->setInputType(input);
    if (result.failed()) {
        dropEncoder();
        m_pcmConverter = nullptr;
    }
    return result;
}

NResult QVPSoundServer::initAudio()
{
    NLog(kModule, this, kNLogLevelDebug, "initializing audio server");
    m_formatIndex = 0;
    dropEncoder();
    m_pcmConverter = nullptr;
    if (!m_clientFormats || !m_audioIn)
        return NResult { kNResultFail };

    NResult result { kNResultFail };
    bool found = false;
    uint64_t formatCount = m_clientFormats->count();
    uint64_t pipeCount = m_pipes ? m_pipes->count() : 0;
    for (uint64_t i = 0; i < formatCount && !found; ++i) {
        NMediaType* format = NCast<NMediaType>(m_clientFormats->objectAtIndexNoRetain(i));
        NLog(kModule, this, kNLogLevelDebug, "Trying %N", format);
        for (uint64_t j = 0; j < pipeCount && !found; ++j) {
            QVPSoundPipeInfo* pipe = NCast<QVPSoundPipeInfo>(m_pipes->objectAtIndexNoRetain(j));
            if (!format || !pipe->offeredType()->isEqual(format))
                continue;
            result = setUpPipe(format, pipe);
            found = result.ok();
        }
        if (!found)
            ++m_formatIndex;
    }
    if (!found) {
        NLog(kModule, this, kNLogLevelDebug, "failed to init audio with client formats");
        NLog(kModule, this, kNLogLevelDebug, "%N", m_clientFormats);
        return result;
    }

    m_proxy = NMakeObject<QVPAudioInProxy>();
    m_audioIn->addSampleListener(m_proxy.get(), &QVPAudioInProxy::onSample);
    m_audioIn->addStatusListener(m_proxy.get(), &QVPAudioInProxy::onStatus);
    m_silenceStart = kSoundNoSilence;
    m_skippingSilence = false;
    m_lastAckTime = 0;
    m_lastAckBufferedTime = 0;
    NThread::create(NSelectorWithTarget::create(this, &QVPSoundServer::streamLoop), "QVPSoundServer", true, m_thread);
    if (!m_thread)
        return NResult { kNResultFail };
    m_thread->start();
    return result;
}

void QVPSoundServer::streamLoop()
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<QVPAudioInProxy> proxy = m_proxy;
    NResult result { kNResultOK };
    while (result.ok()) {
        // While the encoder or the link is slower than the sound, blocks are
        // always queued and the loop never waits: the viewer's messages and
        // the channel's stop, which wait for the mutex, get it between two
        // blocks. With none queued the thread is about to wait, and they get
        // it then, as before.
        if (proxy && proxy->queuedCount() > 0)
            m_mutex.letWaitersIn();
        if (NThread::isCurrentThreadCancelled() || !proxy) {
            result = NResult { kNResultCancelled };
            break;
        }
        NSmartPtr<NMediaSample> block;
        int32_t status = proxy->popSample(block);
        if (status < 0) {
            result = NResult { status };
            break;
        }
        if (!block) {
            proxy->waitForBlock(m_mutex, captureBytesForNextPacket());
            if (NThread::isCurrentThreadCancelled()) {
                result = NResult { kNResultCancelled };
                break;
            }
            status = proxy->popSample(block);
            if (status < 0) {
                result = NResult { status };
                break;
            }
        }
        // A packet adds to the connection's output: while that holds more
        // than its budget (a viewer that does not read), the thread waits,
        // and the capture queue drops its oldest blocks meanwhile.
        while (block && waitForOutputRoom(kOutputRoomWait).m_code == kNResultSocketInProgress) {
            if (NThread::isCurrentThreadCancelled())
                break;
        }
        if (NThread::isCurrentThreadCancelled()) {
            result = NResult { kNResultCancelled };
            break;
        }
        if (block) {
            result = processBlock(block);
            m_handledBlocks.fetch_add(1, std::memory_order_release);
        }
    }

    if (result.m_code == kNResultCancelled)
        return;
    if ((result.m_code == kNResultAudioSampleRateChanged || result.m_code == kNResultQVPSoundRestart)
        && m_clientVersion >= 2) {
        NLog(kModule, this, kNLogLevelDebug, "restarting sound");
        NMainRunLoop::shared()->perform(NSelectorWeak(this, &QVPSoundServer::restart), false);
        return;
    }
    NLog(kModule, this, kNLogLevelDebug, "telling client we can't play sound anymore");
    (void)sendError(result.m_code, "Audio processing error");
}

// The capture bytes worth waking the streaming thread for: what the
// encoder still lacks for its next packet, in the capture's format. The
// blocks before wait in the queue and are encoded with the one that
// completes the packet, which is sent as soon as before; the thread wakes
// about once per packet instead of once per block. 0 (any block) for PCM,
// for encoders that cannot tell and behind a rate conversion.
uint64_t QVPSoundServer::captureBytesForNextPacket()
{
    if (!m_audioEncoder)
        return 0;
    uint64_t needed = m_audioEncoder->inputBytesUntilOutput();
    if (needed && m_pcmConverter)
        needed = m_pcmConverter->inputBytesFor(needed);
    return needed;
}

void QVPSoundServer::appendHistory(double timeStamp, int64_t sendTime)
{
    if (historyLength() >= kMaxHistory)
        forgetOldestHistoryEntry();
    if (m_history.count >= 2 * kMaxHistory) {
        m_history.replace(0, m_historyStart, nullptr, 0);
        m_historyStart = 0;
    }
    m_history.append(HistoryEntry { timeStamp, sendTime });
}

void QVPSoundServer::forgetOldestHistoryEntry()
{
    if (++m_historyStart == m_history.count)
        clearHistory();
}

void QVPSoundServer::clearHistory()
{
    m_history.resize(0);
    m_historyStart = 0;
}

NResult QVPSoundServer::processBlock(NMediaSample* block)
{
    int64_t current = now();
    if (soundBlockIsSilent(block)) {
        if (m_silenceStart <= kSoundNoSilence)
            m_silenceStart = current;
        if (current - m_silenceStart >= kSoundSilenceSkip) {
            if (!m_skippingSilence) {
                NLog(kModule, this, kNLogLevelDebug, "silence skip begin");
                m_skippingSilence = true;
            }
            return NResult { kNResultOK };
        }
    } else {
        if (m_skippingSilence) {
            NLog(kModule, this, kNLogLevelDebug, "silence skip end");
            m_skippingSilence = false;
        }
        m_silenceStart = kSoundNoSilence;
    }

    if (m_lastAckTime > 0 && m_lastAckBufferedTime - (current - m_lastAckTime) >= kSoundViewerBufferLimit) {
        NLog(kModule, this, kNLogLevelDebug, "skipping sample buftime %f delay %f",
            double(m_lastAckBufferedTime) / 1000000.0, double(current - m_lastAckTime) / 1000000.0);
        return NResult { kNResultOK };
    }

    NSmartPtr<NMediaSample> input(block);
    if (m_pcmConverter) {
        NSmartPtr<NMediaSample> converted;
        m_pcmConverter->convert(block, converted);
        input = converted;
        if (!input)
            return NResult { kNResultOK };
    }

    NSmartPtr<NMediaSample> packet;
    int64_t encodeTime = 0;
    if (m_audioEncoder) {
        int64_t before = NTime::now();
        NResult put = m_audioEncoder->putSample(input.get(), 0);
        if (put.failed()) {
            NLog(kModule, this, kNLogLevelDebug, "encoder fail");
            return put;
        }
        encodeTime = NTime::now() - before;
        m_audioEncoder->pullSample(packet);
        if (!packet)
            return NResult { kNResultOK };
    } else {
        packet = input;
    }

    while (packet) {
        QVPSoundMessageSample message(m_formatIndex, packet.get(), encodeTime, m_codecName.get());
        NResult sent = sendMessage(&message);
        appendHistory(packet->timeStamp(), current);
        if (sent.failed())
            return sent;
        packet = nullptr;
        if (m_audioEncoder)
            m_audioEncoder->pullSample(packet);
    }
    return NResult { kNResultOK };
}

void QVPSoundServer::onSampleAck(QVPSoundMessageSampleAck* ack)
{
    while (historyLength() > 0) {
        const HistoryEntry& oldest = oldestHistoryEntry();
        if (oldest.timeStamp < ack->m_timeStamp) {
            NLog(kModule, this, kNLogLevelDebug, "MISSING ACK %f, removing from history", oldest.timeStamp);
            forgetOldestHistoryEntry();
            continue;
        }
        if (oldest.timeStamp == ack->m_timeStamp) {
            m_lastAckTime = now();
            m_lastAckBufferedTime = ack->m_bufferedTime;
            forgetOldestHistoryEntry();
            return;
        }
        NLog(kModule, this, kNLogLevelDebug, "ACK %f from the past, ignoring", ack->m_timeStamp);
        return;
    }
    NLog(kModule, this, kNLogLevelDebug, "ACK %f without history!", ack->m_timeStamp);
}

void QVPSoundServer::stopThread()
{
    NSmartPtr<NAudioIn> input = m_audioIn;
    NSmartPtr<QVPAudioInProxy> proxy = m_proxy;
    if (input) {
        (void)input->setState(0);
        if (proxy)
            input->removeListeners(proxy.get());
    }

    NSmartPtr<NThread> thread = m_thread;
    m_thread = nullptr;
    if (thread) {
        thread->cancel();
        if (proxy)
            proxy->wake();
        m_mutex.unlock();
        thread->join();
        m_mutex.lock();
    }

    // Handling that ran while the mutex was let go may have set up anew.
    if (m_proxy == proxy) {
        m_proxy = nullptr;
        clearHistory();
        m_state = 0;
    }
}

void QVPSoundServer::stopStreaming(bool closeOutput)
{
    NSmartPtr<NAudioIn> input = m_audioIn;
    if (closeOutput) {
        NSmartPtr<NOutputStream> stream = m_outputStream;
        m_outputStream = nullptr;
        setChannelStream(nullptr);
        if (stream)
            stream->close();
    }
    stopThread();
    // The input leaves the shared capture.
    if (m_audioIn == input)
        m_audioIn = nullptr;
}

void QVPSoundServer::restart()
{
    NMutexLocker locker(m_mutex);
    if (m_stopped)
        return;
    NLog(kModule, this, kNLogLevelDebug, "restarting");
    stopStreaming(false);
    sendServerFormats();
}

int32_t QVPSoundServer::state()
{
    NMutexLocker locker(m_mutex);
    return m_state;
}

int64_t QVPSoundServer::formatIndex()
{
    NMutexLocker locker(m_mutex);
    return m_formatIndex;
}

uint64_t QVPSoundServer::historyCount()
{
    NMutexLocker locker(m_mutex);
    return historyLength();
}

void QVPSoundServer::copyServerFormats(NSmartPtr<NArray>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_serverFormats;
}

void QVPSoundServer::copyCodecName(NSmartPtr<NString>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_codecName;
}

void QVPSoundServer::copyProxy(NSmartPtr<QVPAudioInProxy>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_proxy;
}

bool QVPSoundServer::hasAudioIn()
{
    NMutexLocker locker(m_mutex);
    return bool(m_audioIn);
}

bool QVPSoundServer::hasThread()
{
    NMutexLocker locker(m_mutex);
    return bool(m_thread);
}
