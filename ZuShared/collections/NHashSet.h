#pragma once

#include <cstdint>

#include "ZuShared/collections/NHashChains.h"
#include "ZuShared/object/NObject.h"

// The chained hash set under NSet: distinct members (by their hash and
// isEqual), each retained. Buckets start at 8 and double when the members
// exceed 75 % of them; the table never shrinks except through
// removeAllObjects. It shares its chains, and their walk order, with the
// dictionaries' table (NHashChains.h). A plain record owned by its set; no
// lock.
struct NHashSet {
    struct Node {
        Node* next;
        // The member's hash when the node was made.
        uint64_t hash;
        NObject* member;
    };

    // A walk over the members: buckets in index order, chains from the head.
    struct Walk {
        const NHashSet* set;
        Node* node;
        int64_t bucket;
    };

    NHashSet();
    ~NHashSet();
    NHashSet(const NHashSet&) = delete;
    NHashSet& operator=(const NHashSet&) = delete;

    // Inserts, or replaces an equal member with the new object (the set keeps
    // the latest of two equal objects). A null object is ignored.
    void addObject(NObject* object);
    // The stored member equal to the object, retained, or null.
    void member(NObject* object, NSmartPtr<NObject>& out) const;
    void removeObject(NObject* object);
    void removeAllObjects();
    // The next member, retained; null at the end.
    void nextMember(Walk& walk, NSmartPtr<NObject>& out) const;
    Walk walk() const { return Walk { this, nullptr, -1 }; }

    // Adds every member of another hash set.
    void addAllFrom(const NHashSet& other);

    uint64_t count() const { return m_chains.count(); }
    uint64_t bucketCount() const { return m_chains.bucketCount(); }
    uint64_t longestChain() const { return m_chains.longestChain(); }

private:
    static void deleteNode(Node* node);

    NHashChains<Node> m_chains;
};
