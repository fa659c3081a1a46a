#include "protocol/QVPSoundSwitcher.h"

#include <cstring>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/media/NAudioDevices.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "QVPSoundSwitcher"

N_REGISTER_CLASS_NAME(QVPSoundSwitcher);

namespace {

constexpr const char* kSwitcherBuiltInSpeakerUID = "BuiltInSpeakerDevice";

bool switcherUIDIs(NString* uid, const char* text)
{
    return uid && std::strcmp(uid->utf8String(), text) == 0;
}

bool switcherIsBlackHoleUID(NString* uid)
{
    return switcherUIDIs(uid, "BlackHole_UID") || switcherUIDIs(uid, "BlackHole2ch_UID");
}

// The person's sound server's stand-in for what the session plays: its
// input is the monitor of the server's default output, and it is the
// default output already, so sound is captured without switching anything.
bool switcherIsSessionMonitorUID(NString* uid)
{
    return switcherUIDIs(uid, "SessionOutputMonitor_UID");
}

bool switcherIsLoopbackUID(NString* uid)
{
    return switcherIsBlackHoleUID(uid) || switcherUIDIs(uid, "SoundflowerEngine:0") || switcherIsSessionMonitorUID(uid);
}

bool switcherSameUID(NString* a, NString* b)
{
    if (!a || !b)
        return !a && !b;
    return a->isEqual(b);
}

// The device's UID when it has one that is a string.
void switcherCopyUID(NAudioDevice* device, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!device)
        return;
    NSmartPtr<NString> uid;
    device->copyUID(uid);
    out = NCast<NString>(uid.get());
}

} // namespace

QVPSoundSwitcher::QVPSoundSwitcher() = default;

QVPSoundSwitcher::~QVPSoundSwitcher() = default;

void QVPSoundSwitcher::shared(NSmartPtr<QVPSoundSwitcher>& out)
{
    NClassFactory::sharedInstanceOf(out);
}

NResult QVPSoundSwitcher::switchOn(NSmartPtr<NAudioDevice>& device)
{
    NMutexLocker locker(m_mutex);
    NResult result { kNResultOK };
    if (m_users == 0) {
        result = switchToLoopback();
        if (result.failed()) {
            NLog(kModule, this, kNLogLevelDebug, "failed to switch on");
            return result;
        }
    } else if (!m_loopbackDevice) {
        NLog(kModule, this, kNLogLevelDebug, "failed to switch on");
        return NResult { kNResultQVPSoundProcessorNotFound };
    }
    NLog(kModule, this, kNLogLevelDebug, "switched on");
    device = m_loopbackDevice;
    ++m_users;
    return result;
}

void QVPSoundSwitcher::switchOff()
{
    NMutexLocker locker(m_mutex);
    if (m_users <= 0) {
        // An unmatched switch-off must not make the next switch-on only count.
        NLog(kModule, this, kNLogLevelWarn, "switch off without users ignored");
        return;
    }
    if (--m_users == 0) {
        restore();
        NLog(kModule, this, kNLogLevelDebug, "switched off");
    }
}

void QVPSoundSwitcher::cancel()
{
    NMutexLocker locker(m_mutex);
    if (m_users <= 0)
        return;
    NLog(kModule, this, kNLogLevelInfo, "terminating with %lld users, restoring the output", (long long)m_users);
    m_users = 0;
    restore();
}

int64_t QVPSoundSwitcher::users()
{
    NMutexLocker locker(m_mutex);
    return m_users;
}

void QVPSoundSwitcher::setDevicesForTesting(NAudioDevices* devices, bool noService)
{
    NMutexLocker locker(m_mutex);
    m_devicesForTesting = devices;
    m_noServiceForTesting = noService;
}

void QVPSoundSwitcher::newDevices(NSmartPtr<NAudioDevices>& out)
{
    if (m_noServiceForTesting) {
        out = nullptr;
        return;
    }
    if (m_devicesForTesting) {
        out = m_devicesForTesting;
        return;
    }
    NAudioDevices::newInstance(out);
}

NResult QVPSoundSwitcher::switchToLoopback()
{
    NSmartPtr<NAudioDevices> service;
    newDevices(service);
    if (!service) {
        NLog(kModule, this, kNLogLevelDebug, "no audio devices");
        NLog(kModule, this, kNLogLevelDebug, "Sound processor is not found, sound is not enabled");
        return NResult { kNResultQVPSoundProcessorNotFound };
    }
    NSmartPtr<NArray> devices;
    service->copyDevices(devices);

    NSmartPtr<NAudioDevice> loopback;
    NSmartPtr<NString> loopbackUID;
    uint64_t count = devices ? devices->count() : 0;
    for (uint64_t i = 0; i < count; ++i) {
        NAudioDevice* device = NCast<NAudioDevice>(devices->objectAtIndexNoRetain(i));
        NSmartPtr<NString> uid;
        switcherCopyUID(device, uid);
        if (!uid)
            continue;
        NLog(kModule, this, kNLogLevelDebug, "Iterating device id %s", uid->utf8String());
        NSmartPtr<NString> description;
        device->description(description);
        NLog(kModule, this, kNLogLevelInfo, "%N", description);
        m_isBlackHole = switcherIsBlackHoleUID(uid);
        if (switcherIsLoopbackUID(uid) && device->hasInput() && device->hasOutput()) {
            loopback = device;
            loopbackUID = uid;
            break;
        }
    }
    if (!loopback) {
        NLog(kModule, this, kNLogLevelDebug, "Sound processor is not found, sound is not enabled");
        return NResult { kNResultQVPSoundProcessorNotFound };
    }

    NSmartPtr<NAudioDevices> defaults;
    newDevices(defaults);
    m_previousOutput = nullptr;
    if (defaults)
        defaults->copyDefaultOutputDevice(m_previousOutput);
    NSmartPtr<NString> previousDescription;
    if (m_previousOutput)
        m_previousOutput->description(previousDescription);
    NLog(kModule, this, kNLogLevelDebug, "Default input device now is: %s",
        previousDescription ? previousDescription->utf8String() : "(null)");

    const char* product = m_isBlackHole ? "BlackHole" : "SoundFlower";
    if (m_previousOutput) {
        NSmartPtr<NString> previousUID;
        switcherCopyUID(m_previousOutput, previousUID);
        if (switcherSameUID(previousUID, loopbackUID)) {
            NLog(kModule, this, kNLogLevelDebug, "Sound processor %s is already the default", product);
            m_loopbackDevice = loopback;
            m_previousOutput = nullptr;
            for (uint64_t i = 0; i < count; ++i) {
                NAudioDevice* device = NCast<NAudioDevice>(devices->objectAtIndexNoRetain(i));
                NSmartPtr<NString> uid;
                switcherCopyUID(device, uid);
                if (!uid)
                    continue;
                NLog(kModule, this, kNLogLevelDebug, "checking %N for the default audio...", uid);
                if (switcherUIDIs(uid, kSwitcherBuiltInSpeakerUID)) {
                    NLog(kModule, this, kNLogLevelDebug, "Found builtin speaker, selecting as default");
                    m_previousOutput = device;
                    break;
                }
            }
            return NResult { kNResultOK };
        }
    }

    NLog(kModule, this, kNLogLevelDebug, "Setting %s output as default", product);
    NResult result = loopback->setAsDefaultOutput();
    if (result.failed()) {
        NLog(kModule, this, kNLogLevelDebug, "failed to set %s as default output",
            m_isBlackHole ? "black hole" : "sound flower");
        return NResult { kNResultQVPSoundSwitchFailed };
    }
    m_loopbackDevice = loopback;
    return result;
}

void QVPSoundSwitcher::restore()
{
    if (!m_previousOutput)
        return;
    NLog(kModule, this, kNLogLevelDebug, "Setting back default audio device");
    (void)m_previousOutput->setAsDefaultOutput();
    m_previousOutput = nullptr;
    m_loopbackDevice = nullptr;
}
