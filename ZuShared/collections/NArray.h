#pragma once

#include <cstdint>
#include <initializer_list>

#include "ZuShared/collections/NRange.h"
#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"

class NData;
class NEnumerator;
class NMutableArray;
class NMutableString;
class NString;

// Orders two objects: negative when the first sorts before the second, 0 when
// equal, positive after.
using NComparator = NSelectorBase<int64_t(NObject*, NObject*)>;
using NPredicate = NSelectorBase<bool(NObject*)>;
typedef int64_t (*NCompareFunction)(NObject* a, NObject* b, void* context);

// Options of indexOfObjectInSortedRange.
enum : uint32_t {
    kNBinarySearchFirstEqual = 0x100,
    kNBinarySearchLastEqual = 0x200,
    kNBinarySearchInsertionIndex = 0x400,
};

// An ordered, immutable collection of retained objects (never null). Indexes,
// ranges and non-empty preconditions are the caller's: nothing is checked.
// No lock: share it once built.
class NArray : public NObject {
    N_CLASS(NArray, NObject)
public:
    NArray();
    ~NArray() override;

    static void newEmpty(NSmartPtr<NArray>& out);
    static void withObject(NObject* object, NSmartPtr<NArray>& out);
    // Any array's elements, read through its count and objectAtIndex.
    static void withArray(NArray* array, NSmartPtr<NArray>& out);
    // From a list of object pointers or holders, in order.
    template<typename Holder>
    static void withObjects(const Holder* objects, uint64_t count, NSmartPtr<NArray>& out);
    static void withObjects(std::initializer_list<NObject*> objects, NSmartPtr<NArray>& out)
    {
        withObjects(objects.begin(), objects.size(), out);
    }
    // The object's copy as an array; null when the copy is no array. The
    // object must not be null.
    static void copyOf(NObject* object, NSmartPtr<NArray>& out);
    static void mutableArrayCopy(NObject* object, NSmartPtr<NMutableArray>& out);

    virtual void objectEnumerator(NSmartPtr<NEnumerator>& out);
    virtual void objectAtIndex(uint64_t index, NSmartPtr<NObject>& out) { out = m_items.items[index]; }
    virtual NObject* objectAtIndexNoRetain(uint64_t index) { return m_items.items[index]; }
    virtual void firstObject(NSmartPtr<NObject>& out) { out = m_items.items[0]; }
    virtual void lastObject(NSmartPtr<NObject>& out) { out = m_items.items[m_items.count - 1]; }
    virtual uint64_t count() { return m_items.count; }
    // The first index whose element isEqual the object, else NNotFound.
    virtual uint64_t indexOfObject(NObject* object);
    // The same over location .. location + length - 1; length 0 finds nothing.
    virtual uint64_t indexOfObjectInRange(NObject* object, uint64_t location, uint64_t length);
    virtual bool containsObject(NObject* object) { return indexOfObject(object) != NNotFound; }
    // A new mutable string of the elements' descriptions with the separator
    // between neighbours; empty for an empty array.
    virtual void componentsJoinedByString(NString* separator, NSmartPtr<NMutableString>& out);
    // Binary search with the comparator called as (element, object); see the
    // kNBinarySearch options. No option bit: NNotFound without a search.
    virtual uint64_t indexOfObjectInSortedRange(NObject* object, uint64_t location, uint64_t length,
        uint32_t options, NComparator* comparator);
    // True when every neighbour pair compares below 1.
    virtual bool isSortedUsingComparator(NComparator* comparator);
    // Stops at the first false answer; an empty array passes.
    virtual bool allObjectsPass(NPredicate* predicate);

    // The first element cast to NString or NData; the array must not be empty.
    void firstString(NSmartPtr<NString>& out);
    void firstData(NSmartPtr<NData>& out);
    // The first element of a possibly null or empty array when it is a string.
    static void firstString(NArray* array, NSmartPtr<NString>& out);

    bool isEqual(NObject* other) override;
    // The elements' hashes combined in order with the process's key
    // (NHashOrdered); 0 when empty.
    uint64_t hash() override;
    // "[" then the elements' descriptions joined by ", ", then "]".
    void description(NSmartPtr<NString>& out) override;
    void copy(NSmartPtr<NObject>& out) override;
    void mutableCopy(NSmartPtr<NObject>& out) override;

    // The JSON reader fills the collections it makes directly.
    friend class NJSON;

protected:
    // Appends without any virtual call; for construction.
    void appendRetained(NObject* object)
    {
        object->retain();
        m_items.append(object);
    }
    void releaseAll();

    NGrowableArray<NObject*> m_items {};
};

template<typename Holder>
void NArray::withObjects(const Holder* objects, uint64_t count, NSmartPtr<NArray>& out)
{
    NSmartPtr<NArray> array = NMakeObject<NArray>();
    array->m_items.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
        NObject* object = objects[i];
        object->retain();
        array->m_items.items[i] = object;
    }
    out = array;
}
