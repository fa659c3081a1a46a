#pragma once

#include "ZuShared/object/NObject.h"

// The object that stands for "no value" inside collections. One shared
// instance lives in the class factory's singleton cache.
class NNull : public NObject {
    N_CLASS(NNull, NObject)
public:
    // The shared instance, retained; null when the factory has none.
    static void sharedInstance(NSmartPtr<NNull>& out);

    // Equal only to itself; hashes to 0; describes as "NNull"; no copy.
    uint64_t hash() override { return 0; }
};
