#include "ZuShared/collections/NIndexSet.h"

#include <cstdio>
#include <string>

#include "ZuShared/text/NString.h"

namespace {

uint64_t indexRangeEnd(const NRange& range)
{
    return range.location + range.length;
}

// Lengths are cut so that no range reaches past the largest 64-bit value.
uint64_t indexClampedLength(uint64_t location, uint64_t length)
{
    return length > UINT64_MAX - location ? UINT64_MAX - location : length;
}

NGrowableArray<NRange> indexSetRanges()
{
    return NGrowableArray<NRange>::make(NGrowableArray<NRange>::kGrowable);
}

} // namespace

NIndexSet::NIndexSet()
    : m_ranges(indexSetRanges())
{
    m_ranges.append(NRange { 0, 0 });
}

NIndexSet::NIndexSet(NIndexSet* other)
    : m_ranges(indexSetRanges())
{
    m_ranges.replace(0, 0, other->m_ranges.items, other->m_ranges.count);
}

const NGrowableArray<NRange>& NIndexSet::rangesOf(NIndexSet* set)
{
    return set->m_ranges;
}

NIndexSet::~NIndexSet()
{
    m_ranges.freeStorage();
}

void NIndexSet::create(NSmartPtr<NIndexSet>& out)
{
    out = NMakeObject<NIndexSet>();
}

void NIndexSet::withIndexesInRange(uint64_t location, uint64_t length, NSmartPtr<NIndexSet>& out)
{
    NSmartPtr<NIndexSet> set = NMakeObject<NIndexSet>();
    set->m_ranges.items[0] = NRange { location, indexClampedLength(location, length) };
    out = set;
}

void NIndexSet::withIndex(uint64_t index, NSmartPtr<NIndexSet>& out)
{
    withIndexesInRange(index, 1, out);
}

uint64_t NIndexSet::firstRangeEndingAfter(uint64_t index) const
{
    // Ends ascend with the locations, so the first range ending after the
    // index is found by bisection.
    uint64_t low = 0;
    uint64_t high = m_ranges.count;
    while (low < high) {
        uint64_t middle = low + (high - low) / 2;
        if (indexRangeEnd(m_ranges.items[middle]) > index)
            high = middle;
        else
            low = middle + 1;
    }
    while (low < m_ranges.count && m_ranges.items[low].length == 0)
        ++low;
    return low;
}

uint64_t NIndexSet::lastRangeBeginningAtOrBefore(uint64_t index) const
{
    uint64_t low = 0;
    uint64_t high = m_ranges.count;
    while (low < high) {
        uint64_t middle = low + (high - low) / 2;
        if (m_ranges.items[middle].location <= index)
            low = middle + 1;
        else
            high = middle;
    }
    // `low` ranges begin at or before the index.
    while (low > 0 && m_ranges.items[low - 1].length == 0)
        --low;
    return low == 0 ? NNotFound : low - 1;
}

bool NIndexSet::isEqualToIndexSet(NIndexSet* other)
{
    if (!other || other->m_ranges.count != m_ranges.count)
        return false;
    for (uint64_t i = 0; i < m_ranges.count; ++i) {
        const NRange& a = m_ranges.items[i];
        const NRange& b = other->m_ranges.items[i];
        if (a.location != b.location || a.length != b.length)
            return false;
    }
    return true;
}

uint64_t NIndexSet::count()
{
    uint64_t total = 0;
    for (uint64_t i = 0; i < m_ranges.count; ++i)
        total += m_ranges.items[i].length;
    return total;
}

uint64_t NIndexSet::firstIndex()
{
    if (m_ranges.count == 0 || m_ranges.items[0].length == 0)
        return NNotFound;
    return m_ranges.items[0].location;
}

uint64_t NIndexSet::lastIndex()
{
    if (m_ranges.count == 0 || m_ranges.items[0].length == 0)
        return NNotFound;
    return indexRangeEnd(m_ranges.items[m_ranges.count - 1]) - 1;
}

uint64_t NIndexSet::getIndexes(uint64_t* buffer, uint64_t capacity, NRange* range)
{
    uint64_t from = range ? range->location : 0;
    uint64_t to = range ? range->location + indexClampedLength(range->location, range->length) : UINT64_MAX;
    uint64_t stored = 0;
    for (uint64_t r = firstRangeEndingAfter(from); r < m_ranges.count && stored < capacity; ++r) {
        const NRange& current = m_ranges.items[r];
        if (current.location >= to)
            break;
        uint64_t index = current.location > from ? current.location : from;
        uint64_t end = indexRangeEnd(current) < to ? indexRangeEnd(current) : to;
        for (; index < end && stored < capacity; ++index)
            buffer[stored++] = index;
    }
    if (range && stored > 0) {
        uint64_t next = buffer[stored - 1] + 1;
        uint64_t moved = next - range->location;
        range->location = next;
        range->length = range->length > moved ? range->length - moved : 0;
    }
    return stored;
}

bool NIndexSet::containsIndexesInRange(uint64_t location, uint64_t length)
{
    if (length == 0 || length > UINT64_MAX - location)
        return false;
    uint64_t end = location + length;
    uint64_t r = lastRangeBeginningAtOrBefore(location);
    if (r == NNotFound)
        return false;
    // The query is covered only if no gap lies inside it: walk on through
    // ranges that continue exactly where the previous one ended.
    uint64_t covered = indexRangeEnd(m_ranges.items[r]);
    if (covered <= location)
        return false;
    while (covered < end && r + 1 < m_ranges.count && m_ranges.items[r + 1].location == covered) {
        ++r;
        covered = indexRangeEnd(m_ranges.items[r]);
    }
    return covered >= end;
}

bool NIndexSet::containsIndexes(NIndexSet* other)
{
    for (uint64_t i = 0; i < other->m_ranges.count; ++i) {
        const NRange& range = other->m_ranges.items[i];
        if (range.length == 0)
            continue;
        if (!containsIndexesInRange(range.location, range.length))
            return false;
    }
    return true;
}

bool NIndexSet::containsIndex(uint64_t index)
{
    return containsIndexesInRange(index, 1);
}

uint64_t NIndexSet::indexGreaterThanIndex(uint64_t index)
{
    if (index == UINT64_MAX)
        return NNotFound;
    return indexGreaterThanOrEqualToIndex(index + 1);
}

uint64_t NIndexSet::indexGreaterThanOrEqualToIndex(uint64_t index)
{
    uint64_t r = firstRangeEndingAfter(index);
    if (r >= m_ranges.count)
        return NNotFound;
    const NRange& range = m_ranges.items[r];
    return index < range.location ? range.location : index;
}

uint64_t NIndexSet::indexLessThanIndex(uint64_t index)
{
    if (index == 0)
        return NNotFound;
    return indexLessThanOrEqualToIndex(index - 1);
}

uint64_t NIndexSet::indexLessThanOrEqualToIndex(uint64_t index)
{
    uint64_t r = lastRangeBeginningAtOrBefore(index);
    if (r == NNotFound)
        return NNotFound;
    uint64_t last = indexRangeEnd(m_ranges.items[r]) - 1;
    return index < last ? index : last;
}

bool NIndexSet::intersectsIndexesInRange(uint64_t location, uint64_t length)
{
    if (length == 0)
        return false;
    uint64_t r = firstRangeEndingAfter(location);
    if (r >= m_ranges.count)
        return false;
    return m_ranges.items[r].location < location + indexClampedLength(location, length);
}

void NIndexSet::description(NSmartPtr<NString>& out)
{
    char number[64];
    std::string text = "[number of indexes: ";
    snprintf(number, sizeof number, "%llu", (unsigned long long)count());
    text += number;
    text += " (in ";
    snprintf(number, sizeof number, "%llu", (unsigned long long)m_ranges.count);
    text += number;
    text += " ranges), indexes: ([";
    bool first = true;
    for (uint64_t r = 0; r < m_ranges.count; ++r) {
        const NRange& range = m_ranges.items[r];
        for (uint64_t i = 0; i < range.length; ++i) {
            if (!first)
                text += ", ";
            first = false;
            snprintf(number, sizeof number, "%llu", (unsigned long long)(range.location + i));
            text += number;
        }
    }
    text += "])";
    NString::withCString(text.c_str(), out);
}

NMutableIndexSet::NMutableIndexSet() = default;

NMutableIndexSet::NMutableIndexSet(NIndexSet* other)
    : NIndexSet(other)
{
}

NMutableIndexSet::~NMutableIndexSet() = default;

void NMutableIndexSet::create(NSmartPtr<NMutableIndexSet>& out)
{
    out = NMakeObject<NMutableIndexSet>();
}

void NMutableIndexSet::withIndexesInRange(uint64_t location, uint64_t length, NSmartPtr<NMutableIndexSet>& out)
{
    NSmartPtr<NMutableIndexSet> set = NMakeObject<NMutableIndexSet>();
    set->m_ranges.items[0] = NRange { location, indexClampedLength(location, length) };
    out = set;
}

void NMutableIndexSet::withIndex(uint64_t index, NSmartPtr<NMutableIndexSet>& out)
{
    withIndexesInRange(index, 1, out);
}

void NMutableIndexSet::dropEmptyRanges()
{
    uint64_t kept = 0;
    for (uint64_t i = 0; i < m_ranges.count; ++i)
        if (m_ranges.items[i].length != 0)
            m_ranges.items[kept++] = m_ranges.items[i];
    m_ranges.resize(kept);
}

void NMutableIndexSet::joinTouchingRanges()
{
    if (m_ranges.count == 0)
        return;
    uint64_t kept = 0;
    for (uint64_t i = 1; i < m_ranges.count; ++i) {
        NRange& last = m_ranges.items[kept];
        const NRange& next = m_ranges.items[i];
        if (next.location <= indexRangeEnd(last)) {
            if (indexRangeEnd(next) > indexRangeEnd(last))
                last.length = indexRangeEnd(next) - last.location;
        } else {
            m_ranges.items[++kept] = next;
        }
    }
    m_ranges.resize(kept + 1);
}

void NMutableIndexSet::addIndexesInRange(uint64_t location, uint64_t length)
{
    length = indexClampedLength(location, length);
    // An empty range adds nothing; it must not leave a zero-length range in
    // front of the set, which would hide every index from firstIndex.
    if (length == 0)
        return;
    // The {0, 0} of a new set goes with the first addition.
    dropEmptyRanges();
    uint64_t end = location + length;
    // Every range that overlaps or touches [location, end) joins the new one.
    uint64_t first = location == 0 ? 0 : firstRangeEndingAfter(location - 1);
    uint64_t last = first;
    while (last < m_ranges.count && m_ranges.items[last].location <= end)
        ++last;
    NRange joined { location, length };
    if (first < last) {
        if (m_ranges.items[first].location < location)
            joined.location = m_ranges.items[first].location;
        uint64_t lastEnd = indexRangeEnd(m_ranges.items[last - 1]);
        joined.length = (lastEnd > end ? lastEnd : end) - joined.location;
    }
    m_ranges.replace(first, last - first, &joined, 1);
}

void NMutableIndexSet::addIndexes(NIndexSet* other)
{
    // A copy, so that adding a set to itself walks a stable list.
    NGrowableArray<NRange> ranges = rangesOf(other).copy();
    for (uint64_t i = 0; i < ranges.count; ++i)
        addIndexesInRange(ranges.items[i].location, ranges.items[i].length);
    ranges.freeStorage();
}

void NMutableIndexSet::addIndex(uint64_t index)
{
    addIndexesInRange(index, 1);
}

void NMutableIndexSet::removeAllIndexes()
{
    m_ranges.resize(0);
}

void NMutableIndexSet::removeIndexesInRange(uint64_t location, uint64_t length)
{
    length = indexClampedLength(location, length);
    if (length == 0)
        return;
    uint64_t end = location + length;
    uint64_t first = firstRangeEndingAfter(location);
    uint64_t last = first;
    while (last < m_ranges.count && m_ranges.items[last].location < end)
        ++last;
    if (first == last)
        return;
    // What survives of the first and the last range touched.
    NRange pieces[2];
    uint64_t count = 0;
    if (m_ranges.items[first].location < location)
        pieces[count++] = NRange { m_ranges.items[first].location, location - m_ranges.items[first].location };
    uint64_t lastEnd = indexRangeEnd(m_ranges.items[last - 1]);
    if (lastEnd > end)
        pieces[count++] = NRange { end, lastEnd - end };
    m_ranges.replace(first, last - first, pieces, count);
}

void NMutableIndexSet::removeIndexes(NIndexSet* other)
{
    NGrowableArray<NRange> ranges = rangesOf(other).copy();
    for (uint64_t i = 0; i < ranges.count; ++i)
        removeIndexesInRange(ranges.items[i].location, ranges.items[i].length);
    ranges.freeStorage();
}

void NMutableIndexSet::removeIndex(uint64_t index)
{
    removeIndexesInRange(index, 1);
}

void NMutableIndexSet::shiftIndexesStartingAtIndex(uint64_t index, int64_t delta)
{
    if (delta == 0 || firstIndex() == NNotFound)
        return;
    if (delta > 0) {
        uint64_t up = uint64_t(delta);
        uint64_t r = firstRangeEndingAfter(index);
        if (r >= m_ranges.count)
            return;
        NRange& straddling = m_ranges.items[r];
        if (straddling.location < index) {
            NRange upper { index, indexRangeEnd(straddling) - index };
            straddling.length = index - straddling.location;
            m_ranges.insertAt(++r, upper);
        }
        for (uint64_t i = r; i < m_ranges.count; ++i) {
            NRange& range = m_ranges.items[i];
            if (range.location > UINT64_MAX - up) {
                m_ranges.resize(i);
                return;
            }
            range.location += up;
            uint64_t clamped = indexClampedLength(range.location, range.length);
            if (clamped != range.length) {
                range.length = clamped;
                m_ranges.resize(clamped ? i + 1 : i);
                return;
            }
        }
        return;
    }
    // Moving down by d: the d indexes below `index` give way, and so do the
    // indexes that would fall below 0.
    uint64_t down = uint64_t(0) - uint64_t(delta);
    uint64_t low = index >= down ? index - down : 0;
    uint64_t high = index > down ? index : down;
    removeIndexesInRange(low, high - low);
    for (uint64_t i = 0; i < m_ranges.count; ++i) {
        NRange& range = m_ranges.items[i];
        if (range.location >= index)
            range.location -= down;
    }
    joinTouchingRanges();
}
