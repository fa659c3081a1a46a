#include "ZuShared/media/NCoreAudioEvents.h"

#include <algorithm>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "platform/audio/AudioSystem.h"

#define kModule "NCoreAudioEvents"

N_REGISTER_CLASS_NAME(NCoreAudioEvents);

NCoreAudioEvents::NCoreAudioEvents() = default;

NCoreAudioEvents::~NCoreAudioEvents() = default;

void NCoreAudioEvents::instance(NSmartPtr<NCoreAudioEvents>& out)
{
    NClassFactory::sharedInstanceOf(out);
}

void NCoreAudioEvents::addListener(uint32_t deviceID, uint32_t selector, NCoreAudioListener callback, void* context)
{
    NMutexLocker locker(m_mutex);
    for (Subscription& subscription : m_subscriptions) {
        if (subscription.deviceID == deviceID && subscription.selector == selector) {
            subscription.listeners.push_back({ callback, context });
            return;
        }
    }
    NSmartPtr<vmac::AudioSystem> system;
    vmac::AudioSystem::current(system);
    int32_t status = system ? system->deviceAddPropertyListener(deviceID, 0, true, selector, &dispatch, this)
                            : vmac::kAudioBadObjectError;
    if (status != vmac::kAudioNoError) {
        NLog(kModule, this, 3, "AudioDeviceAddPropertyListener() error %d.", status);
        return;
    }
    m_subscriptions.push_back({ deviceID, selector, { { callback, context } } });
}

void NCoreAudioEvents::removeListener(uint32_t deviceID, uint32_t selector, NCoreAudioListener callback,
    void* context)
{
    {
        NMutexLocker locker(m_mutex);
        auto subscription = std::find_if(m_subscriptions.begin(), m_subscriptions.end(),
            [&](const Subscription& s) { return s.deviceID == deviceID && s.selector == selector; });
        if (subscription == m_subscriptions.end())
            return;
        std::vector<Listener>& listeners = subscription->listeners;
        auto listener = std::find_if(listeners.begin(), listeners.end(),
            [&](const Listener& l) { return l.callback == callback && l.context == context; });
        if (listener == listeners.end())
            return;
        listeners.erase(listener);
        if (!listeners.empty())
            return;
        m_subscriptions.erase(subscription);
    }
    // Without the lock: the system's removal waits for a delivery under way,
    // which takes it (and finds the subscription gone). A listener added for
    // the pair meanwhile made a registration of its own.
    NSmartPtr<vmac::AudioSystem> system;
    vmac::AudioSystem::current(system);
    int32_t status = system ? system->deviceRemovePropertyListener(deviceID, 0, true, selector, &dispatch, this)
                            : vmac::kAudioBadObjectError;
    if (status != vmac::kAudioNoError)
        NLog(kModule, this, 3, "AudioDeviceRemovePropertyListener() error %d.", status);
}

int32_t NCoreAudioEvents::dispatch(uint32_t deviceID, uint32_t channel, bool isInput, uint32_t selector,
    void* context)
{
    auto* events = static_cast<NCoreAudioEvents*>(context);
    NMutexLocker locker(events->m_mutex);
    for (const Subscription& subscription : events->m_subscriptions) {
        if (subscription.deviceID != deviceID || subscription.selector != selector)
            continue;
        // A copy: a listener may add or remove listeners (the lock is
        // recursive).
        std::vector<Listener> listeners = subscription.listeners;
        for (const Listener& listener : listeners)
            listener.callback(deviceID, channel, isInput, selector, listener.context);
        break;
    }
    return 0;
}
