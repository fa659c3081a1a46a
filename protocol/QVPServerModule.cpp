#include "protocol/QVPServerModule.h"

#include <algorithm>
#include <mutex>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/stream/NVarint.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NRunLoop.h"
#include "protocol/QVPConnectionAllowance.h"
#include "protocol/QVPInputServer.h"
#include "protocol/QVPServerParams.h"
#include "protocol/QVPSoundServer.h"
#include "protocol/QVPVideoServer.h"
#include "transport/MMultichannelDest.h"
#include "transport/MOutputStreamBufferInfo.h"
#include "transport/MStreamPriority.h"
#include "transport/QVPOutputBudget.h"
#include "transport/QVPTransportDest.h"
#include "transport/QVPTransportSrc.h"

#define kModule "QVPServerModule"

namespace {

// A message waiting for room looks at its channel's stream this often.
constexpr double kOutputRoomSlice = 0.25;
// What a message held back costs beyond its bytes (its holder), so that a
// flood of empty messages is bounded too.
constexpr uint64_t kHeldMessageOverhead = 64;

// The priority of what goes to `stream`: the connection sends the data of
// high-priority channels first, and the budget holds their producers only
// behind data of their own kind.
int32_t moduleOutputPriority(NOutputStream* stream)
{
    MStreamPriority* prioritized = NCast<MStreamPriority>(stream);
    return prioritized ? prioritized->priority() : kNStreamPriorityDefault;
}

} // namespace

QVPChannelParams::QVPChannelParams(QVPServerParams* params, int64_t channel, QVPTransportSrc* transportSrc,
    QVPTransportDest* transportDest, NRunLoop* runLoop, QVPConnectionAllowance* allowance)
    : m_params(params)
    , m_channel(channel)
    , m_transportSrc(transportSrc)
    , m_transportDest(transportDest)
    , m_runLoop(runLoop)
    , m_allowance(allowance)
{
}

QVPChannelParams::~QVPChannelParams() = default;

QVPServerModule::QVPServerModule()
{
    NMutableData::create(m_receiveBuffer);
}

QVPServerModule::~QVPServerModule()
{
    dropHeld();
}

NResult QVPServerModule::onChannelData(int64_t, const uint8_t* bytes, uint64_t length)
{
    NMutexLocker locker(m_mutex);
    if (m_framingLost)
        return NResult { kNResultOK };
    // What was held back comes first, as far as the output has room.
    serveHeld();
    // Whole messages of a piece that nothing waits in front of are handled
    // where they lie; only an unfinished message is kept for the next piece.
    bool buffered = m_receiveBuffer->length() > 0;
    if (buffered) {
        m_receiveBuffer->appendBytes(bytes, length);
        bytes = m_receiveBuffer->bytes();
        length = m_receiveBuffer->length();
    }
    NByteReader reader { bytes, length, 0 };
    while (reader.m_position < reader.m_length) {
        uint64_t start = reader.m_position;
        int64_t messageLength = 0;
        NResult read = reader.readVarint(&messageLength);
        if (read.m_code == kNResultInsufficientData) {
            reader.m_position = start;
            break;
        }
        if (read.failed()) {
            NLog(kModule, this, kNLogLevelWarn, "read varint failed");
            reportFramingFailure(read.m_code);
            return NResult { kNResultOK };
        }
        if (messageLength < 0 || messageLength > kQVPServerModuleMaxMessageLength) {
            NLog(kModule, this, kNLogLevelWarn, "message length %lld out of range", (long long)messageLength);
            reportFramingFailure(kNResultFail);
            return NResult { kNResultOK };
        }
        if (reader.m_length - reader.m_position < uint64_t(messageLength)) {
            reader.m_position = start;
            break;
        }
        const uint8_t* message = reader.m_data + reader.m_position;
        reader.m_position += uint64_t(messageLength);
        // The message is consumed, handled or held: left in place it would
        // be handed over again with every later piece of data.
        if (!serveMessage(locker, message, uint64_t(messageLength)))
            return NResult { kNResultOK };
        // A handler may have stopped the module; what is left goes with it.
        if (m_framingLost)
            return NResult { kNResultOK };
    }
    if (buffered)
        m_receiveBuffer->deleteBytesInRange(0, reader.m_position);
    else if (reader.m_position < length)
        m_receiveBuffer->appendBytes(bytes + reader.m_position, length - reader.m_position);
    return NResult { kNResultOK };
}

void QVPServerModule::onTurn()
{
    NSmartPtr<QVPServerModule> protectedThis(this);
    NMutexLocker locker(m_mutex);
    if (!m_framingLost)
        serveHeld();
}

QVPMessageTurn QVPServerModule::messageTurn(const uint8_t*, uint64_t)
{
    return QVPMessageTurn::InTurn;
}

bool QVPServerModule::holdsMessage(const std::function<bool(const uint8_t*, uint64_t)>& match)
{
    for (const NSmartPtr<NMutableData>& held : m_held) {
        if (match(held->bytes(), held->length()))
            return true;
    }
    return false;
}

bool QVPServerModule::outputIsOver()
{
    return m_outputBudget && m_outputBudget->isOver(moduleOutputPriority(m_channelStream.get()));
}

void QVPServerModule::handleOne(const uint8_t* bytes, uint64_t length)
{
    NResult handled = handleMessage(bytes, length);
    if (handled.m_code >= 0)
        return;
    NLog(kModule, this, kNLogLevelWarn, "decoding message failed");
    NSmartPtr<NString> detail;
    NString::withUTF8String(kQVPServerModuleDecodingFailed, detail);
    reportFailure(handled.m_code, detail);
}

bool QVPServerModule::serveMessage(NMutexLocker& locker, const uint8_t* bytes, uint64_t length)
{
    if (messageTurn(bytes, length) == QVPMessageTurn::AtOnce) {
        // Its answer, if any, counts among those made at once (the reader
        // marks its dispatch).
        handleOne(bytes, length);
        return true;
    }
    if (m_held.empty() && !outputIsOver()) {
        QVPOutputBudget::AnswerScope inTurn(false);
        handleOne(bytes, length);
        return true;
    }
    if (hold(bytes, length))
        return true;
    return waitToServe(locker, bytes, length);
}

bool QVPServerModule::hold(const uint8_t* bytes, uint64_t length)
{
    if (!m_turnSource || !m_heldAllowance)
        return false;
    uint64_t cost = length + kHeldMessageOverhead;
    // One message larger than the whole bound is held on its own rather
    // than never.
    if (!m_heldAllowance->take(QVPConnectionAllowance::Kind::HeldRequestBytes, cost, true))
        return false;
    NSmartPtr<NMutableData> copy;
    NMutableData::withCapacity(length, copy);
    copy->appendBytes(bytes, length);
    m_held.push_back(copy);
    m_heldCharged += cost;
    if (!m_holdLogged && m_outputBudget) {
        m_holdLogged = true;
        NLog(kModule, this, kNLogLevelDebug, "%s: requests wait for the connection's output to drain (%llu bytes, budget %llu)",
            className(), (unsigned long long)m_outputBudget->held(), (unsigned long long)m_outputBudget->limit());
    }
    m_turnSource->askForTurn(this);
    return true;
}

bool QVPServerModule::waitToServe(NMutexLocker& locker, const uint8_t* bytes, uint64_t length)
{
    // Said once until what the channel holds has been served.
    if (!m_waitLogged) {
        m_waitLogged = true;
        NLog(kModule, this, kNLogLevelDebug, "%s: %llu bytes of requests held back; the next waits for the output to drain",
            className(),
            (unsigned long long)(m_heldAllowance ? m_heldAllowance->held(QVPConnectionAllowance::Kind::HeldRequestBytes) : 0));
    }
    // Only this (the reader's) thread changes the receive buffer and the
    // bytes being framed, so they stay as they are meanwhile.
    for (;;) {
        serveHeld();
        NSmartPtr<QVPOutputBudget> budget = m_outputBudget;
        NSmartPtr<NOutputStream> stream = m_channelStream;
        if (m_framingLost || !stream || stream->isClosed())
            break;
        if (m_held.empty() && !outputIsOver()) {
            QVPOutputBudget::AnswerScope inTurn(false);
            handleOne(bytes, length);
            return true;
        }
        if (!m_held.empty() && hold(bytes, length))
            return true;
        int32_t priority = moduleOutputPriority(stream.get());
        locker.unlock();
        // What the viewer sends meanwhile is read aside: it is heard.
        QVPTransportSrc::readAsideWhileHeld();
        bool closed = budget && budget->waitForRoom(kOutputRoomSlice, priority).m_code == kNResultCancelled;
        locker.relock();
        if (closed)
            break;
    }
    // The connection's output is gone: nothing the rest would ask for can
    // be answered, and the connection is ending.
    NLog(kModule, this, kNLogLevelDebug, "channel output closed while a message waited for room");
    dropHeld();
    m_receiveBuffer->setLength(0);
    return false;
}

void QVPServerModule::serveHeld()
{
    while (!m_held.empty() && !m_framingLost) {
        if (m_channelStream && m_channelStream->isClosed()) {
            dropHeld();
            return;
        }
        if (outputIsOver()) {
            if (m_turnSource)
                m_turnSource->askForTurn(this);
            return;
        }
        NSmartPtr<NMutableData> message = m_held.front();
        m_held.pop_front();
        uint64_t cost = message->length() + kHeldMessageOverhead;
        m_heldCharged -= std::min(m_heldCharged, cost);
        if (m_heldAllowance)
            m_heldAllowance->give(QVPConnectionAllowance::Kind::HeldRequestBytes, cost);
        QVPOutputBudget::AnswerScope inTurn(false);
        handleOne(message->bytes(), message->length());
    }
    if (m_held.empty())
        m_holdLogged = m_waitLogged = false;
}

void QVPServerModule::dropHeld()
{
    if (m_heldAllowance && m_heldCharged)
        m_heldAllowance->give(QVPConnectionAllowance::Kind::HeldRequestBytes, m_heldCharged);
    m_heldCharged = 0;
    m_held.clear();
    m_holdLogged = m_waitLogged = false;
}

NResult QVPServerModule::waitForOutputRoom(double seconds)
{
    NSmartPtr<QVPOutputBudget> budget = m_outputBudget;
    NSmartPtr<NOutputStream> stream = m_channelStream;
    if (stream && stream->isClosed())
        return NResult { kNResultCancelled };
    int32_t priority = moduleOutputPriority(stream.get());
    if (!budget || !budget->isOver(priority)) {
        m_outputWaiting = false;
        return NResult { kNResultOK };
    }
    if (!m_outputWaiting) {
        m_outputWaiting = true;
        NLog(kModule, this, kNLogLevelDebug, "%s waits for the connection's output to drain (%llu bytes, budget %llu)",
            className(), (unsigned long long)budget->held(), (unsigned long long)budget->limit());
    }
    m_mutex.unlock();
    NResult waited = budget->waitForRoom(seconds, priority);
    m_mutex.lock();
    if (stream && stream->isClosed())
        return NResult { kNResultCancelled };
    if (waited.ok())
        m_outputWaiting = false;
    return waited;
}

void QVPServerModule::reportFramingFailure(int32_t code)
{
    NLog(kModule, this, kNLogLevelWarn, "decoding message failed");
    m_framingLost = true;
    m_receiveBuffer->setLength(0);
    NSmartPtr<NString> detail;
    NString::withUTF8String(kQVPServerModuleDecodingFailed, detail);
    reportFailure(code, detail, true);
}

NResult QVPServerModule::handleMessage(const uint8_t*, uint64_t)
{
    return NResult { kNResultNotImplemented };
}

NResult QVPServerModule::sendMessageData(const uint8_t* bytes, uint64_t length)
{
    NMutexLocker locker(m_mutex);
    if (!m_channelStream)
        return NResult { kNResultFail };
    uint8_t prefix[kNVarintMaxLength];
    size_t prefixLength = NVarintEncode(int64_t(length), prefix);
    NResult written = m_channelStream->write(prefix, prefixLength);
    if (written.failed())
        return written;
    if (length == 0)
        return written;
    return m_channelStream->write(bytes, length);
}

void QVPServerModule::reportFailure(int32_t code, NString* detail, bool framingLost)
{
    NMutexLocker locker(m_mutex);
    m_failureListeners.invoke(this, code, detail, framingLost);
}

int64_t QVPServerModule::channel()
{
    NMutexLocker locker(m_mutex);
    return m_channel;
}

bool QVPServerModule::framingLost()
{
    NMutexLocker locker(m_mutex);
    return m_framingLost;
}

void QVPServerModule::channelStream(NSmartPtr<NOutputStream>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_channelStream;
}

void QVPServerModule::setChannelStream(NOutputStream* stream, QVPChannelParams* params)
{
    NSmartPtr<QVPOutputBudget> budget;
    if (MOutputStreamBufferInfo* info = NCast<MOutputStreamBufferInfo>(stream))
        info->outputBudget(budget);
    NMutexLocker locker(m_mutex);
    if (!stream)
        dropHeld();
    m_channelStream = stream;
    m_outputBudget = budget;
    if (!params)
        return;
    m_turnSource = params->m_transportSrc;
    connectionAllowance(params, m_heldAllowance);
}

void QVPServerModule::setChannel(int64_t channel)
{
    NMutexLocker locker(m_mutex);
    m_channel = channel;
}

void QVPServerModule::channelOutputStream(QVPChannelParams* params, NSmartPtr<NOutputStream>& out)
{
    out = nullptr;
    if (!params || !params->m_transportDest)
        return;
    NSmartPtr<MMultichannelDest> destination;
    params->m_transportDest->multichannelDest(destination);
    if (destination)
        destination->channelOutputStream(params->m_channel, out);
}

void QVPServerModule::connectionAllowance(QVPChannelParams* params, NSmartPtr<QVPConnectionAllowance>& out)
{
    out = params ? params->m_allowance.get() : nullptr;
    if (!out)
        out = NMakeObject<QVPConnectionAllowance>();
}

void QVPServerModuleRegisterNamed(NClassFactory* factory, const char* className)
{
    NClassFactoryCreator creator = factory->creatorForName(NNameMatch::ByContent, className);
    if (!creator) {
        NLog(kModule, nullptr, kNLogLevelDebug, "no channel module %s in this program", className);
        return;
    }
    factory->registerClass(className, kQVPServerModuleInterface, creator, 1);
}

void QVPServerModulesRegister()
{
    static std::once_flag once;
    std::call_once(once, [] {
        NSmartPtr<NClassFactory> factory;
        NClassFactory::instance(factory);
        (void)factory;
        // Each channel module adds its line here, in this order: clipboard,
        // input, sound, video, file.
        QVPServerModuleRegisterNamed(factory, "QVPClipboardServer");
        factory->registerClass(QVPInputServer::kClassName, kQVPServerModuleInterface, &NClassFactoryConstruct<QVPInputServer>, 1);
        factory->registerClass(QVPSoundServer::kClassName, kQVPServerModuleInterface,
            &NClassFactoryConstruct<QVPSoundServer>, 1);
        factory->registerClass(QVPVideoServer::kClassName, kQVPServerModuleInterface,
            &NClassFactoryConstruct<QVPVideoServer>, 1);
        QVPServerModuleRegisterNamed(factory, "QVPFileServer");
    });
}
