#include "ZuShared/collections/NMutableDictionary.h"

NMutableDictionary::NMutableDictionary() = default;

NMutableDictionary::NMutableDictionary(NDictionary* other)
    : NDictionary(other)
{
}

NMutableDictionary::~NMutableDictionary() = default;

void NMutableDictionary::create(NSmartPtr<NMutableDictionary>& out)
{
    out = NMakeObject<NMutableDictionary>();
}

void NMutableDictionary::withObjectForKey(NObject* value, NObject* key, NSmartPtr<NMutableDictionary>& out)
{
    NSmartPtr<NMutableDictionary> dictionary = NMakeObject<NMutableDictionary>();
    dictionary->setObjectForKey(value, key);
    out = dictionary;
}

void NMutableDictionary::mutableCopyOf(NObject* object, NSmartPtr<NMutableDictionary>& out)
{
    out = nullptr;
    if (!object)
        return; // no dictionary: null, as for any other object
    NSmartPtr<NObject> copy;
    object->primaryObject()->mutableCopy(copy);
    out = NCast<NMutableDictionary>(copy.get());
}

void NMutableDictionary::setObjectForKey(NObject* value, NObject* key)
{
    // Both are held for the call: the value replaced may be the last holder of
    // the new key or value.
    NSmartPtr<NObject> holdValue(value);
    NSmartPtr<NObject> holdKey(key);
    m_table.setObjectForKey(value, key);
}

void NMutableDictionary::setOrRemoveObjectForKey(NObject* value, NObject* key)
{
    if (value)
        setObjectForKey(value, key);
    else
        removeObjectForKey(key);
}

void NMutableDictionary::setBoolForKey(bool flag, NObject* key)
{
    NSmartPtr<NNumber> number;
    NNumber::withBool(flag, number);
    setObjectForKey(number, key);
}

void NMutableDictionary::setInt64ForKey(int64_t value, NObject* key)
{
    NSmartPtr<NNumber> number;
    NNumber::withInt64(value, number);
    setObjectForKey(number, key);
}

void NMutableDictionary::removeObjectForKey(NObject* key)
{
    NSmartPtr<NObject> holdKey(key);
    m_table.removeObjectForKey(key);
}

void NMutableDictionary::removeAllObjects()
{
    m_table.removeAllObjects();
}

void NMutableDictionary::addEntriesFromDictionary(NDictionary* other)
{
    if (!other || other == this)
        return;
    NSmartPtr<NDictionary> hold(other);
    const NHashTable& source = other->table();
    NHashTable::Walk walk = source.walk();
    while (NHashTable::Node* node = source.nextNode(walk))
        setObjectForKey(node->value, node->key);
}
