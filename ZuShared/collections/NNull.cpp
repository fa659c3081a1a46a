#include "ZuShared/collections/NNull.h"

#include <atomic>

#include "ZuShared/object/NClassFactory.h"

N_REGISTER_CLASS_NAME(NNull);

namespace {

std::atomic<NNull*> gNullAtHand { nullptr }; // retained

} // namespace

void NNull::sharedInstance(NSmartPtr<NNull>& out)
{
    if (NNull* atHand = gNullAtHand.load(std::memory_order_acquire)) {
        out = atHand;
        return;
    }
    NClassFactory::sharedInstanceOf(out);
    if (!out)
        return;
    NNull* expected = nullptr;
    out->retain();
    if (!gNullAtHand.compare_exchange_strong(expected, out.get(), std::memory_order_acq_rel))
        out->release();
}

void NNull::releaseSharedInstance()
{
    NReleaseObject(gNullAtHand.exchange(nullptr, std::memory_order_acq_rel));
}
