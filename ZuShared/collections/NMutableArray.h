#pragma once

#include "ZuShared/collections/NArray.h"

class NMutableArrayEnumerator;

// The growable array. Indexes must be in range. A null object is refused
// (logged, the array unchanged) by every operation that stores one.
// No lock: the owner guards it.
class NMutableArray : public NArray {
    N_CLASS(NMutableArray, NArray)
public:
    NMutableArray();
    ~NMutableArray() override;

    static void create(NSmartPtr<NMutableArray>& out);
    static void withObject(NObject* object, NSmartPtr<NMutableArray>& out);
    static void withArray(NArray* array, NSmartPtr<NMutableArray>& out);

    // A registered NMutableArrayEnumerator.
    void objectEnumerator(NSmartPtr<NEnumerator>& out) override;

    virtual void addObject(NObject* object);
    // Adds each element of the array as it was when the call began (an array
    // added to itself doubles once); null adds nothing.
    virtual void addObjectsFromArray(NArray* array);
    // index = count appends. Drops every enumerator registration first.
    virtual void insertObjectAtIndex(NObject* object, uint64_t index);
    virtual void removeObjectAtIndex(uint64_t index);
    // Removes every element equal to the object.
    virtual void removeObject(NObject* object);
    virtual void removeAllObjects();
    virtual void removeFirstObject();
    virtual void removeLastObject();
    virtual void removeObjectsInRange(uint64_t location, uint64_t length);
    // Replacing an element with itself is safe.
    virtual void replaceObjectAtIndex(uint64_t index, NObject* object);
    virtual void exchangeObjectAtIndex(uint64_t i, uint64_t j);
    // In-place quicksort, not stable; the function gets a null context.
    virtual void sortUsingFunction(NCompareFunction function);
    virtual void sortUsingComparator(NComparator* comparator);
    // Keeps the elements the predicate answers true for.
    virtual void filterUsingPredicate(NPredicate* predicate);

    // Registration of live enumerators (see NMutableArrayEnumerator).
    void registerEnumerator(NMutableArrayEnumerator* enumerator);
    void unregisterEnumerator(NMutableArrayEnumerator* enumerator);
    uint64_t registeredEnumeratorCount() const { return m_enumerators ? m_enumerators->count : 0; }

private:
    template<typename Compare>
    void quicksort(Compare compare);

    // Forgets every registration.
    void dropEnumerators();

    // Not retained; exact size on every change. Made with the first
    // registration: most arrays never have an enumerator, and a message may
    // hold a million of them.
    NGrowableArray<NMutableArrayEnumerator*>* m_enumerators = nullptr;
};
