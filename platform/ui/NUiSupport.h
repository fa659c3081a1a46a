#pragma once

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/text/NString.h"

// Small helpers the NUi classes share.

// The model lives on the main thread. A call from another thread is the
// caller's bug: logged (level 1) with the operation, and answered false.
bool NUiCheckMainThread(const char* operation);

// Stores a text, an empty one for null: the model's texts are never null.
inline void NUiSetText(NSmartPtr<NString>& slot, NString* text)
{
    if (text)
        slot = text;
    else
        NString::emptyString(slot);
}

// The snapshots of a list of model objects (windows, controls, rows,
// alerts, menu items), in order, as an array of dictionaries.
template<typename Container>
void NUiSnapshotArray(const Container& items, NSmartPtr<NMutableArray>& out)
{
    NMutableArray::create(out);
    for (const auto& item : items) {
        NSmartPtr<NMutableDictionary> entry;
        NMutableDictionary::create(entry);
        item->snapshot(entry);
        out->addObject(entry);
    }
}
