#include "ZuShared/stream/NDataOutputStream.h"

#include "ZuShared/collections/NMutableData.h"

NDataOutputStream::NDataOutputStream(NMutableData* data)
    : m_data(data)
{
}

NDataOutputStream::~NDataOutputStream() = default;

void NDataOutputStream::withData(NMutableData* data, NSmartPtr<NDataOutputStream>& out)
{
    out = NMakeObject<NDataOutputStream>(data);
}

NResult NDataOutputStream::write(const void* buffer, uint64_t length)
{
    if (length)
        m_data->appendBytes(buffer, length);
    return NResult { kNResultOK };
}
