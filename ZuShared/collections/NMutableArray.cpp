#include "ZuShared/collections/NMutableArray.h"

#include "ZuShared/collections/NMutableArrayEnumerator.h"
#include "ZuShared/system/NLog.h"

#define kModule "NMutableArray"

namespace {

// An array holds objects only: a null one (a reader's value that was
// absent, say) is refused with a log line rather than dereferenced.
bool mutableArrayRefusesNull(NMutableArray* array, NObject* object, const char* operation)
{
    if (object)
        return false;
    NLog(kModule, array, kNLogLevelWarn, "%s: a null object refused", operation);
    return true;
}

} // namespace

NMutableArray::NMutableArray()
{
    m_items.flags = NGrowableArray<NObject*>::kGrowable;
}

NMutableArray::~NMutableArray()
{
    dropEnumerators();
}

void NMutableArray::dropEnumerators()
{
    if (!m_enumerators)
        return;
    m_enumerators->freeStorage();
    delete m_enumerators;
    m_enumerators = nullptr;
}

void NMutableArray::create(NSmartPtr<NMutableArray>& out)
{
    out = NMakeObject<NMutableArray>();
}

void NMutableArray::withObject(NObject* object, NSmartPtr<NMutableArray>& out)
{
    NSmartPtr<NMutableArray> array = NMakeObject<NMutableArray>();
    if (!mutableArrayRefusesNull(array.get(), object, "withObject"))
        array->appendRetained(object);
    out = array;
}

void NMutableArray::withArray(NArray* array, NSmartPtr<NMutableArray>& out)
{
    NSmartPtr<NMutableArray> made = NMakeObject<NMutableArray>();
    uint64_t count = array->count();
    made->m_items.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
        NSmartPtr<NObject> element;
        array->objectAtIndex(i, element);
        made->m_items.items[i] = element.leak();
    }
    out = made;
}

void NMutableArray::objectEnumerator(NSmartPtr<NEnumerator>& out)
{
    out = NMakeObject<NMutableArrayEnumerator>(this).get();
}

void NMutableArray::registerEnumerator(NMutableArrayEnumerator* enumerator)
{
    if (!m_enumerators)
        m_enumerators = new NGrowableArray<NMutableArrayEnumerator*> {};
    m_enumerators->append(enumerator);
}

void NMutableArray::unregisterEnumerator(NMutableArrayEnumerator* enumerator)
{
    for (uint64_t i = 0; m_enumerators && i < m_enumerators->count; ++i) {
        if (m_enumerators->items[i] == enumerator) {
            m_enumerators->removeAt(i);
            return;
        }
    }
}

void NMutableArray::addObject(NObject* object)
{
    if (mutableArrayRefusesNull(this, object, "addObject"))
        return;
    appendRetained(object);
}

void NMutableArray::addObjectsFromArray(NArray* array)
{
    if (!array)
        return;
    uint64_t count = array->count();
    for (uint64_t i = 0; i < count; ++i)
        addObject(array->objectAtIndexNoRetain(i));
}

void NMutableArray::insertObjectAtIndex(NObject* object, uint64_t index)
{
    if (mutableArrayRefusesNull(this, object, "insertObjectAtIndex"))
        return;
    dropEnumerators();
    object->retain();
    m_items.insertAt(index, object);
}

// Every removal takes the elements out first and releases them afterwards: a
// release can run a destructor that comes back to this array, which must then
// find it consistent.

void NMutableArray::removeObjectAtIndex(uint64_t index)
{
    NObject* removed = m_items.items[index];
    m_items.removeAt(index);
    removed->release();
}

void NMutableArray::removeObject(NObject* object)
{
    // The object may be held only by this array: keep it alive while it is
    // still compared.
    NSmartPtr<NObject> hold(object);
    uint64_t i = 0;
    while (i < count()) {
        if (objectAtIndexNoRetain(i)->isEqual(object))
            removeObjectAtIndex(i);
        else
            ++i;
    }
}

void NMutableArray::removeAllObjects()
{
    NGrowableArray<NObject*> removed = m_items.copy();
    m_items.resize(0);
    for (uint64_t i = 0; i < removed.count; ++i)
        removed.items[i]->release();
    removed.freeStorage();
}

void NMutableArray::removeFirstObject()
{
    removeObjectAtIndex(0);
}

void NMutableArray::removeLastObject()
{
    removeObjectAtIndex(m_items.count - 1);
}

void NMutableArray::removeObjectsInRange(uint64_t location, uint64_t length)
{
    if (length == 0)
        return;
    NGrowableArray<NObject*> removed {};
    removed.replace(0, 0, m_items.items + location, length);
    m_items.replace(location, length, nullptr, 0);
    for (uint64_t i = 0; i < removed.count; ++i)
        removed.items[i]->release();
    removed.freeStorage();
}

void NMutableArray::replaceObjectAtIndex(uint64_t index, NObject* object)
{
    if (mutableArrayRefusesNull(this, object, "replaceObjectAtIndex"))
        return;
    object->retain();
    NObject* old = m_items.items[index];
    m_items.items[index] = object;
    old->release();
}

void NMutableArray::exchangeObjectAtIndex(uint64_t i, uint64_t j)
{
    NObject* swap = m_items.items[i];
    m_items.items[i] = m_items.items[j];
    m_items.items[j] = swap;
}

template<typename Compare>
void NMutableArray::quicksort(Compare compare)
{
    if (m_items.count == 0)
        return;
    NObject** items = m_items.items;
    // After partitioning, lo .. j and i .. hi are sorted independently; the
    // smaller one recurses and the larger continues in the loop, so the depth
    // stays logarithmic whatever the pivots.
    auto sortRange = [&](auto& self, int64_t lo, int64_t hi) -> void {
        while (true) {
            NObject* pivot = items[(lo + hi) / 2];
            int64_t i = lo;
            int64_t j = hi;
            do {
                // The bounds only guard against a comparator that contradicts
                // itself; a consistent one stops at the pivot first.
                while (i <= hi && compare(items[i], pivot) < 0)
                    ++i;
                while (j >= lo && compare(items[j], pivot) > 0)
                    --j;
                if (i <= j) {
                    if (i != j) {
                        NObject* swap = items[i];
                        items[i] = items[j];
                        items[j] = swap;
                    }
                    ++i;
                    --j;
                }
            } while (i <= j);
            bool left = lo < j;
            bool right = i < hi;
            if (left && right) {
                if (j - lo < hi - i) {
                    self(self, lo, j);
                    lo = i;
                } else {
                    self(self, i, hi);
                    hi = j;
                }
            } else if (left) {
                hi = j;
            } else if (right) {
                lo = i;
            } else {
                return;
            }
        }
    };
    sortRange(sortRange, 0, int64_t(m_items.count) - 1);
}

void NMutableArray::sortUsingFunction(NCompareFunction function)
{
    quicksort([function](NObject* a, NObject* b) { return function(a, b, nullptr); });
}

void NMutableArray::sortUsingComparator(NComparator* comparator)
{
    if (m_items.count == 0)
        return;
    NSmartPtr<NComparator> hold(comparator);
    quicksort([comparator](NObject* a, NObject* b) { return comparator->invoke(a, b); });
}

void NMutableArray::filterUsingPredicate(NPredicate* predicate)
{
    NSmartPtr<NPredicate> hold(predicate);
    uint64_t i = 0;
    while (i < count()) {
        if (predicate->invoke(objectAtIndexNoRetain(i)))
            ++i;
        else
            removeObjectAtIndex(i);
    }
}
