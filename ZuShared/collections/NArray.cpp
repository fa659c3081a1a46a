#include "ZuShared/collections/NArray.h"

#include "ZuShared/collections/NArrayEnumerator.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NHashMember.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/object/NHashKey.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

namespace {

// The core step of the binary search: lo = location, hi = location + length - 1,
// halving on the comparator's sign. Answers the found index, or, at the end,
// NNotFound when `notFound` is set and otherwise hi (the last index that sorts
// before the object; location - 1 when none does).
int64_t arraySortedSearchStep(NArray* array, NObject* object, int64_t location, int64_t length,
    NComparator* comparator, bool notFound)
{
    int64_t lo = location;
    int64_t hi = location + length - 1;
    while (hi >= lo) {
        int64_t mid = (lo + hi) / 2;
        int64_t order = comparator->invoke(array->objectAtIndexNoRetain(uint64_t(mid)), object);
        if (order < 0)
            lo = mid + 1;
        else if (order > 0)
            hi = mid - 1;
        else
            return mid;
    }
    return notFound ? int64_t(NNotFound) : hi;
}

} // namespace

NArray::NArray() = default;

NArray::~NArray()
{
    releaseAll();
    m_items.freeStorage();
}

void NArray::releaseAll()
{
    for (uint64_t i = 0; i < m_items.count; ++i)
        m_items.items[i]->release();
}

void NArray::newEmpty(NSmartPtr<NArray>& out)
{
    out = NMakeObject<NArray>();
}

void NArray::withObject(NObject* object, NSmartPtr<NArray>& out)
{
    withObjects(&object, 1, out);
}

void NArray::withArray(NArray* array, NSmartPtr<NArray>& out)
{
    NSmartPtr<NArray> made = NMakeObject<NArray>();
    uint64_t count = array->count();
    made->m_items.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
        NSmartPtr<NObject> element;
        array->objectAtIndex(i, element);
        made->m_items.items[i] = element.leak();
    }
    out = made;
}

void NArray::copyOf(NObject* object, NSmartPtr<NArray>& out)
{
    NSmartPtr<NObject> copy;
    object->primaryObject()->copy(copy);
    out = NCast<NArray>(copy.get());
}

void NArray::mutableArrayCopy(NObject* object, NSmartPtr<NMutableArray>& out)
{
    NSmartPtr<NObject> copy;
    object->primaryObject()->mutableCopy(copy);
    out = NCast<NMutableArray>(copy.get());
}

void NArray::objectEnumerator(NSmartPtr<NEnumerator>& out)
{
    out = NMakeObject<NArrayEnumerator>(this).get();
}

uint64_t NArray::indexOfObject(NObject* object)
{
    for (uint64_t i = 0; i < m_items.count; ++i) {
        if (m_items.items[i]->isEqual(object))
            return i;
    }
    return NNotFound;
}

uint64_t NArray::indexOfObjectInRange(NObject* object, uint64_t location, uint64_t length)
{
    if (length == 0 || location + length < location)
        return NNotFound;
    for (uint64_t i = location; i < location + length; ++i) {
        if (m_items.items[i]->isEqual(object))
            return i;
    }
    return NNotFound;
}

void NArray::componentsJoinedByString(NString* separator, NSmartPtr<NMutableString>& out)
{
    NSmartPtr<NMutableString> joined;
    NMutableString::create(joined);
    uint64_t n = count();
    for (uint64_t i = 0; i < n; ++i) {
        if (i > 0)
            joined->appendString(separator);
        NMutableString::appendDescription(joined, objectAtIndexNoRetain(i));
    }
    out = joined;
}

uint64_t NArray::indexOfObjectInSortedRange(NObject* object, uint64_t location, uint64_t length, uint32_t options,
    NComparator* comparator)
{
    NSmartPtr<NComparator> hold(comparator);
    int64_t first = int64_t(location);
    int64_t last = int64_t(location + length) - 1;
    if (options & (kNBinarySearchFirstEqual | kNBinarySearchLastEqual)) {
        int64_t found = arraySortedSearchStep(this, object, first, int64_t(length), comparator, true);
        if (found == int64_t(NNotFound))
            return NNotFound;
        NObject* match = m_items.items[found];
        int64_t answer = found;
        if (options & kNBinarySearchFirstEqual) {
            for (int64_t j = found - 1; j >= first; --j) {
                if (comparator->invoke(match, m_items.items[j]) == 0)
                    answer = j;
            }
        } else {
            for (int64_t j = found + 1; j <= last; ++j) {
                if (comparator->invoke(match, m_items.items[j]) == 0)
                    answer = j;
            }
        }
        return uint64_t(answer);
    }
    if (options & kNBinarySearchInsertionIndex)
        return uint64_t(arraySortedSearchStep(this, object, first, int64_t(length), comparator, false) + 1);
    return NNotFound;
}

bool NArray::isSortedUsingComparator(NComparator* comparator)
{
    NSmartPtr<NComparator> hold(comparator);
    for (uint64_t i = 0; i + 1 < m_items.count; ++i) {
        if (comparator->invoke(m_items.items[i], m_items.items[i + 1]) >= 1)
            return false;
    }
    return true;
}

bool NArray::allObjectsPass(NPredicate* predicate)
{
    NSmartPtr<NPredicate> hold(predicate);
    bool passed = true;
    for (uint64_t i = 0; i < m_items.count && passed; ++i)
        passed = predicate->invoke(m_items.items[i]);
    return passed;
}

void NArray::firstString(NSmartPtr<NString>& out)
{
    out = NCast<NString>(m_items.items[0]);
}

void NArray::firstData(NSmartPtr<NData>& out)
{
    out = NCast<NData>(m_items.items[0]);
}

void NArray::firstString(NArray* array, NSmartPtr<NString>& out)
{
    if (!array || array->count() == 0) {
        out = nullptr;
        return;
    }
    out = NCast<NString>(array->objectAtIndexNoRetain(0));
}

bool NArray::isEqual(NObject* other)
{
    NArray* array = NCast<NArray>(other);
    if (!array)
        return false;
    uint64_t n = count();
    if (array->count() != n)
        return false;
    for (uint64_t i = 0; i < n; ++i) {
        if (!objectAtIndexNoRetain(i)->isEqual(array->objectAtIndexNoRetain(i)))
            return false;
    }
    return true;
}

uint64_t NArray::hash()
{
    // Every element counts, in order, keyed, with its kind: with the first
    // few alone, combined by XOR ([x, x] would hash alike for every x), or
    // without their kinds ([0, null] and [false, {}]), a sender could make
    // any number of arrays that share one hash.
    NHashOrdered hash;
    for (uint64_t i = 0; i < m_items.count; ++i)
        hash.add(NHashOfMember(m_items.items[i]));
    return hash.finish();
}

void NArray::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    text->appendCharacter('[');
    uint64_t n = count();
    for (uint64_t i = 0; i < n; ++i) {
        if (i > 0)
            text->appendUTF8String(", ");
        NMutableString::appendDescription(text, objectAtIndexNoRetain(i));
    }
    text->appendCharacter(']');
    text->moveToImmutable(out);
}

void NArray::copy(NSmartPtr<NObject>& out)
{
    NSmartPtr<NArray> copy;
    withArray(this, copy);
    out = copy.get();
}

void NArray::mutableCopy(NSmartPtr<NObject>& out)
{
    NSmartPtr<NMutableArray> copy;
    NMutableArray::withArray(this, copy);
    out = copy.get();
}
