#include "ZuShared/text/NMutableAttributedString.h"

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

namespace {

uint64_t mutableRunEnd(const NRange& run)
{
    return run.location + run.length;
}

NSmartPtr<NMutableDictionary> mutableDictionaryCopy(NDictionary* dictionary)
{
    NSmartPtr<NMutableDictionary> copy;
    if (dictionary)
        copy = NMakeObject<NMutableDictionary>(dictionary);
    else
        NMutableDictionary::create(copy);
    return copy;
}

} // namespace

NMutableAttributedString::NMutableAttributedString(NAttributedString* other)
{
    if (!other) {
        NMutableString::create(m_mutableString);
        m_string = m_mutableString.get();
        return;
    }
    NSmartPtr<NString> text;
    other->string(text);
    NMutableString::withString(text, m_mutableString);
    m_string = m_mutableString.get();
    const NGrowableArray<NRange>& runs = other->ranges();
    NSmartPtr<NMutableArray> attributes;
    other->attributes(attributes);
    m_runs.replace(0, 0, runs.items, runs.count);
    for (uint64_t i = 0; i < runs.count; ++i)
        m_attributes->addObject(mutableDictionaryCopy(static_cast<NDictionary*>(attributes->objectAtIndexNoRetain(i))));
}

NMutableAttributedString::~NMutableAttributedString() = default;

void NMutableAttributedString::create(NSmartPtr<NMutableAttributedString>& out)
{
    out = NMakeObject<NMutableAttributedString>();
}

void NMutableAttributedString::withStringAttributes(NString* string, NDictionary* attributes,
    NSmartPtr<NMutableAttributedString>& out)
{
    NSmartPtr<NMutableAttributedString> made = NMakeObject<NMutableAttributedString>();
    made->initWithStringAttributes(string, attributes);
    out = made;
}

void NMutableAttributedString::withAttributedString(NAttributedString* other,
    NSmartPtr<NMutableAttributedString>& out)
{
    out = NMakeObject<NMutableAttributedString>(other);
}

void NMutableAttributedString::withAttributedStringInRange(NAttributedString* other, uint64_t location,
    uint64_t length, NSmartPtr<NMutableAttributedString>& out)
{
    NSmartPtr<NAttributedString> part;
    NAttributedString::withAttributedStringInRange(other, location, length, part);
    out = NMakeObject<NMutableAttributedString>(part.get());
}

void NMutableAttributedString::initWithStringAttributes(NString* string, NDictionary* attributes)
{
    NMutableString::withString(string, m_mutableString);
    m_string = m_mutableString.get();
    m_runs.resize(0);
    m_attributes->removeAllObjects();
    if (attributes)
        insertRunAt(0, NRange { 0, m_mutableString->length() }, mutableDictionaryCopy(attributes));
}

void NMutableAttributedString::attributesAtIndex(uint64_t index, NRange* range, NSmartPtr<NMutableDictionary>& out)
{
    NSmartPtr<NDictionary> dictionary;
    NAttributedString::attributesAtIndex(index, range, dictionary);
    out = NCast<NMutableDictionary>(dictionary.get());
}

NMutableDictionary* NMutableAttributedString::dictionaryOfRun(uint64_t run)
{
    return static_cast<NMutableDictionary*>(m_attributes->objectAtIndexNoRetain(run));
}

void NMutableAttributedString::insertRunAt(uint64_t position, NRange range, NMutableDictionary* dictionary)
{
    m_runs.insertAt(position, range);
    m_attributes->insertObjectAtIndex(dictionary, position);
}

void NMutableAttributedString::removeRunAt(uint64_t position)
{
    m_runs.removeAt(position);
    m_attributes->removeObjectAtIndex(position);
}

// Cuts the run that holds both index - 1 and index in two; the second part
// gets a copy of the dictionary.
void NMutableAttributedString::splitRunAt(uint64_t index)
{
    if (index < 1)
        return;
    uint64_t run = runIndexAtIndex(index - 1);
    if (run == NNotFound)
        return;
    NRange& range = m_runs.items[run];
    if (index >= mutableRunEnd(range))
        return;
    NRange rest { index, mutableRunEnd(range) - index };
    range.length = index - range.location;
    insertRunAt(run + 1, rest, mutableDictionaryCopy(dictionaryOfRun(run)));
}

void NMutableAttributedString::shiftRuns(uint64_t index, int64_t delta)
{
    uint64_t first = runIndexAtOrAfter(index);
    if (first == NNotFound)
        return;
    for (uint64_t i = first; i < m_runs.count; ++i)
        m_runs.items[i].location += uint64_t(delta);
}

// Gives every stretch of [location, location + length) that lies outside the
// runs a run of its own, holding a copy of the dictionary or a new empty one.
// Each run gets a dictionary of its own, so that a later edit of one run
// never changes another. A stretch ends where the next run starts or where
// the range ends, whichever comes first: attributes never reach past the
// range.
void NMutableAttributedString::fillGaps(uint64_t location, uint64_t length, NDictionary* attributes)
{
    uint64_t end = location + length;
    uint64_t position = location;
    while (position < end) {
        uint64_t run = runIndexAtIndex(position);
        if (run != NNotFound) {
            position = mutableRunEnd(m_runs.items[run]);
            continue;
        }
        uint64_t next = runIndexAtOrAfter(position);
        uint64_t stop = end;
        if (next != NNotFound && m_runs.items[next].location < stop)
            stop = m_runs.items[next].location;
        insertRunAt(next == NNotFound ? m_runs.count : next, NRange { position, stop - position },
            mutableDictionaryCopy(attributes));
        position = stop;
    }
}

void NMutableAttributedString::insertRun(uint64_t location, uint64_t length, NDictionary* attributes)
{
    splitRunAt(location);
    shiftRuns(location, int64_t(length));
    fillGaps(location, length, attributes);
}

// Removes the runs inside [location, location + length) and moves the later
// ones back by the length. Only runs that overlap the range go, also when the
// range starts or ends in a gap between runs.
void NMutableAttributedString::removeRunsInRange(uint64_t location, uint64_t length)
{
    if (length == 0)
        return;
    uint64_t end = location + length;
    splitRunAt(location);
    splitRunAt(end);
    uint64_t i = 0;
    while (i < m_runs.count) {
        const NRange& run = m_runs.items[i];
        if (run.location >= location && run.location < end)
            removeRunAt(i);
        else
            ++i;
    }
    shiftRuns(location, -int64_t(length));
    mergeRuns();
}

void NMutableAttributedString::removeEmptyRuns()
{
    uint64_t i = 0;
    while (i < m_runs.count) {
        if (dictionaryOfRun(i)->count() == 0)
            removeRunAt(i);
        else
            ++i;
    }
}

void NMutableAttributedString::mergeRuns()
{
    bool merged = true;
    while (merged) {
        merged = false;
        uint64_t i = 0;
        while (i + 1 < m_runs.count) {
            NRange& first = m_runs.items[i];
            const NRange& second = m_runs.items[i + 1];
            if (mutableRunEnd(first) == second.location && dictionaryOfRun(i)->isEqual(dictionaryOfRun(i + 1))) {
                first.length += second.length;
                removeRunAt(i + 1);
                merged = true;
            } else {
                ++i;
            }
        }
    }
}

void NMutableAttributedString::replaceCharactersInRange(uint64_t location, uint64_t length, NString* string)
{
    removeRunsInRange(location, length);
    NSmartPtr<NMutableDictionary> empty;
    NMutableDictionary::create(empty);
    insertRun(location, string ? string->length() : 0, empty);
    m_mutableString->replaceCharactersInRange(location, length, string);
}

void NMutableAttributedString::deleteCharactersInRange(uint64_t location, uint64_t length)
{
    m_mutableString->deleteCharactersInRange(location, length);
    removeRunsInRange(location, length);
    removeEmptyRuns();
    mergeRuns();
}

void NMutableAttributedString::setAttributes(NDictionary* attributes, uint64_t location, uint64_t length)
{
    removeRunsInRange(location, length);
    removeEmptyRuns();
    insertRun(location, length, attributes);
    mergeRuns();
}

void NMutableAttributedString::addAttribute(NObject* key, NObject* value, uint64_t location, uint64_t length)
{
    NSmartPtr<NDictionary> attributes;
    NDictionary::withObjectForKey(value, key, attributes);
    addAttributes(attributes, location, length);
}

void NMutableAttributedString::addAttributes(NDictionary* attributes, uint64_t location, uint64_t length)
{
    uint64_t end = location + length;
    splitRunAt(location);
    splitRunAt(end);
    fillGaps(location, length, nullptr);
    for (uint64_t run = runIndexAtOrAfter(location); run != NNotFound && run < m_runs.count
         && m_runs.items[run].location < end;
         ++run)
        dictionaryOfRun(run)->addEntriesFromDictionary(attributes);
    mergeRuns();
}

void NMutableAttributedString::removeAttribute(NObject* key, uint64_t location, uint64_t length)
{
    uint64_t end = location + length;
    splitRunAt(location);
    splitRunAt(end);
    fillGaps(location, length, nullptr);
    for (uint64_t run = runIndexAtOrAfter(location); run != NNotFound && run < m_runs.count
         && m_runs.items[run].location < end;
         ++run)
        dictionaryOfRun(run)->removeObjectForKey(key);
    removeEmptyRuns();
    mergeRuns();
}

void NMutableAttributedString::insertAttributedString(NAttributedString* other, uint64_t index)
{
    // Inserting a string into itself works on a copy of it.
    NSmartPtr<NAttributedString> source(other);
    if (other == this)
        NAttributedString::withAttributedString(other, source);
    NSmartPtr<NString> text;
    source->string(text);
    uint64_t length = text ? text->length() : 0;
    splitRunAt(index);
    shiftRuns(index, int64_t(length));
    m_mutableString->insertString(text, index);
    uint64_t at = runIndexAtOrAfter(index);
    if (at == NNotFound)
        at = m_runs.count;
    const NGrowableArray<NRange>& runs = source->ranges();
    NSmartPtr<NMutableArray> attributes;
    source->attributes(attributes);
    for (uint64_t i = 0; i < runs.count; ++i) {
        NRange moved { runs.items[i].location + index, runs.items[i].length };
        insertRunAt(at + i, moved,
            mutableDictionaryCopy(static_cast<NDictionary*>(attributes->objectAtIndexNoRetain(i))));
    }
    mergeRuns();
}

void NMutableAttributedString::appendAttributedString(NAttributedString* other)
{
    insertAttributedString(other, length());
}

void NMutableAttributedString::replaceCharactersInRangeWithAttributedString(uint64_t location, uint64_t length,
    NAttributedString* other)
{
    NSmartPtr<NAttributedString> source(other);
    if (other == this)
        NAttributedString::withAttributedString(other, source);
    deleteCharactersInRange(location, length);
    insertAttributedString(source, location);
}

void NMutableAttributedString::setAttributedString(NAttributedString* other)
{
    if (other == this)
        return;
    NSmartPtr<NString> text;
    other->string(text);
    m_mutableString->setString(text);
    m_runs.resize(0);
    m_attributes->removeAllObjects();
    const NGrowableArray<NRange>& runs = other->ranges();
    NSmartPtr<NMutableArray> attributes;
    other->attributes(attributes);
    for (uint64_t i = 0; i < runs.count; ++i)
        insertRunAt(i, runs.items[i],
            mutableDictionaryCopy(static_cast<NDictionary*>(attributes->objectAtIndexNoRetain(i))));
}
