#include "ZuShared/collections/NMutableArrayEnumerator.h"

NMutableArrayEnumerator::NMutableArrayEnumerator(NMutableArray* array)
    : m_array(array)
    , m_registered(true)
{
    array->registerEnumerator(this);
}

NMutableArrayEnumerator::~NMutableArrayEnumerator()
{
    if (m_registered) {
        if (NMutableArray* array = NCast<NMutableArray>(m_array.get()))
            array->unregisterEnumerator(this);
    }
}

void NMutableArrayEnumerator::nextObject(NSmartPtr<NObject>& out)
{
    if (m_position >= m_array->count()) {
        out = nullptr;
        return;
    }
    m_array->objectAtIndex(m_position++, out);
}

void NMutableArrayEnumerator::detach()
{
    if (!m_registered)
        return;
    if (NMutableArray* array = NCast<NMutableArray>(m_array.get()))
        array->unregisterEnumerator(this);
    NSmartPtr<NArray> copy;
    NArray::copyOf(m_array, copy);
    m_array = copy;
    m_registered = false;
}
