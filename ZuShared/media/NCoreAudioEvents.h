#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"

// A device-property listener: (device, channel, is input, selector,
// context); the answer is ignored.
using NCoreAudioListener = int32_t (*)(uint32_t deviceID, uint32_t channel, bool isInput, uint32_t selector,
    void* context);

// Fans the sound system's device-property notifications out to any number of
// listeners: one system registration per (device, selector), made with the
// first listener and removed with the last. Listeners run on the system's
// notification thread with the multiplexer's lock held, so a listener must
// not wait for a thread that is about to add or remove a listener; once
// removeListener has returned, the listener is not running and will not
// run again.
class NCoreAudioEvents : public NObject {
    N_CLASS(NCoreAudioEvents, NObject)
public:
    NCoreAudioEvents();
    // Frees the table without removing system registrations: every client
    // removes its listeners before it goes.
    ~NCoreAudioEvents() override;

    // The class factory's shared instance, made on first use.
    static void instance(NSmartPtr<NCoreAudioEvents>& out);

    // The same pair may be added twice (and is then called twice).
    void addListener(uint32_t deviceID, uint32_t selector, NCoreAudioListener callback, void* context);
    // Removes the first equal pair; nothing when there is none.
    void removeListener(uint32_t deviceID, uint32_t selector, NCoreAudioListener callback, void* context);

private:
    struct Listener {
        NCoreAudioListener callback;
        void* context;
    };
    struct Subscription {
        uint32_t deviceID;
        uint32_t selector;
        std::vector<Listener> listeners;
    };

    static int32_t dispatch(uint32_t deviceID, uint32_t channel, bool isInput, uint32_t selector, void* context);

    NMutexInlineRec m_mutex;
    std::vector<Subscription> m_subscriptions;
};
