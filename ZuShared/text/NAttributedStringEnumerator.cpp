#include "ZuShared/text/NAttributedStringEnumerator.h"

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/text/NAttributedString.h"

NAttributedStringEnumerator::NAttributedStringEnumerator(NAttributedString* string)
    : m_string(string)
{
}

NAttributedStringEnumerator::~NAttributedStringEnumerator() = default;

void NAttributedStringEnumerator::nextRun(NRange* range, NSmartPtr<NDictionary>& out)
{
    const NGrowableArray<NRange>& runs = m_string->ranges();
    if (m_next >= runs.count) {
        out = nullptr;
        return;
    }
    if (range)
        *range = runs.items[m_next];
    NSmartPtr<NMutableArray> attributes;
    m_string->attributes(attributes);
    out = static_cast<NDictionary*>(attributes->objectAtIndexNoRetain(m_next));
    ++m_next;
}

void NAttributedStringEnumerator::nextObject(NSmartPtr<NObject>& out)
{
    NSmartPtr<NDictionary> dictionary;
    nextRun(nullptr, dictionary);
    out = dictionary.get();
}
