#include "ZuShared/collections/NSet.h"

#include <cstdarg>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NHashMember.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/object/NHashKey.h"
#include "ZuShared/text/NMutableString.h"

NSet::NSet() = default;

NSet::NSet(NSet* other)
{
    m_set.addAllFrom(other->m_set);
}

NSet::~NSet() = default;

void NSet::withObject(NObject* object, NSmartPtr<NSet>& out)
{
    withObjects(&object, 1, out);
}

void NSet::allObjects(NSmartPtr<NMutableArray>& out)
{
    NSmartPtr<NMutableArray> array;
    NMutableArray::create(array);
    NHashSet::Walk walk = m_set.walk();
    NSmartPtr<NObject> member;
    for (m_set.nextMember(walk, member); member; m_set.nextMember(walk, member))
        array->addObject(member);
    out = array;
}

uint64_t NSet::count()
{
    return m_set.count();
}

void NSet::objectEnumerator(NSmartPtr<NEnumerator>& out)
{
    out = NMakeObject<NSetEnumerator>(this).get();
}

void NSet::member(NObject* object, NSmartPtr<NObject>& out)
{
    m_set.member(object, out);
}

bool NSet::containsObject(NObject* object)
{
    NSmartPtr<NObject> found;
    member(object, found);
    return bool(found);
}

bool NSet::isEqual(NObject* other)
{
    NSet* set = NCast<NSet>(other);
    if (!set)
        return false;
    if (set->count() != count())
        return false;
    NHashSet::Walk walk = m_set.walk();
    NSmartPtr<NObject> mine;
    for (m_set.nextMember(walk, mine); mine; m_set.nextMember(walk, mine)) {
        NSmartPtr<NObject> theirs;
        set->member(mine, theirs);
        if (!theirs || !mine->isEqual(theirs))
            return false;
    }
    return true;
}

// The XOR of every member's hash. XOR does not depend on the walk order,
// which differs between equal sets built in another order, so equal sets
// always hash alike.
uint64_t NSet::hash()
{
    NHashUnordered hash;
    NHashSet::Walk walk = m_set.walk();
    NSmartPtr<NObject> member;
    for (m_set.nextMember(walk, member); member; m_set.nextMember(walk, member))
        hash.add(NHashOfMember(member));
    return hash.finish();
}

void NSet::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    text->appendUTF8String("{s: ");
    NHashSet::Walk walk = m_set.walk();
    NSmartPtr<NObject> member;
    for (m_set.nextMember(walk, member); member; m_set.nextMember(walk, member)) {
        NMutableString::appendDescription(text, member);
        text->appendCharacter(' ');
    }
    text->appendCharacter('}');
    text->moveToImmutable(out);
}

void NSet::copy(NSmartPtr<NObject>& out)
{
    out = NMakeObject<NSet>(this).get();
}

void NSet::mutableCopy(NSmartPtr<NObject>& out)
{
    out = NMakeObject<NMutableSet>(this).get();
}

NMutableSet::NMutableSet() = default;

NMutableSet::NMutableSet(NSet* other)
    : NSet(other)
{
}

NMutableSet::~NMutableSet() = default;

void NMutableSet::create(NSmartPtr<NMutableSet>& out)
{
    out = NMakeObject<NMutableSet>();
}

void NMutableSet::withObject(NObject* object, NSmartPtr<NMutableSet>& out)
{
    NSmartPtr<NMutableSet> set = NMakeObject<NMutableSet>();
    set->addObject(object);
    out = set;
}

void NMutableSet::withObjects(NSmartPtr<NMutableSet>& out, NObject* first, ...)
{
    NSmartPtr<NMutableSet> set = NMakeObject<NMutableSet>();
    va_list arguments;
    va_start(arguments, first);
    for (NObject* object = first; object; object = va_arg(arguments, NObject*))
        set->addObject(object);
    va_end(arguments);
    out = set;
}

void NMutableSet::addObject(NObject* object)
{
    m_set.addObject(object);
}

void NMutableSet::removeObject(NObject* object)
{
    m_set.removeObject(object);
}

void NMutableSet::removeAllObjects()
{
    m_set.removeAllObjects();
}

void NMutableSet::unionSet(NSet* other)
{
    if (other)
        m_set.addAllFrom(other->hashSet());
}

void NMutableSet::addObjectsFromArray(NArray* array)
{
    if (!array)
        return;
    uint64_t count = array->count();
    for (uint64_t i = 0; i < count; ++i)
        m_set.addObject(array->objectAtIndexNoRetain(i));
}

NSetIterator::NSetIterator(NSet* set)
    : m_set(set)
    , m_walk(set->hashSet().walk())
{
}

void NSetIterator::next(NSmartPtr<NObject>& out)
{
    m_set->hashSet().nextMember(m_walk, out);
}

NSetEnumerator::NSetEnumerator(NSet* set)
    : m_iterator(set)
{
}

void NSetEnumerator::nextObject(NSmartPtr<NObject>& out)
{
    m_iterator.next(out);
}
