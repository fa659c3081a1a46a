// fuzz-link: zu_filetransfer
// Feeds one file-channel record to the decoder of its kind, the kind taken
// from the first byte (the record's code), the id and body following. A
// record that decodes is written again and read back: the second reading
// must give the same bytes, so no field is lost or made up.
//
// The input is copied into a buffer of exactly its size, so that a read
// past the record's end is caught.

#include <cstdint>
#include <memory>
#include <vector>

#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "filetransfer/QVPFileRecords.h"
#include "fuzz/FileRecordFuzz.h"
#include "fuzz/FuzzSupport.h"

namespace {

// The record written again, or empty when it does not decode.
std::vector<uint8_t> fuzzReadAndWrite(const std::vector<uint8_t>& bytes, bool& decoded)
{
    decoded = false;
    if (bytes.empty())
        return {};
    std::unique_ptr<QVPFileRecord> record = fuzzRecordFor(bytes[0]);
    NByteReader reader { bytes.data(), bytes.size(), 1 };
    int64_t id = 0;
    if (reader.readVarint(&id).failed())
        id = 0;
    if (!record) {
        // The records read in place: four bytes of a handle or a client value.
        int32_t value = 0;
        (void)QVPFileCoding::readInt32(reader, value);
        return {};
    }
    NResult result = record->decode(reader);
    fuzzCheck(reader.m_position <= reader.m_length);
    if (result.failed())
        return {};
    decoded = true;
    record->m_id = id;
    NWriteByteBuffer writer;
    fuzzCheck(record->write(writer).ok());
    return std::vector<uint8_t>(writer.bytes(), writer.bytes() + writer.length());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    std::vector<uint8_t> input(data, data + size);
    bool decoded = false;
    std::vector<uint8_t> first = fuzzReadAndWrite(input, decoded);
    if (!decoded)
        return 0;
    bool again = false;
    std::vector<uint8_t> second = fuzzReadAndWrite(first, again);
    fuzzCheck(again);
    fuzzCheck(second == first);

    // The attribute record alone, from the same bytes.
    NByteReader attributes { input.data(), input.size(), 0 };
    NSmartPtr<NMutableDictionary> out;
    (void)QVPFileCoding::decodeAttributes(attributes, out);
    fuzzCheck(attributes.m_position <= attributes.m_length);
    return 0;
}
