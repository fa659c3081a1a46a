#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NOutputStream;

// Writes one object tree as a binary property list ("bplist00"). Lists go to
// the gateway, the peer broker and the remote side, so the layout is fixed
// byte for byte: objects in collection order (a dictionary, its keys, then
// its values, each value's subtree before the next), strings, numbers, dates
// and data written once however often equal ones occur, every array and
// dictionary occurrence written (a reference to equal containers goes to the
// last one collected), reference and offset widths by the object count and
// the offset-table position.
//
// Supported objects: NString, NNumber (by its kind), NData, NDate, NArray,
// NSet and NDictionary. Anything else, a dictionary value stored as null, a
// tree nested deeper than kNPropertyListMaxDepth or a list of 2 GiB or more
// ends the write with a failure.
//
// Bytes reach the output stream in pieces of up to 64 KiB.
//
// A writer belongs to one call on one thread; its state is rebuilt at the
// start of every write.
class NPropertyListWriter : public NObject {
    N_CLASS(NPropertyListWriter, NObject)
public:
    // Writes to `output` (retained).
    explicit NPropertyListWriter(NOutputStream* output);
    ~NPropertyListWriter() override;

    // 0, or the first failure: -1 for an unsupported object or a tree too
    // deep, -4 for a list of 2 GiB or more. Bytes written before a failure
    // stay in the output.
    NResult write(NObject* object);

private:
    enum class Kind : uint8_t;
    struct Entry;
    struct Collector;

    NResult writeObjects(Collector& collector);
    void writeEntry(const Entry& entry, const Collector& collector);
    void writeInteger(uint64_t value);
    void writeMarkerWithCount(uint8_t marker, uint64_t count);
    void writeBigEndian(uint64_t value, int size);
    void writeBytes(const void* bytes, uint64_t length);
    // Hands the gathered bytes to the output; its first failure is kept and
    // answered from then on.
    NResult flush();

    NSmartPtr<NOutputStream> m_output;
    std::vector<uint8_t> m_buffer;
    NResult m_failure {};
    uint8_t m_trailer[32] = {};
    uint64_t m_written = 0;
    std::vector<uint32_t> m_offsets;
    int m_referenceSize = 1;
};

// How deep a property list may nest (containers inside containers) on
// reading and on writing.
constexpr int kNPropertyListMaxDepth = 512;
