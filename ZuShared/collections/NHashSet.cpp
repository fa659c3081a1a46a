#include "ZuShared/collections/NHashSet.h"

#include <cstring>

namespace {

constexpr uint64_t kHashSetInitialBuckets = 8;

void hashSetClearBuckets(NGrowableArray<NHashSet::Node*>& buckets)
{
    if (buckets.count)
        std::memset(buckets.items, 0, buckets.count * sizeof(NHashSet::Node*));
}

} // namespace

NHashSet::NHashSet()
    : m_buckets(NGrowableArray<Node*>::make(NGrowableArray<Node*>::kGrowable))
{
    m_buckets.resize(kHashSetInitialBuckets);
    hashSetClearBuckets(m_buckets);
}

NHashSet::~NHashSet()
{
    freeNodes();
    m_buckets.freeStorage();
}

void NHashSet::freeNodes()
{
    for (uint64_t b = 0; b < m_buckets.count; ++b) {
        Node* node = m_buckets.items[b];
        while (node) {
            Node* next = node->next;
            node->member->release();
            delete node;
            node = next;
        }
        m_buckets.items[b] = nullptr;
    }
    m_count = 0;
}

NHashSet::Node* NHashSet::find(NObject* object, uint64_t hash) const
{
    if (m_buckets.count == 0)
        return nullptr;
    for (Node* node = m_buckets.items[hash % m_buckets.count]; node; node = node->next) {
        if (node->hash != hash)
            continue;
        // The stored member is asked, and is kept alive while it answers.
        NSmartPtr<NObject> stored(node->member);
        if (stored->isEqual(object))
            return node;
    }
    return nullptr;
}

void NHashSet::addObject(NObject* object)
{
    if (!object)
        return;
    uint64_t hash = object->hash();
    if (Node* node = find(object, hash)) {
        object->retain();
        NObject* old = node->member;
        node->member = object;
        old->release();
    } else {
        Node* created = new Node { nullptr, hash, object };
        object->retain();
        Node** link = &m_buckets.items[hash % m_buckets.count];
        while (*link)
            link = &(*link)->next;
        *link = created;
        ++m_count;
    }
    if ((m_buckets.count * m_loadFactor) / 100 < m_count)
        rehash(m_buckets.count * 2);
}

void NHashSet::rehash(uint64_t bucketCount)
{
    NGrowableArray<Node*> fresh = NGrowableArray<Node*>::make(0);
    fresh.resize(bucketCount);
    hashSetClearBuckets(fresh);
    // Each node goes onto the front of its new bucket, taken in old bucket
    // order and chain order; hashes are not recomputed.
    for (uint64_t b = 0; b < m_buckets.count; ++b) {
        Node* node = m_buckets.items[b];
        while (node) {
            Node* next = node->next;
            Node*& head = fresh.items[node->hash % bucketCount];
            node->next = head;
            head = node;
            node = next;
        }
    }
    m_buckets.resize(bucketCount);
    std::memcpy(m_buckets.items, fresh.items, bucketCount * sizeof(Node*));
    fresh.freeStorage();
}

void NHashSet::member(NObject* object, NSmartPtr<NObject>& out) const
{
    Node* node = object ? find(object, object->hash()) : nullptr;
    out = node ? node->member : nullptr;
}

void NHashSet::removeObject(NObject* object)
{
    if (!object || m_buckets.count == 0)
        return;
    uint64_t hash = object->hash();
    Node** link = &m_buckets.items[hash % m_buckets.count];
    while (*link) {
        Node* node = *link;
        if (node->hash == hash) {
            NSmartPtr<NObject> stored(node->member);
            if (stored->isEqual(object)) {
                *link = node->next;
                node->member->release();
                delete node;
                --m_count;
                return;
            }
        }
        link = &node->next;
    }
}

void NHashSet::removeAllObjects()
{
    freeNodes();
    m_buckets.resize(0);
    m_buckets.resize(kHashSetInitialBuckets);
    hashSetClearBuckets(m_buckets);
    m_loadFactor = 75;
    m_count = 0;
}

void NHashSet::nextMember(Walk& walk, NSmartPtr<NObject>& out) const
{
    if (walk.node)
        walk.node = walk.node->next;
    while (!walk.node) {
        if (uint64_t(walk.bucket + 1) >= m_buckets.count) {
            walk.bucket = int64_t(m_buckets.count);
            out = nullptr;
            return;
        }
        ++walk.bucket;
        walk.node = m_buckets.items[walk.bucket];
    }
    out = walk.node->member;
}

void NHashSet::addAllFrom(const NHashSet& other)
{
    if (&other == this)
        return;
    Walk walk = other.walk();
    NSmartPtr<NObject> member;
    for (other.nextMember(walk, member); member; other.nextMember(walk, member))
        addObject(member);
}
