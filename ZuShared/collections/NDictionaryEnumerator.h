#pragma once

#include "ZuShared/collections/NDictionaryIterator.h"
#include "ZuShared/collections/NEnumerator.h"

// An enumerator over a dictionary's keys or values.
class NDictionaryEnumerator : public NEnumerator {
    N_CLASS(NDictionaryEnumerator, NEnumerator)
public:
    NDictionaryEnumerator(NDictionary* dictionary, NDictionaryWalk walk)
        : m_iterator(dictionary, walk)
    {
    }

    void nextObject(NSmartPtr<NObject>& out) override { m_iterator.nextElement(out); }

private:
    NDictionaryIterator m_iterator;
};
