#include "tests/support/QVPEchoModule.h"

#include <cstring>
#include <mutex>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "protocol/QVPChannelMessage.h"

#define kModule "QVPEchoModule"

QVPEchoModule::QVPEchoModule() = default;
QVPEchoModule::~QVPEchoModule() = default;

bool QVPEchoModule::acceptsChannel(int64_t channel, NData* name)
{
    static constexpr char kName[] = "ECHO";
    if (!name || name->length() != sizeof(kName) - 1 || std::memcmp(name->bytes(), kName, sizeof(kName) - 1) != 0)
        return false;
    setChannel(channel);
    return true;
}

NResult QVPEchoModule::handleMessage(const uint8_t* bytes, uint64_t length)
{
    NBinaryDecoder decoder;
    uint8_t type = 0;
    NResult opened = QVPChannelMessageOpen(decoder, bytes, length, type);
    if (opened.failed())
        return opened;
    NLog(kModule, this, kNLogLevelDebug, "echoing message of type %d, %llu bytes", int(type),
        (unsigned long long)length);
    return sendMessageData(bytes, length);
}

NResult QVPEchoModule::start(QVPChannelParams* params)
{
    NSmartPtr<NOutputStream> stream;
    channelOutputStream(params, stream);
    setChannelStream(stream, params);
    return NResult { stream ? kNResultOK : kNResultFail };
}

void QVPEchoModule::stop()
{
    setChannelStream(nullptr);
}

void QVPEchoModuleRegister()
{
    static std::once_flag once;
    std::call_once(once, [] {
        QVPServerModulesRegister();
        NSmartPtr<NClassFactory> factory;
        NClassFactory::instance(factory);
        factory->registerClass(QVPEchoModule::kClassName, kQVPServerModuleInterface,
            &NClassFactoryConstruct<QVPEchoModule>, 1);
    });
}
