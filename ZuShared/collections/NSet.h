#pragma once

#include <cstdint>

#include "ZuShared/collections/NEnumerator.h"
#include "ZuShared/collections/NHashSet.h"
#include "ZuShared/object/NObject.h"

class NArray;
class NMutableArray;

// An unordered collection of distinct objects (by hash and isEqual), each
// retained. Members must not be null. Immutable; no lock: share it once
// built.
class NSet : public NObject {
    N_CLASS(NSet, NObject)
public:
    NSet();
    // Holds the members of another set.
    explicit NSet(NSet* other);
    ~NSet() override;

    static void withObject(NObject* object, NSmartPtr<NSet>& out);
    // From a list of object pointers or holders; later equal objects replace
    // earlier ones.
    template<typename Holder>
    static void withObjects(const Holder* objects, uint64_t count, NSmartPtr<NSet>& out);

    // A new mutable array of the members in walk order.
    virtual void allObjects(NSmartPtr<NMutableArray>& out);
    virtual uint64_t count();
    virtual void objectEnumerator(NSmartPtr<NEnumerator>& out);
    // The stored member equal to the object, retained, or null.
    virtual void member(NObject* object, NSmartPtr<NObject>& out);
    virtual bool containsObject(NObject* object);

    // The same count, and every member has an equal member in the other set.
    bool isEqual(NObject* other) override;
    // The members' hashes combined with the process's key, whatever their
    // order (NHashUnordered): equal sets hash alike whatever order they
    // were built in; 0 when empty.
    uint64_t hash() override;
    // "{s: a b }".
    void description(NSmartPtr<NString>& out) override;
    void copy(NSmartPtr<NObject>& out) override;
    void mutableCopy(NSmartPtr<NObject>& out) override;

    const NHashSet& hashSet() const { return m_set; }

protected:
    NHashSet m_set;
};

class NMutableSet : public NSet {
    N_CLASS(NMutableSet, NSet)
public:
    NMutableSet();
    explicit NMutableSet(NSet* other);
    ~NMutableSet() override;

    static void create(NSmartPtr<NMutableSet>& out);
    static void withObject(NObject* object, NSmartPtr<NMutableSet>& out);
    // The objects up to the first null.
    static void withObjects(NSmartPtr<NMutableSet>& out, NObject* first, ...);

    void addObject(NObject* object);
    void removeObject(NObject* object);
    void removeAllObjects();
    // Adds every member of the other set; null adds nothing.
    void unionSet(NSet* other);
    // Adds every element of the array; null adds nothing.
    void addObjectsFromArray(NArray* array);
};

// A walk over a set's members that keeps the set alive.
struct NSetIterator {
    explicit NSetIterator(NSet* set);

    // The next member, retained; null at the end and on every later call.
    void next(NSmartPtr<NObject>& out);

    NSmartPtr<NSet> m_set;
    NHashSet::Walk m_walk;
};

class NSetEnumerator : public NEnumerator {
    N_CLASS(NSetEnumerator, NEnumerator)
public:
    explicit NSetEnumerator(NSet* set);

    void nextObject(NSmartPtr<NObject>& out) override;

private:
    NSetIterator m_iterator;
};

template<typename Holder>
void NSet::withObjects(const Holder* objects, uint64_t count, NSmartPtr<NSet>& out)
{
    NSmartPtr<NSet> set = NMakeObject<NSet>();
    for (uint64_t i = 0; i < count; ++i)
        set->m_set.addObject(objects[i]);
    out = set;
}
