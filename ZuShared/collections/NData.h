#pragma once

#include <cstdint>
#include <string>

#include "ZuShared/collections/NRange.h"
#include "ZuShared/object/NObject.h"

class NInputStream;
class NMutableData;
class NMutableString;
class NString;

// Search options of rangeOfBytesInRange.
enum : uint32_t {
    // Compare only at the start of the range and at its end.
    kNDataSearchAnchored = 2,
};

// The system's byte blob, immutable through this interface: payloads, keys,
// digests, file contents, bodies. The storage comes from the subclass
// (NConstData, NMutableData). No lock: immutable datas are shared freely, a
// mutable one is guarded by its owner.
class NData : public NObject {
    N_CLASS(NData, NObject)
public:
    // The first byte; null when nothing is stored.
    virtual const uint8_t* bytes() const = 0;
    // Copies min(length, this->length()) bytes; a null destination does nothing.
    virtual void getBytes(void* destination, uint64_t length) const;
    // A new NConstData holding a copy of the range, which must lie inside.
    virtual void subdataWithRange(uint64_t location, uint64_t length, NSmartPtr<NData>& out) const;
    virtual uint64_t length() const = 0;

    // A new NConstData owning a copy; null bytes or length 0 give an empty data.
    static void withBytes(const void* bytes, uint64_t length, NSmartPtr<NData>& out);
    // Two hexadecimal digits per byte (either case). Null for a null string, an
    // odd length or any other character.
    static void withHexString(NString* string, NSmartPtr<NData>& out);
    static void withHexCString(const char* text, NSmartPtr<NData>& out);
    // The whole file as a new mutable data (empty for an empty file); null
    // when it cannot be opened or read. Defined with the file handle
    // (ZuShared/system/NFileHandle.cpp).
    static void withContentsOfFile(NString* path, NSmartPtr<NMutableData>& out);
    // Reads the stream to its end into a new NMutableData, 2048 bytes at a
    // time with readFully; null when a read fails other than by the end.
    // Defined with the streams (ZuShared/stream/NInputStream.cpp).
    static void withContentsOfStream(NInputStream* stream, NSmartPtr<NMutableData>& out);

    // Searches the n bytes inside the range: {location of the match, n}, or
    // {NNotFound, 0}. Nothing is searched unless the range lies inside the data
    // and holds at least n bytes. Without kNDataSearchAnchored every position
    // is tried in increasing order; with it only the start and the end of the
    // range.
    NRange rangeOfBytesInRange(const void* bytes, uint64_t n, uint32_t options, uint64_t location,
        uint64_t length) const;
    NRange rangeOfBytes(const void* bytes, uint64_t n, uint32_t options) const;
    NRange rangeOfDataInRange(const NData* data, uint32_t options, uint64_t location, uint64_t length) const;

    // A new mutable string of two lower-case hex digits per byte.
    void hexString(NSmartPtr<NMutableString>& out) const;
    // The bytes as a standard byte string.
    std::string byteString() const;

    bool isEqual(NObject* other) override;
    // The keyed hash of every byte (NHashBytes); 0 without storage.
    uint64_t hash() override;
    // "<data: 01AB>"; above 63 bytes "<data: huge amount (N) of uninteresting bytes>".
    void description(NSmartPtr<NString>& out) override;
    // An NConstData copy, also of a mutable data.
    void copy(NSmartPtr<NObject>& out) override;
    // An NMutableData copy.
    void mutableCopy(NSmartPtr<NObject>& out) override;
};
