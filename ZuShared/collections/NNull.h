#pragma once

#include "ZuShared/object/NObject.h"

// The object that stands for "no value" inside collections. One shared
// instance lives in the class factory's singleton cache.
class NNull : public NObject {
    N_CLASS(NNull, NObject)
public:
    // The shared instance, retained; null when the factory has none. Kept
    // at hand after the first call (readers of every format ask for it per
    // null value) until the factory is terminated.
    static void sharedInstance(NSmartPtr<NNull>& out);
    // Lets go of the instance kept at hand; the class factory calls it when
    // it terminates.
    static void releaseSharedInstance();

    // Equal only to itself; hashes to 0; describes as "NNull"; no copy.
    uint64_t hash() override { return 0; }
};
