#pragma once

#include <cstdint>

#include "ZuShared/collections/NRange.h"
#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NObject.h"

class NAttributedStringEnumerator;
class NDictionary;
class NMutableArray;

// A text with attribute runs: ranges of the text that each carry a
// dictionary of attributes (font, colour and the like, keyed as the user
// chooses). Runs are kept in ascending order and never overlap; gaps between
// them carry no attributes. Immutable; NMutableAttributedString edits text
// and runs together. No lock: used by one thread at a time. Indexes and
// ranges must lie inside the text.
class NAttributedString : public NObject {
    N_CLASS(NAttributedString, NObject)
public:
    // No runs, no string: the first step of the creators.
    NAttributedString();
    ~NAttributedString() override;

    // The string itself; with attributes, one run over the whole text holding
    // that very dictionary; without, no run.
    static void withStringAttributes(NString* string, NDictionary* attributes, NSmartPtr<NAttributedString>& out);
    // The same runs with a copy of each dictionary; the same text (an
    // immutable copy when the other's text is mutable).
    static void withAttributedString(NAttributedString* other, NSmartPtr<NAttributedString>& out);
    // The text of the range; every run that overlaps it, clipped to it and
    // moved to start from 0, with a copy of its dictionary.
    static void withAttributedStringInRange(NAttributedString* other, uint64_t location, uint64_t length,
        NSmartPtr<NAttributedString>& out);

    void initWithStringAttributes(NString* string, NDictionary* attributes);

    void string(NSmartPtr<NString>& out);
    uint64_t length();
    // The run containing the index, else NNotFound.
    uint64_t runIndexAtIndex(uint64_t index);
    // The run containing the index, else the last one that ends at or before
    // it; NNotFound when the index lies before every run.
    uint64_t runIndexAtOrBefore(uint64_t index);
    // The run containing the index, else the first one that starts after it;
    // NNotFound when none does.
    uint64_t runIndexAtOrAfter(uint64_t index);
    // The dictionary of the run containing the index and, when range is not
    // null, that run's range; null outside every run.
    void attributesAtIndex(uint64_t index, NRange* range, NSmartPtr<NDictionary>& out);
    // Direct access to the runs and to their dictionaries (one per run, in
    // the same order).
    const NGrowableArray<NRange>& ranges() const { return m_runs; }
    void attributes(NSmartPtr<NMutableArray>& out);
    // A walker over the runs, starting at the first.
    void runEnumerator(NSmartPtr<NAttributedStringEnumerator>& out);

    // Another attributed string with an equal text, equal dictionaries and the
    // same runs.
    bool isEqual(NObject* other) override;
    uint64_t hash() override;
    // The text with every run written as "<r location:length" + its
    // attributes as key:value + ">" + its text + "</r>", then the runs as
    // "[location:length ...]".
    void description(NSmartPtr<NString>& out) override;
    void copy(NSmartPtr<NObject>& out) override;
    void mutableCopy(NSmartPtr<NObject>& out) override;

protected:
    // Index of the last run that begins at or before the index, or NNotFound.
    uint64_t lastRunStartingAtOrBefore(uint64_t index) const;

    NGrowableArray<NRange> m_runs;
    NSmartPtr<NMutableArray> m_attributes;
    NSmartPtr<NString> m_string;
};
