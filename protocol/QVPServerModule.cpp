#include "protocol/QVPServerModule.h"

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

QVPServerModule::~QVPServerModule() = default;

NResult QVPServerModule::onChannelData(int64_t, const uint8_t* bytes, uint64_t length)
{
    NMutexLocker locker(m_mutex);
    if (m_framingLost)
        return NResult { kNResultOK };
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
        if (!waitForRoomBeforeMessage(locker))
            return NResult { kNResultOK };
        const uint8_t* message = reader.m_data + reader.m_position;
        reader.m_position += uint64_t(messageLength);
        NResult handled = handleMessage(message, uint64_t(messageLength));
        if (handled.m_code < 0) {
            // The message is consumed: left in place it would be handed
            // over again with every later piece of data.
            NLog(kModule, this, kNLogLevelWarn, "decoding message failed");
            NSmartPtr<NString> detail;
            NString::withUTF8String(kQVPServerModuleDecodingFailed, detail);
            reportFailure(handled.m_code, detail);
        }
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

bool QVPServerModule::waitForRoomBeforeMessage(NMutexLocker& locker)
{
    NSmartPtr<QVPOutputBudget> budget = m_outputBudget;
    NSmartPtr<NOutputStream> stream = m_channelStream;
    int32_t priority = moduleOutputPriority(stream.get());
    if (!budget || !budget->isOver(priority))
        return true;
    NLog(kModule, this, kNLogLevelDebug, "%s: a message waits for the connection's output to drain (%llu bytes, budget %llu)",
        className(), (unsigned long long)budget->held(), (unsigned long long)budget->limit());
    // Only this (the reader's) thread changes the receive buffer and the
    // bytes being framed, so they stay as they are meanwhile.
    locker.unlock();
    bool open = true;
    while (budget->isOver(priority)) {
        if (stream && stream->isClosed()) {
            open = false;
            break;
        }
        // What the viewer sends meanwhile is read aside: it is heard.
        QVPTransportSrc::readAsideWhileHeld();
        if (budget->waitForRoom(kOutputRoomSlice, priority).m_code == kNResultCancelled) {
            open = false;
            break;
        }
    }
    locker.relock();
    // The connection's output is gone: nothing the rest would ask for can
    // be answered, and the connection is ending.
    if (!open) {
        NLog(kModule, this, kNLogLevelDebug, "channel output closed while a message waited for room");
        m_receiveBuffer->setLength(0);
    }
    return open;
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

void QVPServerModule::setChannelStream(NOutputStream* stream)
{
    NSmartPtr<QVPOutputBudget> budget;
    if (MOutputStreamBufferInfo* info = NCast<MOutputStreamBufferInfo>(stream))
        info->outputBudget(budget);
    NMutexLocker locker(m_mutex);
    m_channelStream = stream;
    m_outputBudget = budget;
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
