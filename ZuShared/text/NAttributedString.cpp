#include "ZuShared/text/NAttributedString.h"

#include <cstdio>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NEnumerator.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/text/NAttributedStringEnumerator.h"
#include "ZuShared/text/NMutableAttributedString.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

namespace {

uint64_t attributedRunEnd(const NRange& run)
{
    return run.location + run.length;
}

void attributedAppendRunHeader(NMutableString* text, const char* format, const NRange& run)
{
    char buffer[48];
    snprintf(buffer, sizeof buffer, format, int(run.location), int(run.length));
    text->appendUTF8String(buffer);
}

} // namespace

NAttributedString::NAttributedString()
    : m_runs(NGrowableArray<NRange>::make(NGrowableArray<NRange>::kGrowable))
{
    NMutableArray::create(m_attributes);
}

NAttributedString::~NAttributedString()
{
    m_runs.freeStorage();
}

void NAttributedString::withStringAttributes(NString* string, NDictionary* attributes,
    NSmartPtr<NAttributedString>& out)
{
    NSmartPtr<NAttributedString> made = NMakeObject<NAttributedString>();
    made->initWithStringAttributes(string, attributes);
    out = made;
}

void NAttributedString::initWithStringAttributes(NString* string, NDictionary* attributes)
{
    m_string = string;
    if (attributes) {
        m_runs.append(NRange { 0, string ? string->length() : 0 });
        m_attributes->addObject(attributes);
    }
}

void NAttributedString::withAttributedString(NAttributedString* other, NSmartPtr<NAttributedString>& out)
{
    NSmartPtr<NAttributedString> made = NMakeObject<NAttributedString>();
    if (other->m_string && other->m_string->isMutable()) {
        NSmartPtr<NObject> text;
        other->m_string->copy(text);
        made->m_string = NCast<NString>(text.get());
    } else {
        made->m_string = other->m_string;
    }
    made->m_runs.replace(0, 0, other->m_runs.items, other->m_runs.count);
    for (uint64_t i = 0; i < other->m_runs.count; ++i) {
        NSmartPtr<NObject> dictionary;
        other->m_attributes->objectAtIndexNoRetain(i)->copy(dictionary);
        made->m_attributes->addObject(dictionary);
    }
    out = made;
}

void NAttributedString::withAttributedStringInRange(NAttributedString* other, uint64_t location, uint64_t length,
    NSmartPtr<NAttributedString>& out)
{
    NSmartPtr<NAttributedString> made = NMakeObject<NAttributedString>();
    other->m_string->substringWithRange(location, length, made->m_string);
    uint64_t end = location + length;
    for (uint64_t i = 0; i < other->m_runs.count; ++i) {
        const NRange& run = other->m_runs.items[i];
        if (run.location >= end || attributedRunEnd(run) <= location)
            continue;
        uint64_t start = run.location > location ? run.location : location;
        uint64_t stop = attributedRunEnd(run) < end ? attributedRunEnd(run) : end;
        made->m_runs.append(NRange { start - location, stop - start });
        NSmartPtr<NObject> dictionary;
        other->m_attributes->objectAtIndexNoRetain(i)->copy(dictionary);
        made->m_attributes->addObject(dictionary);
    }
    out = made;
}

void NAttributedString::string(NSmartPtr<NString>& out)
{
    out = m_string;
}

uint64_t NAttributedString::length()
{
    return m_string ? m_string->length() : 0;
}

uint64_t NAttributedString::lastRunStartingAtOrBefore(uint64_t index) const
{
    uint64_t low = 0;
    uint64_t high = m_runs.count;
    while (low < high) {
        uint64_t middle = low + (high - low) / 2;
        if (m_runs.items[middle].location <= index)
            low = middle + 1;
        else
            high = middle;
    }
    return low == 0 ? NNotFound : low - 1;
}

uint64_t NAttributedString::runIndexAtIndex(uint64_t index)
{
    uint64_t run = lastRunStartingAtOrBefore(index);
    if (run == NNotFound || index >= attributedRunEnd(m_runs.items[run]))
        return NNotFound;
    return run;
}

uint64_t NAttributedString::runIndexAtOrBefore(uint64_t index)
{
    // The last run starting at or before the index either holds it or ends
    // at or before it.
    return lastRunStartingAtOrBefore(index);
}

uint64_t NAttributedString::runIndexAtOrAfter(uint64_t index)
{
    uint64_t run = lastRunStartingAtOrBefore(index);
    if (run != NNotFound && index < attributedRunEnd(m_runs.items[run]))
        return run;
    uint64_t next = run == NNotFound ? 0 : run + 1;
    return next < m_runs.count ? next : NNotFound;
}

void NAttributedString::attributesAtIndex(uint64_t index, NRange* range, NSmartPtr<NDictionary>& out)
{
    uint64_t run = runIndexAtIndex(index);
    if (run == NNotFound) {
        out = nullptr;
        return;
    }
    if (range)
        *range = m_runs.items[run];
    out = static_cast<NDictionary*>(m_attributes->objectAtIndexNoRetain(run));
}

void NAttributedString::attributes(NSmartPtr<NMutableArray>& out)
{
    out = m_attributes;
}

void NAttributedString::runEnumerator(NSmartPtr<NAttributedStringEnumerator>& out)
{
    out = NMakeObject<NAttributedStringEnumerator>(this);
}

bool NAttributedString::isEqual(NObject* other)
{
    NAttributedString* string = NCast<NAttributedString>(other);
    if (!string)
        return false;
    if (!NIsEqual(m_string, string->m_string) || !m_attributes->isEqual(string->m_attributes))
        return false;
    if (m_runs.count != string->m_runs.count)
        return false;
    for (uint64_t i = 0; i < m_runs.count; ++i)
        if (!(m_runs.items[i] == string->m_runs.items[i]))
            return false;
    return true;
}

uint64_t NAttributedString::hash()
{
    return (m_string ? m_string->hash() : 0) ^ m_attributes->hash();
}

void NAttributedString::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    uint64_t length = this->length();
    uint64_t position = 0;
    while (position < length) {
        uint64_t run = runIndexAtIndex(position);
        if (run == NNotFound) {
            text->appendCharacter(m_string->characterAtIndex(position));
            ++position;
            continue;
        }
        const NRange range = m_runs.items[run];
        attributedAppendRunHeader(text, "<r %d:%d", range);
        NDictionary* dictionary = static_cast<NDictionary*>(m_attributes->objectAtIndexNoRetain(run));
        NSmartPtr<NEnumerator> keys;
        dictionary->keyEnumerator(keys);
        NSmartPtr<NObject> key;
        for (keys->nextObject(key); key; keys->nextObject(key)) {
            NSmartPtr<NObject> value;
            dictionary->objectForKey(key, value);
            NMutableString::appendDescription(text, key);
            text->appendCharacter(':');
            NMutableString::appendDescription(text, value);
        }
        text->appendCharacter('>');
        text->appendSubstring(m_string, range.location, range.length);
        text->appendUTF8String("</r>");
        position = attributedRunEnd(range);
    }
    text->appendCharacter('[');
    for (uint64_t i = 0; i < m_runs.count; ++i)
        attributedAppendRunHeader(text, "%d:%d ", m_runs.items[i]);
    text->appendCharacter(']');
    text->moveToImmutable(out);
}

void NAttributedString::copy(NSmartPtr<NObject>& out)
{
    NSmartPtr<NAttributedString> made;
    withAttributedString(this, made);
    out = made.get();
}

void NAttributedString::mutableCopy(NSmartPtr<NObject>& out)
{
    NSmartPtr<NMutableAttributedString> made;
    NMutableAttributedString::withAttributedString(this, made);
    out = made.get();
}
