#include "ZuShared/mac/NDeviceAudioSession.h"

#include "ZuShared/object/NClassFactory.h"

#define kModule "NDeviceAudioSession"

NDeviceAudioSession::NDeviceAudioSession() = default;

NDeviceAudioSession::~NDeviceAudioSession() = default;

void NDeviceAudioSession::create(NSmartPtr<NDeviceAudioSession>& out)
{
    NClassFactory::newInstanceOf(out);
    if (!out)
        out = NMakeObject<NDeviceAudioSession>();
}

int32_t NDeviceAudioSession::activate()
{
    return 0;
}
