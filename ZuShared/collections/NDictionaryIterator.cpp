#include "ZuShared/collections/NDictionaryIterator.h"

#include "ZuShared/collections/NDictionary.h"

NDictionaryIterator::NDictionaryIterator(NDictionary* dictionary, NDictionaryWalk walk)
    : m_dictionary(dictionary)
    , m_walkKind(walk)
    , m_walk(dictionary->table().walk())
{
}

NDictionaryIterator::~NDictionaryIterator()
{
    m_current = nullptr;
    m_dictionary = nullptr;
}

void NDictionaryIterator::nextElement(NSmartPtr<NObject>& out)
{
    const NHashTable& table = m_dictionary->table();
    while (NHashTable::Node* node = table.nextNode(m_walk)) {
        if (m_walkKind == NDictionaryWalk::Keys) {
            out = node->key;
            return;
        }
        if (node->value) {
            out = node->value;
            return;
        }
    }
    out = nullptr;
}

void NDictionaryIterator::nextKeyAndObject(NSmartPtr<NObject>& key, NSmartPtr<NObject>& value)
{
    m_dictionary->table().nextEntry(m_walk, key, &value);
}
