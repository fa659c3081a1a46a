#pragma once

#include "ZuShared/collections/NDictionary.h"

// The changeable dictionary. Same queries as NDictionary; no lock.
class NMutableDictionary : public NDictionary {
    N_CLASS(NMutableDictionary, NDictionary)
public:
    NMutableDictionary();
    explicit NMutableDictionary(NDictionary* other);
    ~NMutableDictionary() override;

    static void create(NSmartPtr<NMutableDictionary>& out);
    static void withObjectForKey(NObject* value, NObject* key, NSmartPtr<NMutableDictionary>& out);
    // The object's mutable copy; null when it is no mutable dictionary.
    static void mutableCopyOf(NObject* object, NSmartPtr<NMutableDictionary>& out);

    void setObjectForKey(NObject* value, NObject* key);
    // A null value removes the key.
    void setOrRemoveObjectForKey(NObject* value, NObject* key);
    // Stores the shared true or false number.
    void setBoolForKey(bool flag, NObject* key);
    void setInt64ForKey(int64_t value, NObject* key);
    void removeObjectForKey(NObject* key);
    void removeAllObjects();
    // Sets every pair of the other dictionary (equal keys are replaced).
    void addEntriesFromDictionary(NDictionary* other);
};
