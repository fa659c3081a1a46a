// The string operations that produce or take data blobs.

#include "ZuShared/text/NString.h"

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/text/NMutableString.h"

void NString::withData(NData* data, NStringEncoding encoding, NSmartPtr<NString>& out)
{
    if (!data) {
        out = nullptr;
        return;
    }
    withBytes(data->bytes(), data->length(), encoding, out);
}

void NMutableString::withData(NData* data, NStringEncoding encoding, NSmartPtr<NMutableString>& out)
{
    if (!data) {
        out = nullptr;
        return;
    }
    withBytes(data->bytes(), data->length(), encoding, out);
}

void NString::dataUsingEncoding(NStringEncoding encoding, NSmartPtr<NData>& out)
{
    // Six bytes per unit covers every encoding; the encoder's own bound is
    // taken when it is larger.
    uint64_t capacity = m_length * 6;
    uint64_t needed = uint64_t(NStringEncodedCapacity(int64_t(m_length), encoding));
    if (needed > capacity)
        capacity = needed;
    if (m_length == 0) {
        NData::withBytes(nullptr, 0, out);
        return;
    }
    // Small texts go through a stack buffer into an immutable data, large ones
    // straight into a mutable data of the full capacity.
    constexpr uint64_t kStackBytes = 4095;
    if (capacity <= kStackBytes) {
        uint8_t buffer[kStackBytes];
        int64_t written = NStringEncodeUnits(m_units, int64_t(m_length), encoding, false, buffer);
        if (written < 0) {
            out = nullptr;
            return;
        }
        NData::withBytes(buffer, uint64_t(written), out);
        return;
    }
    NSmartPtr<NMutableData> data;
    NMutableData::withCapacity(capacity, data);
    int64_t written = NStringEncodeUnits(m_units, int64_t(m_length), encoding, false, data->mutableBytes());
    if (written < 0) {
        out = nullptr;
        return;
    }
    // The bytes were written into the reserved storage; the length covers them now.
    data->setLength(uint64_t(written));
    out = data.get();
}
