// Reads zig-zag varints from arbitrary bytes the way the transport and the
// protocol readers do, and checks that every accepted varint re-encodes (by
// NVarintEncode and by NWriteByteBuffer alike) to a value that reads back the
// same, that a failure never moves the cursor, and that varintLength agrees
// with what the reader consumed.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NVarint.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    NByteReader reader;
    reader.m_data = data;
    reader.m_length = size;
    while (reader.m_position < reader.m_length) {
        uint64_t before = reader.m_position;
        int64_t lengthHint = NByteReader::varintLength(data + before, size - before);
        int64_t value = 0;
        NResult result = reader.readVarint(&value);
        if (result.failed()) {
            if (reader.m_position != before)
                std::abort();
            if (result.m_code == kNResultInsufficientData && lengthHint != -1)
                std::abort();
            // Skip one byte and resynchronise, as a reader of garbage might.
            reader.m_position = before + 1;
            continue;
        }
        uint64_t consumed = reader.m_position - before;
        if (consumed < 1 || consumed > kNVarintMaxLength || int64_t(consumed) != lengthHint)
            std::abort();

        uint8_t encoded[kNVarintMaxLength];
        size_t length = NVarintEncode(value, encoded);
        if (length > consumed)
            std::abort(); // the canonical form is never longer than any other
        // The message builder writes the same canonical bytes.
        NWriteByteBuffer built;
        if (built.writeVarint(value).failed() || built.length() != length
            || std::memcmp(built.bytes(), encoded, length) != 0)
            std::abort();

        NByteReader again;
        again.m_data = encoded;
        again.m_length = length;
        int64_t decoded = 0;
        if (again.readVarint(&decoded).failed() || decoded != value || again.m_position != length)
            std::abort();

        // The range-checked readers agree with the plain one.
        NByteReader ranged;
        ranged.m_data = data;
        ranged.m_length = size;
        ranged.m_position = before;
        uint32_t value32 = 0;
        NResult result32 = ranged.readUInt32(&value32);
        bool fits32 = value >= 0 && value <= int64_t(UINT32_MAX);
        if ((result32.m_code == 0) != fits32 || ranged.m_position != reader.m_position)
            std::abort();
        if (fits32 && value32 != uint32_t(value))
            std::abort();
    }
    return 0;
}
