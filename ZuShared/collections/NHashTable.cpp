#include "ZuShared/collections/NHashTable.h"

#include <cstddef>
#include <new>

#include "ZuShared/object/NMemory.h"

NHashTable::NHashTable() = default;

NHashTable::~NHashTable()
{
    m_chains.freeAll([this](Node* node) { deleteNode(node); });
    while (NodeBlock* block = m_nodeBlocks) {
        m_nodeBlocks = block->next;
        NFree(block);
    }
}

NHashTable::Node* NHashTable::newNode()
{
    if (Node* node = m_freeNodes) {
        m_freeNodes = node->next;
        return node;
    }
    uint64_t count = kFirstNodeBlock;
    if (m_nodeBlocks && m_nodeBlocks->count == kFirstNodeBlock)
        count = kSecondNodeBlock;
    else if (m_nodeBlocks)
        count = m_nodeBlocks->count < kLargestNodeBlock ? m_nodeBlocks->count * 2 : kLargestNodeBlock;
    NodeBlock* block = static_cast<NodeBlock*>(NMalloc(offsetof(NodeBlock, nodes) + count * sizeof(Node)));
    if (!block)
        throw std::bad_alloc();
    block->next = m_nodeBlocks;
    block->count = count;
    m_nodeBlocks = block;
    // The first node is handed out, the others wait in the free list.
    for (uint64_t i = count - 1; i > 0; --i) {
        block->nodes[i].next = m_freeNodes;
        m_freeNodes = &block->nodes[i];
    }
    return &block->nodes[0];
}

void NHashTable::deleteNode(Node* node)
{
    NReleaseObject(node->value);
    node->key->release();
    node->next = m_freeNodes;
    m_freeNodes = node;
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
    Node* node = newNode();
    key->retain();
    NRetainObject(value);
    *node = Node { nullptr, hash, key, value };
    m_chains.insertAt(link, node);
}

void NHashTable::adoptObjectForKey(NObject* value, NObject* key, uint64_t hash)
{
    Node** link = m_chains.findLink(hash, [key](Node* node) {
        NSmartPtr<NObject> storedKey(node->key);
        return storedKey->isEqual(key);
    });
    if (Node* node = *link) {
        NObject* old = node->value;
        node->value = value;
        NReleaseObject(old);
        key->release(); // the first key object stays
        return;
    }
    Node* node = newNode();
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
    if (!count())
        return;
    Node** link = m_chains.findLink(key->hash(), [key](Node* node) { return node->key->isEqual(key); });
    // Unlinked before the release: a destructor it runs may look at this
    // table.
    if (*link)
        deleteNode(m_chains.unlink(link));
}

void NHashTable::removeAllObjects()
{
    m_chains.clear([this](Node* node) { deleteNode(node); });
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
