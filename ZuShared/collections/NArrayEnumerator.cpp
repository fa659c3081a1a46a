#include "ZuShared/collections/NArrayEnumerator.h"

void NArrayEnumerator::nextObject(NSmartPtr<NObject>& out)
{
    if (m_position >= m_array->count()) {
        out = nullptr;
        return;
    }
    m_array->objectAtIndex(m_position++, out);
}
