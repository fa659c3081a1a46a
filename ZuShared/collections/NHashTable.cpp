#include "ZuShared/collections/NHashTable.h"

#include "ZuShared/object/NMemory.h"

NHashTable::NHashTable() = default;

NHashTable::~NHashTable()
{
    m_chains.freeAll(deleteNode);
}

// The node's value, then its key.
void NHashTable::deleteNode(Node* node)
{
    NReleaseObject(node->value);
    node->key->release();
    NFree(node);
}

void NHashTable::setObjectForKey(NObject* value, NObject* key)
{
    uint64_t hash = key->hash();
    // The stored key is asked, and holds a reference for the call.
    Node** link = m_chains.findLink(hash, [key](Node* node) {
        NSmartPtr<NObject> storedKey(node->key);
        return storedKey->isEqual(key);
    });
    if (Node* node = *link) {
        NRetainObject(value);
        NObject* old = node->value;
        node->value = value;
        NReleaseObject(old);
        return;
    }
    Node* node = static_cast<Node*>(NMalloc(sizeof(Node)));
    key->retain();
    NRetainObject(value);
    *node = Node { nullptr, hash, key, value };
    m_chains.insertAt(link, node);
}

NHashTable::Node* NHashTable::findNode(NObject* key) const
{
    return m_chains.find(key->hash(), [key](Node* node) { return node->key->isEqual(key); });
}

bool NHashTable::objectForKey(NObject* key, NSmartPtr<NObject>& value) const
{
    Node* node = findNode(key);
    value = node ? node->value : nullptr;
    return node != nullptr;
}

void NHashTable::removeObjectForKey(NObject* key)
{
    Node** link = m_chains.findLink(key->hash(), [key](Node* node) { return node->key->isEqual(key); });
    // Unlinked before the release: a destructor it runs may look at this
    // table.
    if (*link)
        deleteNode(m_chains.unlink(link));
}

void NHashTable::removeAllObjects()
{
    m_chains.clear(deleteNode);
}

NHashTable::Node* NHashTable::nextNode(Walk& walk) const
{
    walk.node = m_chains.next(walk.node, walk.bucket);
    return walk.node;
}

void NHashTable::nextEntry(Walk& walk, NSmartPtr<NObject>& key, NSmartPtr<NObject>* value) const
{
    Node* node = nextNode(walk);
    key = node ? node->key : nullptr;
    if (value && node)
        *value = node->value;
}
