#pragma once

#include "ZuShared/collections/NArray.h"

// A stack walker over an array:
//     NArrayIterator it(array);
//     NSmartPtr<NString> name;
//     while (it.next(name)) { ... }
// A typed step answers null at the end and also at the first element that is
// not a T, so such a loop stops there.
class NArrayIterator {
public:
    explicit NArrayIterator(NArray* array)
        : m_array(array)
    {
    }
    // Releases the current element, then the array.
    ~NArrayIterator() { m_current = nullptr; }
    NArrayIterator(const NArrayIterator&) = delete;
    NArrayIterator& operator=(const NArrayIterator&) = delete;

    // The next element cast by name to T (retained), or null; answers whether
    // out holds one. The element itself, whatever its class, becomes current.
    template<typename T>
    bool next(NSmartPtr<T>& out)
    {
        NSmartPtr<NObject> element;
        if (m_position < m_array->count())
            m_array->objectAtIndex(m_position++, element);
        m_current = element;
        out = NCast<T>(element.get());
        return bool(out);
    }

    // The element of the last step.
    NObject* current() const { return m_current.get(); }

private:
    uint64_t m_position = 0;
    NSmartPtr<NArray> m_array;
    NSmartPtr<NObject> m_current;
};
