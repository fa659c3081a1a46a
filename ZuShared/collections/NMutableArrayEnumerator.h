#pragma once

#include "ZuShared/collections/NEnumerator.h"
#include "ZuShared/collections/NMutableArray.h"

// Walks a mutable array by position. It registers with the array; an
// insertion drops the registrations, and detach() moves a still registered
// enumerator onto a private copy of the array.
class NMutableArrayEnumerator : public NEnumerator {
    N_CLASS(NMutableArrayEnumerator, NEnumerator)
public:
    // Registers with the array.
    explicit NMutableArrayEnumerator(NMutableArray* array);
    ~NMutableArrayEnumerator() override;

    void nextObject(NSmartPtr<NObject>& out) override;
    void detach();

private:
    uint64_t m_position = 0;
    NSmartPtr<NArray> m_array;
    bool m_registered = false;
};
