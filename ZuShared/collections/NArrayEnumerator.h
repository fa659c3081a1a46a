#pragma once

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NEnumerator.h"

// Walks an array by position, reading its current count at every step.
class NArrayEnumerator : public NEnumerator {
    N_CLASS(NArrayEnumerator, NEnumerator)
public:
    explicit NArrayEnumerator(NArray* array)
        : m_array(array)
    {
    }

    void nextObject(NSmartPtr<NObject>& out) override;

private:
    uint64_t m_position = 0;
    NSmartPtr<NArray> m_array;
};
