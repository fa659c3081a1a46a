#include "ZuShared/collections/NNull.h"

#include <pthread.h>

#include "ZuShared/object/NClassFactory.h"

N_REGISTER_CLASS_NAME(NNull);

namespace {

// The instance at hand, retained; handed out retained under the lock, so
// that releaseSharedInstance (at termination, other threads possibly still
// asking) never frees it between a reader finding it and retaining it.
constinit pthread_mutex_t gNullLock = PTHREAD_MUTEX_INITIALIZER;
constinit NNull* gNullAtHand = nullptr;

} // namespace

void NNull::sharedInstance(NSmartPtr<NNull>& out)
{
    NSmartPtr<NNull> atHand;
    pthread_mutex_lock(&gNullLock);
    atHand = gNullAtHand;
    pthread_mutex_unlock(&gNullLock);
    if (atHand) {
        out = atHand;
        return;
    }
    NClassFactory::sharedInstanceOf(out);
    if (!out)
        return;
    pthread_mutex_lock(&gNullLock);
    if (!gNullAtHand) {
        out->retain();
        gNullAtHand = out.get();
    }
    pthread_mutex_unlock(&gNullLock);
}

void NNull::releaseSharedInstance()
{
    pthread_mutex_lock(&gNullLock);
    NNull* atHand = gNullAtHand;
    gNullAtHand = nullptr;
    pthread_mutex_unlock(&gNullLock);
    NReleaseObject(atHand);
}
