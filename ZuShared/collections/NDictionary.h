#pragma once

#include <cstdint>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NHashTable.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/text/NString.h"

class NEnumerator;

// Maps key objects to value objects; keys are compared by their own hash and
// isEqual (in practice NString and NNumber keys). Argument order is value
// first, key second wherever both are taken. Keys must not be null. The walk
// order (allKeys, enumerators, copies, description, property lists) is fixed
// by the keys' hashes, the insertion history and the process's bucket key
// (NHashChains.h): the same throughout a run, not from one run to the next.
//
// A value stored as null (setObjectForKey with null) counts, answers null,
// describes as "(null)", is skipped by walks over values (an array holds no
// null) and compares equal only to another null.
//
// No lock: guarded by the owner or handed over once built; it must not change
// while a walk over it is under way.
class NDictionary : public NObject {
    N_CLASS(NDictionary, NObject)
public:
    NDictionary();
    // A new table holding the other dictionary's pairs (retained again).
    explicit NDictionary(NDictionary* other);
    ~NDictionary() override;

    static void withObjectForKey(NObject* object, NObject* key, NSmartPtr<NDictionary>& out);
    static void withObjectsAndKeys2(NObject* value1, NObject* key1, NObject* value2, NObject* key2,
        NSmartPtr<NDictionary>& out);
    // Pair i is (objects[i], keys[i]) for every index of keys; objects must be
    // at least as long.
    static void withObjectsForKeys(NArray* objects, NArray* keys, NSmartPtr<NDictionary>& out);
    // Parallel lists of object pointers or holders; later duplicates of a key
    // replace earlier values.
    template<typename Holder>
    static void withKeysAndObjects(const Holder* keys, const Holder* values, uint64_t count,
        NSmartPtr<NDictionary>& out);
    // The object's copy as a dictionary; null when it is no dictionary.
    static void copyOf(NObject* object, NSmartPtr<NDictionary>& out);

    // New mutable arrays of the keys or of the (non-null) values, in walk order.
    virtual void allKeys(NSmartPtr<NMutableArray>& out);
    virtual void allValues(NSmartPtr<NMutableArray>& out);
    virtual uint64_t count() { return m_table.count(); }
    virtual void keyEnumerator(NSmartPtr<NEnumerator>& out);
    virtual void objectEnumerator(NSmartPtr<NEnumerator>& out);
    // The value, retained, or null.
    virtual void objectForKey(NObject* key, NSmartPtr<NObject>& out);
    // The value read as an NNumber; false or 0 when absent or of another class.
    virtual bool boolForKey(NObject* key);
    virtual int32_t intForKey(NObject* key);
    virtual int64_t int64ForKey(NObject* key);
    virtual int64_t longForKey(NObject* key);
    // The value cast to NString or NNumber; null when absent or of another class.
    virtual void stringForKey(NObject* key, NSmartPtr<NString>& out);
    virtual void numberForKey(NObject* key, NSmartPtr<NNumber>& out);

    // Typed getters: the value cast by name to T, retained; null when the key
    // is absent or the value is of another class.
    //     NSmartPtr<NArray> list;
    //     settings->get(key, list);
    template<typename T>
    void get(NObject* key, NSmartPtr<T>& out)
    {
        NSmartPtr<NObject> value;
        objectForKey(key, value);
        out = NCast<T>(value.get());
    }
    void getString(NObject* key, NSmartPtr<NString>& out) { get(key, out); }
    void getNumber(NObject* key, NSmartPtr<NNumber>& out) { get(key, out); }
    void getArray(NObject* key, NSmartPtr<NArray>& out) { get(key, out); }
    void getData(NObject* key, NSmartPtr<NData>& out) { get(key, out); }
    void getDictionary(NObject* key, NSmartPtr<NDictionary>& out) { get(key, out); }
    void getMutableArray(NObject* key, NSmartPtr<NMutableArray>& out) { get(key, out); }
    void getDate(NObject* key, NSmartPtr<NDate>& out) { get(key, out); }

    const NHashTable& table() const { return m_table; }

    bool isEqual(NObject* other) override;
    // Every entry's key hash and value hash (0 for a null value) paired in
    // that order, the pairs combined whatever their order (NHashUnordered),
    // all keyed with the process's key: the same for equal dictionaries
    // whatever their walk order; 0 when empty.
    uint64_t hash() override;
    // "{\n", then per entry in walk order "  key: value" with ", \n" between
    // entries (an absent object prints "(null)"), then "}\n".
    void description(NSmartPtr<NString>& out) override;
    // The description with "(redacted)" for the value of every key that
    // `hides` names (null: none), for dictionaries that hold credentials.
    void descriptionHidingValues(bool (*hides)(NObject* key), NSmartPtr<NString>& out);
    void copy(NSmartPtr<NObject>& out) override;
    void mutableCopy(NSmartPtr<NObject>& out) override;

    // The JSON reader fills the collections it makes directly.
    friend class NJSON;

protected:
    NHashTable m_table;
};

template<typename Holder>
void NDictionary::withKeysAndObjects(const Holder* keys, const Holder* values, uint64_t count,
    NSmartPtr<NDictionary>& out)
{
    NSmartPtr<NDictionary> dictionary = NMakeObject<NDictionary>();
    for (uint64_t i = 0; i < count; ++i) {
        NObject* key = keys[i];
        NObject* value = values[i];
        dictionary->m_table.setObjectForKey(value, key);
    }
    out = dictionary;
}
