#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "ZuShared/object/NHashKey.h"
#include "ZuShared/object/NMemory.h"

// The bucket index of a stored hash in a table of `bucketCount` buckets (a
// power of two). The hash is first mixed with the process's hash key
// (NHashKey.h): with the bare low bits of the keys' hashes, a sender who
// could predict them (numbers hash to themselves) could put every key of a
// message into one chain. The walk order is the same for the whole life of
// a process but differs between processes.
inline uint64_t NHashBucketIndex(uint64_t hash, uint64_t bucketCount)
{
    // Two rounds of multiply and fold with the key entering each: every bit
    // of the hash and of the key reaches the low bits taken as the index.
    const NHashKey& key = NProcessHashKey();
    uint64_t x = hash ^ key.first;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= key.second;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x & (bucketCount - 1);
}

// The chained table under NHashTable and NHashSet. A node type has
// `Node* next` and `uint64_t hash` (its key's hash when it was made); what
// else it holds and how it is made and freed is the owner's business.
//
// Buckets start at 8 and double when the entries exceed 75 % of them; only
// clear() shrinks them back to 8. The 8 first buckets are allocated with the
// first entry: an empty table (of which a message may hold a million) costs
// only its own few words. A new node goes to the end of its chain; growth
// moves each node, in bucket order and chain order, onto the front of its
// new bucket. Walk order: buckets in index order, each chain from its head.
// A plain record owned by its table; no lock, and no change during a walk.
template<typename Node>
class NHashChains {
public:
    NHashChains() = default;
    ~NHashChains() { NFree(m_buckets); }
    NHashChains(const NHashChains&) = delete;
    NHashChains& operator=(const NHashChains&) = delete;

    // The link that points to the first node of `hash` for which
    // `matches(node)` holds, or to the null link at its chain's end (where
    // a node may be inserted: the buckets are made here when there are
    // none yet).
    template<typename Matches>
    Node** findLink(uint64_t hash, Matches&& matches)
    {
        if (!m_buckets)
            m_buckets = newBuckets(kInitialBuckets);
        Node** link = &m_buckets[NHashBucketIndex(hash, bucketCount())];
        while (Node* node = *link) {
            if (node->hash == hash && matches(node))
                return link;
            link = &node->next;
        }
        return link;
    }
    template<typename Matches>
    Node* find(uint64_t hash, Matches&& matches) const
    {
        if (!m_count)
            return nullptr;
        return *const_cast<NHashChains*>(this)->findLink(hash, matches);
    }

    // Appends a node at the chain end that findLink answered, then grows
    // when the table has passed its load.
    void insertAt(Node** link, Node* node)
    {
        node->next = nullptr;
        *link = node;
        ++m_count;
        if ((bucketCount() * kLoadPercent) / 100 < m_count)
            rehash(bucketCount() * 2);
    }

    // Takes out the node a link points to and answers it, detached.
    Node* unlink(Node** link)
    {
        Node* node = *link;
        *link = node->next;
        node->next = nullptr;
        --m_count;
        return node;
    }

    // The node after `node` in walk order, `bucket` being the bucket of
    // `node` (-1 with no node: the first one). Null at the end, where
    // `bucket` stays past the last bucket.
    Node* next(Node* node, int64_t& bucket) const
    {
        if (node)
            node = node->next;
        while (!node) {
            if (!m_buckets || bucket + 1 >= int64_t(m_bucketCount)) {
                bucket = int64_t(bucketCount());
                return nullptr;
            }
            ++bucket;
            node = m_buckets[bucket];
        }
        return node;
    }

    // Back to 8 empty buckets. The old chains are detached first and then
    // handed to `free` node by node, so a destructor that runs meanwhile
    // finds an empty, consistent table.
    template<typename Free>
    void clear(Free&& free)
    {
        Node** old = m_buckets;
        uint64_t oldCount = m_bucketCount;
        m_buckets = nullptr;
        m_bucketCount = kInitialBuckets;
        m_count = 0;
        freeChains(old, oldCount, free);
        NFree(old);
    }
    // For the owner's destructor: every node to `free`, storage kept.
    template<typename Free>
    void freeAll(Free&& free)
    {
        freeChains(m_buckets, m_bucketCount, free);
        m_count = 0;
    }

    uint64_t count() const { return m_count; }
    uint64_t bucketCount() const { return m_bucketCount; }
    // The length of the longest chain.
    uint64_t longestChain() const
    {
        uint64_t longest = 0;
        for (uint64_t b = 0; m_buckets && b < m_bucketCount; ++b) {
            uint64_t length = 0;
            for (Node* node = m_buckets[b]; node; node = node->next)
                ++length;
            if (length > longest)
                longest = length;
        }
        return longest;
    }

private:
    static constexpr uint64_t kInitialBuckets = 8;
    static constexpr uint64_t kLoadPercent = 75;

    static Node** newBuckets(uint64_t count)
    {
        auto* buckets = static_cast<Node**>(NCalloc(count * sizeof(Node*)));
        if (!buckets)
            throw std::bad_alloc();
        return buckets;
    }

    template<typename Free>
    static void freeChains(Node** buckets, uint64_t count, Free& free)
    {
        for (uint64_t b = 0; buckets && b < count; ++b) {
            Node* node = buckets[b];
            buckets[b] = nullptr;
            while (node) {
                Node* next = node->next;
                free(node);
                node = next;
            }
        }
    }

    void rehash(uint64_t n)
    {
        // The new heads are built in fresh storage that then replaces the
        // old; n stays a power of two of at least 8.
        Node** heads = newBuckets(n);
        for (uint64_t b = 0; b < m_bucketCount; ++b) {
            Node* node = m_buckets[b];
            while (node) {
                Node* next = node->next;
                Node** head = &heads[NHashBucketIndex(node->hash, n)];
                node->next = *head;
                *head = node;
                node = next;
            }
        }
        NFree(m_buckets);
        m_buckets = heads;
        m_bucketCount = n;
    }

    Node** m_buckets = nullptr; // m_bucketCount heads; null until the first entry
    uint64_t m_bucketCount = kInitialBuckets;
    uint64_t m_count = 0;
};
