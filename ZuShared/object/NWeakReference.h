#pragma once

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"

// A reference that does not keep its object alive: the one anchor an object
// gets on first asking (NObject::weakReference), shared by everybody who
// holds the object weakly. The object's destructor cuts the anchor, so a
// holder finds out that the object is gone instead of reaching freed memory.
//
// Any thread may ask and the object may die on any thread. retainObject
// takes a reference only while some other reference is still held, under
// the anchor's lock, which the dying object's destructor also takes: an
// object whose count has reached zero is never revived, and its memory stays
// valid until the destructor has cut the anchor.
class NWeakReference : public NObject {
    N_CLASS(NWeakReference, NObject)
public:
    ~NWeakReference() override;

    // The object retained, or null once it has been released for good.
    NObject* retainObject();
    void get(NSmartPtr<NObject>& out);
    // False once the object's count has reached zero.
    bool isAlive();
    // The address the reference was made for, for comparisons only.
    const void* identity() const { return m_identity; }

private:
    friend class NObject;
    explicit NWeakReference(NObject* object);
    void objectGone();

    NMutexInlineRec m_mutex;
    NObject* m_object; // not retained; null once gone
    const void* const m_identity;
};
