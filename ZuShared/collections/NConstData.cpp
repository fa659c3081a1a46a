#include "ZuShared/collections/NConstData.h"

NConstData::NConstData(void* bytes, uint64_t length, NBytesOwnership ownership)
{
    if (!bytes || length == 0) {
        // The empty state owns nothing; bytes handed over for freeing go now.
        if (bytes && ownership == NBytesOwnership::FreeWhenDone)
            NFree(bytes);
        return;
    }
    m_bytes = static_cast<uint8_t*>(bytes);
    m_length = length;
    m_doNotFree = ownership != NBytesOwnership::FreeWhenDone;
}

NConstData::~NConstData()
{
    if (!m_doNotFree)
        NFree(m_bytes);
}

void NConstData::withBytesNoCopy(void* bytes, uint64_t length, NBytesOwnership ownership, NSmartPtr<NData>& out)
{
    out = NMakeObject<NConstData>(bytes, length, ownership).get();
}

void NConstData::withOwnedBytes(void* bytes, uint64_t length, NSmartPtr<NData>& out)
{
    withBytesNoCopy(bytes, length, NBytesOwnership::FreeWhenDone, out);
}
