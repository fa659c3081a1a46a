#include "ZuShared/collections/NDictionary.h"

#include "ZuShared/collections/NDictionaryEnumerator.h"
#include "ZuShared/collections/NHashMember.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/object/NHashKey.h"
#include "ZuShared/text/NMutableString.h"

NDictionary::NDictionary() = default;

NDictionary::NDictionary(NDictionary* other)
{
    const NHashTable& source = other->table();
    NHashTable::Walk walk = source.walk();
    while (NHashTable::Node* node = source.nextNode(walk))
        m_table.setObjectForKey(node->value, node->key);
}

NDictionary::~NDictionary() = default;

void NDictionary::withObjectForKey(NObject* object, NObject* key, NSmartPtr<NDictionary>& out)
{
    NSmartPtr<NDictionary> dictionary = NMakeObject<NDictionary>();
    dictionary->m_table.setObjectForKey(object, key);
    out = dictionary;
}

void NDictionary::withObjectsAndKeys2(NObject* value1, NObject* key1, NObject* value2, NObject* key2,
    NSmartPtr<NDictionary>& out)
{
    NSmartPtr<NDictionary> dictionary = NMakeObject<NDictionary>();
    dictionary->m_table.setObjectForKey(value1, key1);
    dictionary->m_table.setObjectForKey(value2, key2);
    out = dictionary;
}

void NDictionary::withObjectsForKeys(NArray* objects, NArray* keys, NSmartPtr<NDictionary>& out)
{
    NSmartPtr<NDictionary> dictionary = NMakeObject<NDictionary>();
    uint64_t count = keys->count();
    for (uint64_t i = 0; i < count; ++i)
        dictionary->m_table.setObjectForKey(objects->objectAtIndexNoRetain(i), keys->objectAtIndexNoRetain(i));
    out = dictionary;
}

void NDictionary::copyOf(NObject* object, NSmartPtr<NDictionary>& out)
{
    NSmartPtr<NObject> copy;
    object->primaryObject()->copy(copy);
    out = NCast<NDictionary>(copy.get());
}

void NDictionary::allKeys(NSmartPtr<NMutableArray>& out)
{
    NSmartPtr<NMutableArray> keys;
    NMutableArray::create(keys);
    NHashTable::Walk walk = m_table.walk();
    while (NHashTable::Node* node = m_table.nextNode(walk))
        keys->addObject(node->key);
    out = keys;
}

void NDictionary::allValues(NSmartPtr<NMutableArray>& out)
{
    NSmartPtr<NMutableArray> values;
    NMutableArray::create(values);
    NHashTable::Walk walk = m_table.walk();
    while (NHashTable::Node* node = m_table.nextNode(walk)) {
        if (node->value)
            values->addObject(node->value);
    }
    out = values;
}

void NDictionary::keyEnumerator(NSmartPtr<NEnumerator>& out)
{
    out = NMakeObject<NDictionaryEnumerator>(this, NDictionaryWalk::Keys).get();
}

void NDictionary::objectEnumerator(NSmartPtr<NEnumerator>& out)
{
    out = NMakeObject<NDictionaryEnumerator>(this, NDictionaryWalk::Values).get();
}

void NDictionary::objectForKey(NObject* key, NSmartPtr<NObject>& out)
{
    m_table.objectForKey(key, out);
}

bool NDictionary::boolForKey(NObject* key)
{
    NSmartPtr<NNumber> number;
    get(key, number);
    return number ? number->boolValue() : false;
}

int32_t NDictionary::intForKey(NObject* key)
{
    NSmartPtr<NNumber> number;
    get(key, number);
    return number ? number->intValue() : 0;
}

int64_t NDictionary::int64ForKey(NObject* key)
{
    NSmartPtr<NNumber> number;
    get(key, number);
    return number ? number->int64Value() : 0;
}

int64_t NDictionary::longForKey(NObject* key)
{
    NSmartPtr<NNumber> number;
    get(key, number);
    return number ? number->longValue() : 0;
}

void NDictionary::stringForKey(NObject* key, NSmartPtr<NString>& out)
{
    get(key, out);
}

void NDictionary::numberForKey(NObject* key, NSmartPtr<NNumber>& out)
{
    get(key, out);
}

bool NDictionary::isEqual(NObject* other)
{
    NDictionary* dictionary = NCast<NDictionary>(other);
    if (!dictionary)
        return false;
    if (dictionary == this)
        return true;
    if (count() != dictionary->count())
        return false;
    NHashTable::Walk walk = m_table.walk();
    while (NHashTable::Node* node = m_table.nextNode(walk)) {
        // A key the other lacks, or stored with another value, ends it. Values
        // stored as null compare equal only to null.
        NSmartPtr<NObject> theirs;
        if (!dictionary->m_table.objectForKey(node->key, theirs))
            return false;
        if (!NIsEqual(node->value, theirs))
            return false;
    }
    return true;
}

// Every pair, key and value each with its kind, combined in order, keyed;
// the pairs summed, so the walk order (which follows the insertion and
// growth history) does not count: equal dictionaries always hash alike.
uint64_t NDictionary::hash()
{
    NHashUnordered hash;
    NHashTable::Walk walk = m_table.walk();
    while (NHashTable::Node* node = m_table.nextNode(walk))
        hash.add(NHashPair(NHashOfMember(node->key), NHashOfMember(node->value)));
    return hash.finish();
}

void NDictionary::description(NSmartPtr<NString>& out)
{
    descriptionHidingValues(nullptr, out);
}

void NDictionary::descriptionHidingValues(bool (*hides)(NObject* key), NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    text->appendUTF8String("{\n");
    NHashTable::Walk walk = m_table.walk();
    bool first = true;
    while (NHashTable::Node* node = m_table.nextNode(walk)) {
        if (!first)
            text->appendUTF8String(", \n");
        first = false;
        text->appendUTF8String("  ");
        NMutableString::appendDescription(text, node->key);
        text->appendUTF8String(": ");
        if (hides && node->value && hides(node->key))
            text->appendUTF8String("(redacted)");
        else
            NMutableString::appendDescription(text, node->value);
    }
    text->appendUTF8String("}\n");
    text->moveToImmutable(out);
}

void NDictionary::copy(NSmartPtr<NObject>& out)
{
    out = NMakeObject<NDictionary>(this).get();
}

void NDictionary::mutableCopy(NSmartPtr<NObject>& out)
{
    out = NMakeObject<NMutableDictionary>(this).get();
}
