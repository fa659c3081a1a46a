#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

// An audio session of the device. No platform here has one: create()
// answers a plain session whose operation does nothing.
class NDeviceAudioSession : public NObject {
    N_CLASS(NDeviceAudioSession, NObject)
public:
    NDeviceAudioSession();
    ~NDeviceAudioSession() override;

    // The first implementation registered as "NDeviceAudioSession", else a
    // plain session; retained.
    static void create(NSmartPtr<NDeviceAudioSession>& out);

    // Makes the session active; 0.
    virtual int32_t activate();
};
