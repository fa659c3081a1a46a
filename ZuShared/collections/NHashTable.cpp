#include "ZuShared/collections/NHashTable.h"

#include <cstring>

namespace {

// The bucket count is always 8 times a power of two, so the modulo is a mask.
inline uint64_t hashTableBucket(uint64_t hash, uint64_t bucketCount)
{
    return hash & (bucketCount - 1);
}

} // namespace

NHashTable::NHashTable()
{
    m_buckets.resize(8);
    NZeroMemory(m_buckets.items, 8 * sizeof(Node*));
}

NHashTable::~NHashTable()
{
    for (uint64_t i = 0; i < m_buckets.count; ++i)
        deleteChain(m_buckets.items[i]);
    m_buckets.freeStorage();
}

// Frees a chain: the following nodes first, then the node's value, then its key.
void NHashTable::deleteChain(Node* node)
{
    while (node) {
        Node* next = node->next;
        NReleaseObject(node->value);
        node->key->release();
        NFree(node);
        node = next;
    }
}

void NHashTable::setObjectForKey(NObject* value, NObject* key)
{
    uint64_t hash = key->hash();
    Node** link = &m_buckets.items[hashTableBucket(hash, m_buckets.count)];
    bool replaced = false;
    while (Node* node = *link) {
        if (node->hash == hash) {
            // The stored key is asked, and holds a reference for the call.
            NSmartPtr<NObject> storedKey(node->key);
            if (storedKey->isEqual(key)) {
                NRetainObject(value);
                NObject* old = node->value;
                node->value = value;
                NReleaseObject(old);
                replaced = true;
                break;
            }
        }
        link = &node->next;
    }
    if (!replaced) {
        Node* node = static_cast<Node*>(NMalloc(sizeof(Node)));
        key->retain();
        NRetainObject(value);
        *node = Node { nullptr, hash, key, value };
        *link = node;
        ++m_count;
    }
    if ((m_buckets.count * m_loadFactor) / 100 < m_count)
        rehash(m_buckets.count * 2);
}

void NHashTable::rehash(uint64_t n)
{
    // Every node, in old bucket order and chain order, goes onto the front of
    // its new bucket; nodes move, hashes are not recomputed. The new heads are
    // built in fresh storage that then replaces the old (n is a power of two
    // of at least 8, as the bucket array's growth rule keeps it).
    Node** heads = static_cast<Node**>(NCalloc(n * sizeof(Node*)));
    for (uint64_t i = 0; i < m_buckets.count; ++i) {
        Node* node = m_buckets.items[i];
        while (node) {
            Node* next = node->next;
            Node** head = &heads[hashTableBucket(node->hash, n)];
            node->next = *head;
            *head = node;
            node = next;
        }
    }
    m_buckets.freeStorage();
    m_buckets.items = heads;
    m_buckets.capacity = n;
    m_buckets.count = n;
}

NHashTable::Node* NHashTable::findNode(NObject* key) const
{
    if (m_buckets.count == 0)
        return nullptr;
    uint64_t hash = key->hash();
    for (Node* node = m_buckets.items[hashTableBucket(hash, m_buckets.count)]; node; node = node->next) {
        if (node->hash == hash && node->key->isEqual(key))
            return node;
    }
    return nullptr;
}

bool NHashTable::objectForKey(NObject* key, NSmartPtr<NObject>& value) const
{
    Node* node = findNode(key);
    value = node ? node->value : nullptr;
    return node != nullptr;
}

void NHashTable::removeObjectForKey(NObject* key)
{
    if (m_buckets.count == 0)
        return;
    uint64_t hash = key->hash();
    Node** link = &m_buckets.items[hashTableBucket(hash, m_buckets.count)];
    while (Node* node = *link) {
        if (node->hash == hash && node->key->isEqual(key)) {
            // Unlinked before the release: a destructor it runs may look at
            // this table.
            *link = node->next;
            --m_count;
            node->next = nullptr;
            deleteChain(node);
            return;
        }
        link = &node->next;
    }
}

void NHashTable::removeAllObjects()
{
    NGrowableArray<Node*> old = m_buckets.copy();
    m_buckets.resize(0);
    m_buckets.resize(8);
    NZeroMemory(m_buckets.items, 8 * sizeof(Node*));
    m_loadFactor = 75;
    m_count = 0;
    for (uint64_t i = 0; i < old.count; ++i)
        deleteChain(old.items[i]);
    old.freeStorage();
}

NHashTable::Node* NHashTable::nextNode(Walk& walk) const
{
    if (walk.node)
        walk.node = walk.node->next;
    while (!walk.node) {
        if (walk.bucket + 1 >= int64_t(m_buckets.count)) {
            walk.bucket = int64_t(m_buckets.count);
            return nullptr;
        }
        ++walk.bucket;
        walk.node = m_buckets.items[walk.bucket];
    }
    return walk.node;
}

void NHashTable::nextEntry(Walk& walk, NSmartPtr<NObject>& key, NSmartPtr<NObject>* value) const
{
    Node* node = nextNode(walk);
    key = node ? node->key : nullptr;
    if (value && node)
        *value = node->value;
}
