#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NData;

// Told when the indexing of an offered clipboard has ended (the clipboard
// server). Called once per indexing, on the indexing thread, without the
// indexer's lock held.
class MQVClipboardStateAlert : public MObject {
    N_INTERFACE(MQVClipboardStateAlert, MObject)
public:
    // The index as a binary property list and 0; or null and -1 (nothing
    // indexable, or the list could not be written), -3 (cancelled) or -5 (the
    // clipboard offered no files).
    virtual void indexingFinished(NData* index, int32_t result) = 0;
};
