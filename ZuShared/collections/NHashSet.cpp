#include "ZuShared/collections/NHashSet.h"

namespace {

// The stored member is asked, and is kept alive while it answers.
auto hashSetEqualTo(NObject* object)
{
    return [object](NHashSet::Node* node) {
        NSmartPtr<NObject> stored(node->member);
        return stored->isEqual(object);
    };
}

} // namespace

NHashSet::NHashSet() = default;

NHashSet::~NHashSet()
{
    m_chains.freeAll(deleteNode);
}

void NHashSet::deleteNode(Node* node)
{
    node->member->release();
    delete node;
}

void NHashSet::addObject(NObject* object)
{
    if (!object)
        return;
    uint64_t hash = object->hash();
    Node** link = m_chains.findLink(hash, hashSetEqualTo(object));
    if (Node* node = *link) {
        object->retain();
        NObject* old = node->member;
        node->member = object;
        old->release();
        return;
    }
    object->retain();
    m_chains.insertAt(link, new Node { nullptr, hash, object });
}

void NHashSet::member(NObject* object, NSmartPtr<NObject>& out) const
{
    Node* node = object ? m_chains.find(object->hash(), hashSetEqualTo(object)) : nullptr;
    out = node ? node->member : nullptr;
}

void NHashSet::removeObject(NObject* object)
{
    if (!object || !count())
        return;
    Node** link = m_chains.findLink(object->hash(), hashSetEqualTo(object));
    if (*link)
        deleteNode(m_chains.unlink(link));
}

void NHashSet::removeAllObjects()
{
    m_chains.clear(deleteNode);
}

void NHashSet::nextMember(Walk& walk, NSmartPtr<NObject>& out) const
{
    walk.node = m_chains.next(walk.node, walk.bucket);
    out = walk.node ? walk.node->member : nullptr;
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
