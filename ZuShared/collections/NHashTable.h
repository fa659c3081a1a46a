#pragma once

#include <cstdint>

#include "ZuShared/collections/NHashChains.h"
#include "ZuShared/object/NObject.h"

// A chained hash table of retained keys and values, the storage of
// NDictionary. Keys are compared by their own hash and isEqual. The bucket
// count starts at 8 and doubles when the entries exceed 75 % of it; removals
// never shrink it. The walk order (buckets in index order, each chain from its
// head) depends on the keys' hashes, the insertion and growth history and the
// process's bucket key (NHashChains.h): it is stable within a process, not
// between processes.
// No lock: the owner guards it, and it must not change during a walk.
struct NHashTable {
    struct Node {
        Node* next;
        uint64_t hash; // the key's hash when the node was made
        NObject* key;  // retained
        NObject* value; // retained; may be null
    };

    // A walk over the entries; starts at bucket -1 with no node.
    struct Walk {
        const NHashTable* table;
        Node* node;
        int64_t bucket;
    };

    NHashTable();
    ~NHashTable();
    NHashTable(const NHashTable&) = delete;
    NHashTable& operator=(const NHashTable&) = delete;

    // Inserts, or replaces the value of an equal key (the first key object
    // stays). Argument order is value first.
    void setObjectForKey(NObject* value, NObject* key);
    // The same, taking over one reference to each from the caller instead
    // of retaining them (a reader that made both hands them to the table).
    void adoptObjectForKey(NObject* value, NObject* key) { adoptObjectForKey(value, key, key->hash()); }
    // The same when the caller knows the key's hash (which must be what the
    // key's hash() answers).
    void adoptObjectForKey(NObject* value, NObject* key, uint64_t hash);
    // Whether the key is present; its value, retained, in `value`.
    bool objectForKey(NObject* key, NSmartPtr<NObject>& value) const;
    // The node of an equal key, or null.
    Node* findNode(NObject* key) const;
    void removeObjectForKey(NObject* key);
    // Back to 8 empty buckets.
    void removeAllObjects();

    // The next key, retained (null at the end), and its value into `value`
    // when one is given.
    void nextEntry(Walk& walk, NSmartPtr<NObject>& key, NSmartPtr<NObject>* value) const;
    // The next node of a walk without any reference counting; null at the end.
    Node* nextNode(Walk& walk) const;
    Walk walk() const { return Walk { this, nullptr, -1 }; }

    uint64_t count() const { return m_chains.count(); }
    uint64_t bucketCount() const { return m_chains.bucketCount(); }
    uint64_t longestChain() const { return m_chains.longestChain(); }

private:
    // Nodes come from blocks the table owns (1 node, then 8, then twice as
    // many each time, up to kLargestNodeBlock: the newest block's count
    // tells the next one's), so that filling a table costs a few
    // allocations rather than one per entry, and a table of one entry (of
    // which a message may hold a million) only the node it has; a removed
    // node is kept for the next insertion and the blocks go with the table.
    // An empty table has no block.
    struct NodeBlock {
        NodeBlock* next;
        uint64_t count;
        Node nodes[1]; // count of them
    };
    static constexpr uint64_t kFirstNodeBlock = 1;
    static constexpr uint64_t kSecondNodeBlock = 8;
    static constexpr uint64_t kLargestNodeBlock = 1024;

    Node* newNode();
    // Gives back the node's value, then its key, and keeps the node.
    void deleteNode(Node* node);

    NHashChains<Node> m_chains;
    Node* m_freeNodes = nullptr;
    NodeBlock* m_nodeBlocks = nullptr; // the newest first
};
