#include "tests/support/QVPStreamModule.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"

#define kModule "QVPStreamModule"

namespace {

constexpr uint64_t kStreamPiece = 64 << 10;

} // namespace

QVPStreamModule::QVPStreamModule() = default;

QVPStreamModule::~QVPStreamModule()
{
    m_stopping = true;
    if (m_thread.joinable())
        m_thread.join();
}

bool QVPStreamModule::acceptsChannel(int64_t channel, NData* name)
{
    static constexpr char kName[] = "STREAM";
    if (!name || name->length() != sizeof(kName) - 1 || std::memcmp(name->bytes(), kName, sizeof(kName) - 1) != 0)
        return false;
    setChannel(channel);
    return true;
}

NResult QVPStreamModule::handleMessage(const uint8_t* bytes, uint64_t length)
{
    if (length != 8 || m_thread.joinable())
        return NResult { kNResultInvalidArguments };
    uint64_t count = 0;
    for (int i = 7; i >= 0; --i)
        count = count << 8 | bytes[i];
    m_thread = std::thread([this, count] { send(count); });
    return NResult { kNResultOK };
}

void QVPStreamModule::send(uint64_t count)
{
    std::vector<uint8_t> piece(kStreamPiece);
    NMutexLocker locker(m_mutex);
    uint64_t sent = 0;
    while (sent < count && !m_stopping) {
        uint64_t length = count - sent < kStreamPiece ? count - sent : kStreamPiece;
        for (uint64_t i = 0; i < length; ++i)
            piece[i] = uint8_t(sent + i);
        if (sendMessageData(piece.data(), length).failed())
            break;
        sent += length;
    }
    NLog(kModule, this, kNLogLevelDebug, "sent %llu of %llu bytes", (unsigned long long)sent,
        (unsigned long long)count);
}

NResult QVPStreamModule::start(QVPChannelParams* params)
{
    NSmartPtr<NOutputStream> stream;
    channelOutputStream(params, stream);
    setChannelStream(stream, params);
    return NResult { stream ? kNResultOK : kNResultFail };
}

void QVPStreamModule::stop()
{
    m_stopping = true;
    NSmartPtr<NOutputStream> stream;
    channelStream(stream);
    // Ends a wait for room at once.
    if (stream)
        stream->close();
    setChannelStream(nullptr);
}

void QVPStreamModuleRegister()
{
    static std::once_flag once;
    std::call_once(once, [] {
        QVPServerModulesRegister();
        NSmartPtr<NClassFactory> factory;
        NClassFactory::instance(factory);
        factory->registerClass(QVPStreamModule::kClassName, kQVPServerModuleInterface,
            &NClassFactoryConstruct<QVPStreamModule>, 1);
    });
}
