#pragma once

#include "ZuShared/collections/NEnumerator.h"
#include "ZuShared/collections/NRange.h"

class NAttributedString;
class NDictionary;

// Walks the runs of an attributed string, which it keeps alive. The string
// must not change during the walk.
class NAttributedStringEnumerator : public NEnumerator {
    N_CLASS(NAttributedStringEnumerator, NEnumerator)
public:
    explicit NAttributedStringEnumerator(NAttributedString* string);
    ~NAttributedStringEnumerator() override;

    // The next run's dictionary, retained, with its range written when range
    // is not null; null after the last run, the range left untouched.
    void nextRun(NRange* range, NSmartPtr<NDictionary>& out);
    // nextRun without the range.
    void nextObject(NSmartPtr<NObject>& out) override;

private:
    NSmartPtr<NAttributedString> m_string;
    uint64_t m_next = 0;
};
