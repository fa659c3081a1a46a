#pragma once

#include <cstdint>

#include "ZuShared/collections/NRange.h"
#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NObject.h"

// A set of non-negative integer indexes, held as ranges in ascending order
// that neither overlap nor touch. A new empty set holds the one range {0, 0};
// ranges of length 0 count for nothing. No lock: owners guard shared sets.
// Equality and hash are identity; copies are not offered.
class NIndexSet : public NObject {
    N_CLASS(NIndexSet, NObject)
public:
    NIndexSet();
    // A copy of the other set's ranges.
    explicit NIndexSet(NIndexSet* other);
    ~NIndexSet() override;

    static void create(NSmartPtr<NIndexSet>& out);
    static void withIndexesInRange(uint64_t location, uint64_t length, NSmartPtr<NIndexSet>& out);
    static void withIndex(uint64_t index, NSmartPtr<NIndexSet>& out);

    // The same ranges in the same order.
    virtual bool isEqualToIndexSet(NIndexSet* other);
    virtual uint64_t count();
    // NNotFound for an empty set.
    virtual uint64_t firstIndex();
    virtual uint64_t lastIndex();
    // Without a range: the indexes in ascending order, at most capacity of
    // them. With a range: only indexes inside it; afterwards the range starts
    // one past the last index stored (shortened by as much), so that a caller
    // can continue where the buffer filled up. Answers the number stored.
    virtual uint64_t getIndexes(uint64_t* buffer, uint64_t capacity, NRange* range);
    // Every index of the range is in the set; false for length 0.
    virtual bool containsIndexesInRange(uint64_t location, uint64_t length);
    virtual bool containsIndexes(NIndexSet* other);
    virtual bool containsIndex(uint64_t index);
    // The neighbours of an index inside the set; NNotFound when there is none.
    virtual uint64_t indexGreaterThanIndex(uint64_t index);
    virtual uint64_t indexGreaterThanOrEqualToIndex(uint64_t index);
    virtual uint64_t indexLessThanIndex(uint64_t index);
    virtual uint64_t indexLessThanOrEqualToIndex(uint64_t index);
    // Some index of the range is in the set; false for length 0.
    virtual bool intersectsIndexesInRange(uint64_t location, uint64_t length);

    // "[number of indexes: 3 (in 2 ranges), indexes: ([1, 2, 7])".
    void description(NSmartPtr<NString>& out) override;

protected:
    static const NGrowableArray<NRange>& rangesOf(NIndexSet* set);
    // Index of the first range of positive length that ends after `index`, or
    // the range count when there is none.
    uint64_t firstRangeEndingAfter(uint64_t index) const;
    // Index of the last range of positive length that begins at or before
    // `index`, or NNotFound.
    uint64_t lastRangeBeginningAtOrBefore(uint64_t index) const;

    NGrowableArray<NRange> m_ranges;
};

class NMutableIndexSet : public NIndexSet {
    N_CLASS(NMutableIndexSet, NIndexSet)
public:
    NMutableIndexSet();
    explicit NMutableIndexSet(NIndexSet* other);
    ~NMutableIndexSet() override;

    static void create(NSmartPtr<NMutableIndexSet>& out);
    static void withIndexesInRange(uint64_t location, uint64_t length, NSmartPtr<NMutableIndexSet>& out);
    static void withIndex(uint64_t index, NSmartPtr<NMutableIndexSet>& out);

    // Ranges that overlap or touch the new one are joined with it. Indexes
    // beyond the largest 64-bit value are not added.
    virtual void addIndexesInRange(uint64_t location, uint64_t length);
    virtual void addIndexes(NIndexSet* other);
    virtual void addIndex(uint64_t index);
    // Leaves no range at all (not even the {0, 0} of a new set).
    virtual void removeAllIndexes();
    // Ranges inside are dropped, ranges cut at one end shortened, a range
    // with a stretch taken out of its middle split in two.
    virtual void removeIndexesInRange(uint64_t location, uint64_t length);
    virtual void removeIndexes(NIndexSet* other);
    virtual void removeIndex(uint64_t index);
    // Moves every index at or above `index` by delta. Moving up opens a gap
    // at `index`; moving down by d first removes the d indexes below `index`
    // (and drops indexes that would fall below 0). Indexes moved beyond the
    // largest 64-bit value are dropped.
    virtual void shiftIndexesStartingAtIndex(uint64_t index, int64_t delta);

private:
    void dropEmptyRanges();
    void joinTouchingRanges();
};
