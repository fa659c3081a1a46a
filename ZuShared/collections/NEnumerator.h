#pragma once

#include "ZuShared/object/NObject.h"

class NString;

// Walks a collection one element at a time. Enumerators keep their
// collection retained for their whole life.
class NEnumerator : public NObject {
    N_CLASS(NEnumerator, NObject)
public:
    // The next element, retained, or null at the end.
    virtual void nextObject(NSmartPtr<NObject>& out) { out = nullptr; }

    // nextObject cast to NString: null at the end and for an element of
    // another class.
    void nextString(NSmartPtr<NString>& out);
};
